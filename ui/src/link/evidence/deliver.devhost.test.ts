// @vitest-environment node
// Evidence delivery on the real database through the development host,
// against the real test server: pins, receipts, the owner transaction and
// the grants behind recorded events.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { applyMigrations } from "../../store/migrations";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient, StationApiError, type StationApiClient } from "../api";
import { createCredentialGeneration, generationOwnership, sealCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { API_KEY, DEVICE, grantWorldSeed, SHIFT, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { EVIDENCE_SCANS_PATH } from "../sync/evidenceBatch";
import { enterStrictShift, guardedScan, plainScan, wipeGrantSync } from "../../../test/fixtures/link/sync/evidenceFixtures";
import {
  deliverPinnedEvidence,
  evidenceOwnerTransaction,
  EVIDENCE_TEXT,
  readEvidenceLinks,
  readEvidencePin,
  readOriginalEvidenceGrants,
  type GrantLink,
} from ".";

connectedDevhost();

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(grantWorldSeed());
  await wipeGrantSync(db);
  generation = createCredentialGeneration(API_KEY);
});

const KEY = "scans:b-1";
const item = (raw: string) => ({ shiftId: SHIFT, terminalId: "t-1", raw, verdict: "accepted", scannedAt: "2026-12-16T08:00:00.000Z", code: null, boxId: null, operatorId: "op-1" });
const payload = (batchId = "b-1", raw = "raw-1") => ({ batchId, items: [item(raw)], boxes: [], exceptions: [], pallets: [], palletExceptions: [], serialsLeft: 0 });

function taskGrant(): { grantId: string; compact: string } {
  const grantId = crypto.randomUUID();
  const compact = bo.control.grants.sign("task", { tenantId: TENANT, deviceId: DEVICE, taskId: SHIFT, eventTypes: ["shift.scan.v1"], grantId });
  return { grantId, compact };
}
const linkTo = (grant: { grantId: string; compact: string }, index = 0): GrantLink => ({ pointer: `/items/${index}#shift.scan.v1`, ...grant });

const deliver = (change: Partial<Parameters<typeof deliverPinnedEvidence>[0]> = {}, links: GrantLink[] = [linkTo(taskGrant())]) =>
  deliverPinnedEvidence({ exec: db, client, generation, key: KEY, path: EVIDENCE_SCANS_PATH, batchId: "b-1", payload: payload(), links, checkpoint: { step: 1 }, ...change });
const posts = () => bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH });
const metaKeys = async () => (await db.all<{ key: string }>("SELECT key FROM station_meta ORDER BY key")).map((r) => r.key);
const pinKey = `offline_grant_evidence_pin:${KEY}`;

async function recovery(activeHash: string, owners: Array<[string, string]>): Promise<void> {
  for (const [hash, owner] of owners) await db.run("INSERT INTO station_device_owners (credential_hash, owner_json) VALUES (?, ?)", [hash, owner]);
  await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm-1', '{\"o\":1}', 'active', ?)", [activeHash]);
}

describe("deliverPinnedEvidence", () => {
  it("pins the envelope, posts it, keeps the receipt and answers later deliveries from them without posting", async () => {
    await expect(deliver()).resolves.toEqual({ applied: 1, alreadyApplied: false });
    const pin = await readEvidencePin(db, generation, KEY);
    expect(pin).toMatchObject({ credentialOwnership: await generationOwnership(generation), path: EVIDENCE_SCANS_PATH, checkpoint: { step: 1 } });
    expect(posts().map((p) => p.body)).toEqual([JSON.stringify(pin!.envelope)]);
    await expect(deliver()).resolves.toEqual({ applied: 1, alreadyApplied: false });
    expect(posts()).toHaveLength(1);
    expect(await metaKeys()).toEqual([pinKey, `offline_grant_evidence_receipt:${KEY}`]);
  });

  it("sends exactly the pinned envelope again after a failed post, although the caller now offers another payload", async () => {
    const grant = taskGrant();
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
    await expect(deliver({}, [linkTo(grant)])).rejects.toBeInstanceOf(StationApiError);
    await expect(deliver({ payload: payload("b-1", "raw-other") }, [linkTo(grant)])).resolves.toMatchObject({ applied: 1 });
    const [first, second] = posts();
    expect(second!.body).toBe(first!.body);
    expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual(["raw-1"]);
  });

  it.each<[string, Record<string, unknown>]>([
    ["another batch id", { batchId: "b-2", payload: payload("b-2") }],
    ["another path", { path: "/station/grants/v1/evidence/shift-closures" }],
  ])("refuses a delivery under a pinned key with %s", async (_, change) => {
    await deliver();
    await expect(deliver(change)).rejects.toThrow(EVIDENCE_TEXT.identityConflict);
    expect(posts()).toHaveLength(1);
  });

  it("refuses two tokens for one grant id before anything is pinned", async () => {
    const grant = taskGrant();
    const links = [linkTo(grant, 0), { ...linkTo(grant, 1), compact: `${grant.compact}x` }];
    await expect(deliver({ payload: { ...payload(), items: [item("a"), item("b")] } }, links)).rejects.toThrow(EVIDENCE_TEXT.grantIdentityConflict);
    expect(await metaKeys()).toEqual([]);
    expect(posts()).toHaveLength(0);
  });

  it.each<[string, (stored: { pin: any; digest: string }) => unknown]>([
    ["a pin changed after its digest", (s) => ({ ...s, pin: { ...s.pin, path: "/elsewhere" } })],
    ["a payload changed under a digest made again", (s) => {
      const pin = { ...s.pin, envelope: { ...s.pin.envelope, payload: payload("b-1", "raw-9") } };
      return { pin, digest: canonicalJsonDigest(pin) };
    }],
    ["a pin that is not JSON", () => "{"],
  ])("refuses %s", async (_, tamper) => {
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
    await expect(deliver()).rejects.toBeInstanceOf(StationApiError);
    const stored = JSON.parse((await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [pinKey]))[0]!.value);
    const changed = tamper(stored);
    await db.run("UPDATE station_meta SET value = ? WHERE key = ?", [typeof changed === "string" ? changed : JSON.stringify(changed), pinKey]);
    await expect(deliver()).rejects.toThrow(EVIDENCE_TEXT.pinChanged);
    expect(posts()).toHaveLength(1);
  });

  it.each<[string, boolean]>([
    ["another owner", false],
    ["the same owner", true],
  ])("reads a pin of an earlier credential of %s only when that owner is the caller's", async (_, sameOwner) => {
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
    await expect(deliver()).rejects.toBeInstanceOf(StationApiError);
    const earlier = (await generationOwnership(generation))!;
    generation = createCredentialGeneration("a-new-key");
    const now = (await generationOwnership(generation))!;
    await recovery(now, [[earlier, sameOwner ? '{"o":1}' : '{"o":2}']]);
    const read = readEvidencePin(db, generation, KEY);
    if (sameOwner) await expect(read).resolves.toMatchObject({ credentialOwnership: earlier });
    else await expect(read).rejects.toThrow(EVIDENCE_TEXT.ownerMismatch);
  });

  it("refuses to deliver for a credential that is no longer the recovery row's active one", async () => {
    await recovery("someone-else", []);
    await expect(deliver()).rejects.toThrow(EVIDENCE_TEXT.ownerRetired);
    expect(await metaKeys()).toEqual([]);
  });

  it("refuses a credential without a key as owner missing", async () => {
    generation = createCredentialGeneration();
    await expect(deliver()).rejects.toThrow(EVIDENCE_TEXT.ownerMissing);
  });
});

describe("evidenceOwnerTransaction", () => {
  it("writes after the owner check and answers the callers' row counts", async () => {
    const tx = await evidenceOwnerTransaction(db, generation);
    await expect(tx.atomic([{ sql: "INSERT INTO station_meta (key, value) VALUES ('a', '1'), ('b', '2')" }])).resolves.toEqual([2]);
  });

  it("fails in the database once recovery moved the owner to another credential, and writes nothing", async () => {
    const tx = await evidenceOwnerTransaction(db, generation);
    await recovery("another-credential", []);
    await expect(tx.run("INSERT INTO station_meta (key, value) VALUES ('after', '1')")).rejects.toThrow("OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED");
    await expect(tx.atomic([{ sql: "UPDATE station_device_recovery SET machine_id = 'x'" }])).rejects.toThrow("OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED");
    expect(await metaKeys()).toEqual([]);
    expect((await db.all("SELECT machine_id FROM station_device_recovery"))[0]).toEqual({ machine_id: "m-1" });
  });

  it("is unavailable without an ownership hash, for a sealed generation and without an atomic executor; retired once sealed", async () => {
    await expect(evidenceOwnerTransaction(db, createCredentialGeneration())).rejects.toThrow(EVIDENCE_TEXT.transactionUnavailable);
    await expect(evidenceOwnerTransaction({ all: db.all, run: db.run }, generation)).rejects.toThrow(EVIDENCE_TEXT.transactionUnavailable);
    const tx = await evidenceOwnerTransaction(db, generation);
    await sealCredentialGeneration(generation);
    await expect(tx.run("INSERT INTO station_meta (key, value) VALUES ('late', '1')")).rejects.toThrow(EVIDENCE_TEXT.ownerRetired);
    await expect(evidenceOwnerTransaction(db, generation)).rejects.toThrow(EVIDENCE_TEXT.transactionUnavailable);
    expect(await metaKeys()).toEqual([]);
  });
});

describe("the grants behind recorded events", () => {
  const IMMUTABLE = migrationStatements.find((s) => s.object === "offline_grant_event_evidence_immutable")!.sql!;

  it("links a grant-guarded scan to its task grant and finds no grant behind a plain one", async () => {
    const shift = await enterStrictShift(bo, db, client, generation);
    await guardedScan(shift, 1);
    await plainScan(db, 2);
    const [guarded, plain] = await db.all<{ id: number }>("SELECT id FROM outbox ORDER BY id");
    const compact = (await db.all<{ compact: string }>("SELECT compact FROM offline_grant_grants WHERE grant_id = ?", [shift.grantId]))[0]!.compact;
    await expect(readEvidenceLinks(db, "items", guarded!.id, 4)).resolves.toEqual({
      negotiated: true,
      links: [{ pointer: "/items/4#shift.scan.v1", grantId: shift.grantId, compact }],
    });
    await expect(readEvidenceLinks(db, "items", plain!.id, 5)).resolves.toEqual({ negotiated: false, links: [] });
    await expect(readEvidenceLinks(db, "boxes", "no-such-box", 0)).resolves.toEqual({ negotiated: false, links: [] });
  });

  it("refuses an allowed event whose grant is no longer known, and skips events without an allowing decision", async () => {
    const shift = await enterStrictShift(bo, db, client, generation);
    await guardedScan(shift, 1);
    const eventId = (await db.all<{ event_id: string }>("SELECT event_id FROM offline_grant_event_evidence"))[0]!.event_id;
    await db.run("DROP TRIGGER offline_grant_event_evidence_immutable");
    await db.run("UPDATE offline_grant_event_evidence SET grant_id = NULL, compact = NULL");
    await db.run(IMMUTABLE);
    await expect(readOriginalEvidenceGrants(db, [{ eventId, pointer: "/items/0#shift.scan.v1" }])).rejects.toThrow(EVIDENCE_TEXT.grantUnavailable);
    await expect(readOriginalEvidenceGrants(db, [{ eventId: "never-decided", pointer: "/items/0#shift.scan.v1" }])).resolves.toEqual({ negotiated: false, links: [] });
  });
});
