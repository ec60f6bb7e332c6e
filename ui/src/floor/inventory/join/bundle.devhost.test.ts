// @vitest-environment node
// The inventory snapshot download on the real SQLite through the
// development host, against the real test server: resumable at the stored
// cursor after a stop, a refused page or a time-out, every code checked,
// the whole verified before it is published, and never an older snapshot
// over a newer one.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, FIXED_AT, inventorySeed, KEY_A, REPACK } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { clearInventory } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import {
  BUNDLE_CODE_CLASSIFICATION_MISMATCH,
  BUNDLE_CONTENT_DIGEST_MISMATCH,
  acceptInventoryCodePage,
  BUNDLE_CODE_IDENTITY_MISMATCH,
  BUNDLE_CODE_ORDER_MISMATCH,
  BUNDLE_CURSOR_MISMATCH,
  BUNDLE_DUPLICATE_CODE_CONFLICT,
  BUNDLE_INVENTORY_MISMATCH,
  BUNDLE_NEXT_CURSOR_MISMATCH,
  BUNDLE_PAGE_DIGEST_MISMATCH,
  downloadInventoryBundle,
  readInventoryStagingStatus,
  stageInventoryManifest,
  SNAPSHOT_FIXATION_MISMATCH,
  SNAPSHOT_ROLLBACK_REJECTED,
  BUNDLE_SNAPSHOT_MISMATCH,
} from "./bundle";
import { inventoryPageDigest } from "../protocol/digests";
import { parseInventoryCodePage, parseInventoryManifest } from "../protocol/parsers";
import type { InventoryCodePage } from "../protocol/records";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let impatient: StationApiClient;
// Only the time-out case uses the short client, so a loaded machine never
// times out an ordinary page.
const TIMEOUT_MS = 1_000;
const OWNERSHIP = "d".repeat(64);

const CODES_PATH = `/station/inventories/${CHECK}/bundle/codes`;
const codeRequests = () => bo.control.requests({ method: "GET", path: CODES_PATH });
const cursorOf = (search: string) => new URLSearchParams(search).get("cursor");
const storedCodes = async (snapshotId = CHECK_SNAPSHOT) =>
  Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ?", [snapshotId]))[0]!.n);
const task = async () =>
  (await db.all<Record<string, unknown>>("SELECT * FROM inventory_task_mirror WHERE inventory_id = ?", [CHECK]))[0];

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 1000 }) });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
  impatient = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url }, { timeoutMs: TIMEOUT_MS });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(inventorySeed({ checkCodes: 1000 }));
  await clearInventory(db);
});

// The last code hash of the second page, as the server sent it.
async function secondPageLastHash(): Promise<string> {
  const page = (await client.get<{ nextCursor: string }>(`${CODES_PATH}?limit=200&cursor=${cursorOf(codeRequests()[1]!.search)}`))!;
  return page.nextCursor;
}

async function expectResumedAtPageThree(): Promise<void> {
  const before = codeRequests();
  expect(before.length).toBeGreaterThanOrEqual(2);
  const pageTwoLast = (await readInventoryStagingStatus(db, CHECK))!.nextCursor;
  expect(pageTwoLast).toMatch(/^[0-9a-f]{64}$/);
  bo.control.clearRequests();
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  const after = codeRequests();
  expect(after.map((r) => cursorOf(r.search))[0]).toBe(pageTwoLast);
  // Pages 3, 4 and 5, and never a first page again.
  expect(after).toHaveLength(3);
  expect(after.some((r) => cursorOf(r.search) === null)).toBe(false);
  expect(await storedCodes()).toBe(1000);
  const row = (await task())!;
  expect(row.active_snapshot_id).toBe(CHECK_SNAPSHOT);
  expect(row.staged_snapshot_id).toBeNull();
  expect(row.credential_ownership).toBe(OWNERSHIP);
}

describe("downloadInventoryBundle", () => {
  it("stopped after the second of five pages, resumes with the third at the second's last hash", async () => {
    // The stop comes once the third page was asked for, before it is accepted.
    await expect(
      downloadInventoryBundle(client, db, CHECK, { isCurrent: () => codeRequests().length < 3, credentialOwnership: OWNERSHIP }),
    ).resolves.toBe(false);
    const status = (await readInventoryStagingStatus(db, CHECK))!;
    expect(status).toMatchObject({ stagedSnapshotId: CHECK_SNAPSHOT, activeSnapshotId: null, stagedCodeCount: 400 });
    expect(status.nextCursor).toBe(await secondPageLastHash());
    await expectResumedAtPageThree();
  });

  it.each([
    ["a 503 answer", { status: 503, body: { message: "busy", code: "UNAVAILABLE" } }],
    ["an answer slower than the client's time-out", { delayMs: TIMEOUT_MS * 4 }],
  ])("after %s on the third page, resumes there", async (_name, fault) => {
    await expect(downloadInventoryBundle(client, db, CHECK, { isCurrent: () => codeRequests().length < 3 })).resolves.toBe(false);
    const pageTwoLast = (await readInventoryStagingStatus(db, CHECK))!.nextCursor!;
    bo.control.fault({ method: "GET", path: CODES_PATH, query: `?limit=200&cursor=${pageTwoLast}`, times: 1, ...fault });
    await expect(downloadInventoryBundle("delayMs" in fault ? impatient : client, db, CHECK)).rejects.toThrow();
    expect((await readInventoryStagingStatus(db, CHECK))!.nextCursor).toBe(pageTwoLast);
    expect((await task())!.active_snapshot_id).toBeNull();
    await expectResumedAtPageThree();
  });

  it("takes the second page again after a crash as a confirmation, and refuses it when it changed", async () => {
    await downloadInventoryBundle(client, db, CHECK, { isCurrent: () => codeRequests().length < 3 });
    const [, second] = codeRequests();
    const cursor = cursorOf(second!.search);
    const page = parseInventoryCodePage(await client.get(`${CODES_PATH}?limit=200&cursor=${cursor}`));
    const manifest = parseInventoryManifest(await client.get(`/station/inventories/${CHECK}/bundle/manifest`));
    const staging = await stageInventoryManifest(db, CHECK, manifest, null);
    const before = await readInventoryStagingStatus(db, CHECK);
    await expect(acceptInventoryCodePage(db, staging, cursor, page)).resolves.toBeUndefined();
    expect(await readInventoryStagingStatus(db, CHECK)).toEqual(before);
    await db.run("UPDATE inventory_snapshot_codes_mirror SET serial = serial || 'x' WHERE snapshot_id = ? AND code_hash = ?", [
      CHECK_SNAPSHOT,
      page.items[0]!.codeHash,
    ]);
    await expect(acceptInventoryCodePage(db, staging, cursor, page)).rejects.toThrow(BUNDLE_DUPLICATE_CODE_CONFLICT);
  });

  it.each([
    ["descending hashes", BUNDLE_CODE_ORDER_MISMATCH, (p: InventoryCodePage) => ({ ...p, items: [...p.items].reverse() })],
    ["a code that repeats the one before", BUNDLE_CODE_ORDER_MISMATCH, (p: InventoryCodePage) => ({ ...p, items: [p.items[0]!, ...p.items.slice(0, -1)] })],
    ["a serial that is not the code's", BUNDLE_CODE_IDENTITY_MISMATCH, (p: InventoryCodePage) => ({ ...p, items: [{ ...p.items[0]!, serial: "other" }, ...p.items.slice(1)] })],
    ["a next cursor that is not the last hash", BUNDLE_NEXT_CURSOR_MISMATCH, (p: InventoryCodePage) => ({ ...p, nextCursor: p.items[0]!.codeHash })],
    ["another cursor", BUNDLE_CURSOR_MISMATCH, (p: InventoryCodePage) => ({ ...p, cursor: p.items[0]!.codeHash })],
  ])("refuses a first page with %s", async (_name, error, spoil) => {
    const manifest = parseInventoryManifest(await client.get(`/station/inventories/${CHECK}/bundle/manifest`));
    const staging = await stageInventoryManifest(db, CHECK, manifest, null);
    const page = parseInventoryCodePage(await client.get(`${CODES_PATH}?limit=200`));
    const spoiled = spoil(page);
    // Digested as sent, so only the fault itself is left to find.
    const bad = { ...spoiled, pageDigest: inventoryPageDigest(spoiled) };
    await expect(acceptInventoryCodePage(db, staging, null, bad)).rejects.toThrow(error);
    await expect(acceptInventoryCodePage(db, staging, null, { ...page, pageDigest: "0".repeat(64) })).rejects.toThrow(BUNDLE_PAGE_DIGEST_MISMATCH);
    expect(await storedCodes()).toBe(0);
  });

  it("refuses a manifest of another inventory than the one asked for", async () => {
    bo.control.fault({ method: "GET", path: `/station/inventories/${REPACK}/bundle/manifest`, times: 1, body: await client.get(`/station/inventories/${CHECK}/bundle/manifest`), status: 200 });
    await expect(downloadInventoryBundle(client, db, REPACK)).rejects.toThrow(BUNDLE_INVENTORY_MISMATCH);
    expect(await task()).toBeUndefined();
  });

  it("verifies and publishes a snapshot whose last page was stored before a stop, without asking for a page", async () => {
    // Publication refused once: the staged snapshot stays, all pages in.
    await expect(downloadInventoryBundle(client, db, CHECK, { commitPublication: async () => false })).rejects.toThrow();
    await db.run("UPDATE inventory_task_mirror SET staged_verified_digest = NULL, staged_verified_content_digest = NULL WHERE inventory_id = ?", [CHECK]);
    bo.control.clearRequests();
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    expect(codeRequests()).toHaveLength(0);
    expect((await task())!.active_snapshot_id).toBe(CHECK_SNAPSHOT);
  });

  it("refuses a code whose expected flag contradicts its date and publishes nothing", async () => {
    bo.control.inventories.spoilCodePages(CHECK, "wrong-expected");
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(BUNDLE_CODE_CLASSIFICATION_MISMATCH);
    expect((await task())!.active_snapshot_id).toBeNull();
    expect((await readInventoryStagingStatus(db, CHECK))!.verifiedDigest).toBeNull();
  });

  it("refuses a last page one code short, and drops the staged snapshot with its codes", async () => {
    bo.control.inventories.spoilCodePages(CHECK, "short-last-page");
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(BUNDLE_CONTENT_DIGEST_MISMATCH);
    expect((await task())!.active_snapshot_id).toBeNull();
    expect((await task())!.staged_snapshot_id).toBeNull();
    expect(await storedCodes()).toBe(0);
  });

  it.each([
    ["a count of 1", { codeCount: 1 }, BUNDLE_CONTENT_DIGEST_MISMATCH],
    ["another content digest", { contentDigest: "e".repeat(64) }, BUNDLE_SNAPSHOT_MISMATCH],
  ])("after a manifest with %s failed its download, joins with the right one of the same snapshot, which then stays fixed", async (_name, wrong, error) => {
    const manifestPath = `/station/inventories/${CHECK}/bundle/manifest`;
    const right = await client.get<Record<string, unknown>>(manifestPath);
    bo.control.fault({ method: "GET", path: manifestPath, times: 1, status: 200, body: { ...right, ...wrong } });
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(error);
    expect(await storedCodes()).toBe(0);
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    expect((await task())!.active_snapshot_id).toBe(CHECK_SNAPSHOT);
    expect(await storedCodes()).toBe(1000);
    // Published, the snapshot's facts are fixed: the wrong manifest again is refused and changes nothing.
    bo.control.fault({ method: "GET", path: manifestPath, times: 1, status: 200, body: { ...right, ...wrong } });
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(SNAPSHOT_FIXATION_MISMATCH);
    expect((await task())!.active_snapshot_id).toBe(CHECK_SNAPSHOT);
    expect(await storedCodes()).toBe(1000);
  });

  it("after a wrong manifest was staged and its download stopped, refuses the right one once and takes it at the next join", async () => {
    const manifestPath = `/station/inventories/${CHECK}/bundle/manifest`;
    const right = await client.get<Record<string, unknown>>(manifestPath);
    bo.control.fault({ method: "GET", path: manifestPath, times: 1, status: 200, body: { ...right, codeCount: 999 } });
    await expect(downloadInventoryBundle(client, db, CHECK, { isCurrent: () => codeRequests().length < 1 })).resolves.toBe(false);
    expect((await task())!.staged_snapshot_id).toBe(CHECK_SNAPSHOT);
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(SNAPSHOT_FIXATION_MISMATCH);
    expect((await task())!.staged_snapshot_id).toBeNull();
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    expect((await task())!.active_snapshot_id).toBe(CHECK_SNAPSHOT);
    expect(await storedCodes()).toBe(1000);
  });

  it("stops at the first page past a manifest's count of 1 while the server keeps sending pages, and publishes nothing", async () => {
    const manifest = await client.get<Record<string, unknown>>(`/station/inventories/${CHECK}/bundle/manifest`);
    bo.control.fault({ method: "GET", path: `/station/inventories/${CHECK}/bundle/manifest`, status: 200, body: { ...manifest, codeCount: 1 } });
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(BUNDLE_CONTENT_DIGEST_MISMATCH);
    expect(codeRequests()).toHaveLength(1);
    expect(await storedCodes()).toBe(0);
    expect((await task())!.active_snapshot_id).toBeNull();
  });

  it("refuses a page that would store more codes than the count and stores nothing of it", async () => {
    const manifest = parseInventoryManifest(await client.get(`/station/inventories/${CHECK}/bundle/manifest`));
    const staging = await stageInventoryManifest(db, CHECK, { ...manifest, codeCount: 250 }, null);
    const first = parseInventoryCodePage(await client.get(`${CODES_PATH}?limit=200`));
    await acceptInventoryCodePage(db, staging, null, first);
    const second = parseInventoryCodePage(await client.get(`${CODES_PATH}?limit=200&cursor=${first.nextCursor}`));
    await expect(acceptInventoryCodePage(db, staging, first.nextCursor, second)).rejects.toThrow(BUNDLE_CONTENT_DIGEST_MISMATCH);
    expect(await storedCodes()).toBe(200);
    expect((await readInventoryStagingStatus(db, CHECK))!.nextCursor).toBe(first.nextCursor);
  });

  it.each([
    ["fixed earlier", "2026-03-01T05:00:00.000Z"],
    ["fixed at the same time", FIXED_AT],
  ])("refuses another snapshot %s than the active one", async (_name, fixedAt) => {
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    const older = "7b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
    bo.control.inventories.newSnapshot(CHECK, { snapshotId: older, fixedAt });
    await expect(downloadInventoryBundle(client, db, CHECK)).rejects.toThrow(SNAPSHOT_ROLLBACK_REJECTED);
    const row = (await task())!;
    expect(row.active_snapshot_id).toBe(CHECK_SNAPSHOT);
    expect(row.staged_snapshot_id).toBeNull();
    expect(await storedCodes()).toBe(1000);
  });

  it("publishes a newer snapshot over the active one and drops the old codes; the active one again is a no-op", async () => {
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    bo.control.clearRequests();
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    expect(codeRequests()).toHaveLength(0);
    const newer = "8c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
    bo.control.inventories.newSnapshot(CHECK, { snapshotId: newer });
    await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
    expect((await task())!.active_snapshot_id).toBe(newer);
    expect(await storedCodes(CHECK_SNAPSHOT)).toBe(0);
    expect(await storedCodes(newer)).toBe(1000);
  });
});
