// @vitest-environment node
// Conflicts with their real parts: the back-office test server (which names
// a code another terminal accepted first in its scan answer and keeps the
// managers' reviews), the station's server client and the real database of
// the development host.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import {
  CONFLICT_STATUS_PATH,
  CONFLICT_STATUS_SHAPE_ERROR,
  conflictPageNumber,
  conflictStatusStep,
  countConflicts,
  createSyncEngine,
  readConflicts,
  recordConflicts,
  reconcileConflictStatus,
  type SyncEngine,
  type SyncState,
} from ".";
import { addScans, at, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let engines: SyncEngine[] = [];

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const e of engines) e.stop();
  await Promise.all(engines.map((e) => e.idle()));
  engines = [];
  vi.restoreAllMocks();
});

const client = () => createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY });
// The hash addScans gives scan n.
const hash = (n: number) => n.toString(16).padStart(64, "0");
const statusPosts = () => bo.control.requests({ method: "POST", path: CONFLICT_STATUS_PATH });
const hashesLeft = async () => (await db.all<{ code_hash: string }>("SELECT code_hash FROM conflicts_mirror ORDER BY code_hash")).map((r) => r.code_hash);

async function run(): Promise<SyncState> {
  const states: SyncState[] = [];
  const engine = createSyncEngine({ exec: db, client: client(), machineId: MACHINE, onState: (s) => states.push(s), credentialGeneration: createCredentialGeneration(KEY) });
  engines.push(engine);
  engine.nudge();
  await engine.idle();
  return states.at(-1)!;
}

// Conflicts put straight into the table, `n` of them, numbered from 1.
async function keep(n: number, detectedAt = at(0)): Promise<void> {
  await recordConflicts(
    db,
    Array.from({ length: n }, (_, i) => ({ codeHash: hash(i + 1), winningTerminalId: "term-9", winningScannedAt: at(0) })),
    detectedAt,
  );
}

describe("conflicts in a sync answer", () => {
  it("keeps five conflicts, takes the codes out of the open box and leaves those of the closed box", async () => {
    await addScans(db, 1, 5);
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('open-box', 'shift-1', ?)", [at(0)]);
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at, closed_at) VALUES ('closed-box', 'shift-1', ?, ?)", [at(0), at(10)]);
    await db.run("UPDATE codes_mirror SET box_id = 'open-box' WHERE code_hash IN (?, ?)", [hash(1), hash(2)]);
    await db.run("UPDATE codes_mirror SET box_id = 'closed-box' WHERE code_hash IN (?, ?)", [hash(3), hash(4)]);
    for (let n = 1; n <= 5; n++) bo.control.codes.acceptElsewhere({ codeHash: hash(n), terminalId: n === 5 ? null : `term-${n}`, scannedAt: at(-n) });

    const state = await run();
    expect(state.conflicts).toBe(5);
    expect(await db.all("SELECT code_hash, winning_terminal_id, winning_scanned_at FROM conflicts_mirror ORDER BY code_hash")).toEqual(
      [1, 2, 3, 4, 5].map((n) => ({ code_hash: hash(n), winning_terminal_id: n === 5 ? null : `term-${n}`, winning_scanned_at: at(-n) })),
    );
    expect(await db.all("SELECT code_hash, box_id FROM codes_mirror ORDER BY code_hash")).toEqual([
      { code_hash: hash(1), box_id: null },
      { code_hash: hash(2), box_id: null },
      { code_hash: hash(3), box_id: "closed-box" },
      { code_hash: hash(4), box_id: "closed-box" },
      { code_hash: hash(5), box_id: null },
    ]);
  });

  it("keeps the first report of a code when it is reported again", async () => {
    await recordConflicts(db, [{ codeHash: hash(1), winningTerminalId: "term-1", winningScannedAt: at(1) }], at(5));
    await recordConflicts(db, [{ codeHash: hash(1), winningTerminalId: "term-2", winningScannedAt: at(2) }], at(6));
    expect(await db.all("SELECT winning_terminal_id, detected_at FROM conflicts_mirror")).toEqual([{ winning_terminal_id: "term-1", detected_at: at(5) }]);
  });
});

describe("readConflicts", () => {
  it("gives two a page, newest first and then by code hash, and keeps the page within the pages there are", async () => {
    await recordConflicts(db, [{ codeHash: hash(9), winningTerminalId: null, winningScannedAt: at(0) }], at(30));
    await recordConflicts(db, [3, 1, 2, 4].map((n) => ({ codeHash: hash(n), winningTerminalId: "term-9", winningScannedAt: at(0) })), at(20));
    const order = async (page: number) => (await readConflicts(db, page)).items.map((i) => i.codeHash);
    expect(await order(1)).toEqual([hash(9), hash(1)]);
    expect(await order(2)).toEqual([hash(2), hash(3)]);
    const seventh = await readConflicts(db, 7);
    expect(seventh).toMatchObject({ page: 3, pageSize: 2, total: 5 });
    expect(seventh.items.map((i) => i.codeHash)).toEqual([hash(4)]);
  });

  it.each([
    [7, 5, 3],
    [0, 5, 1],
    [-3, 5, 1],
    [2.9, 5, 2],
    [Number.NaN, 5, 1],
    [Number.POSITIVE_INFINITY, 5, 1],
    [4, 0, 1],
  ])("page %s of %s conflicts is page %s", (requested, total, page) => {
    expect(conflictPageNumber(requested, total)).toBe(page);
  });

  it("names the item while the code is stored, and has no item for a code no longer on this device", async () => {
    await addScans(db, 1, 2);
    await recordConflicts(db, [1, 2].map((n) => ({ codeHash: hash(n), winningTerminalId: null, winningScannedAt: at(0) })), at(0));
    await db.run("DELETE FROM codes_mirror WHERE code_hash = ?", [hash(2)]);
    const { items } = await readConflicts(db, 1);
    expect(items).toEqual([
      { codeHash: hash(1), winningTerminalId: null, winningScannedAt: at(0), detectedAt: at(0), gtin14: expect.any(String), serial: "S000001" },
      { codeHash: hash(2), winningTerminalId: null, winningScannedAt: at(0), detectedAt: at(0), gtin14: null, serial: null },
    ]);
  });

  it("is an empty first page without conflicts", async () => {
    expect(await readConflicts(db, 3)).toEqual({ items: [], page: 1, pageSize: 2, total: 0 });
  });
});

describe("reconcileConflictStatus", () => {
  it("forgets the two conflicts a manager reviewed on the server, and keeps the others", async () => {
    await addScans(db, 1, 4);
    for (let n = 1; n <= 4; n++) bo.control.codes.acceptElsewhere({ codeHash: hash(n), scannedAt: at(-n) });
    await run();
    expect(await countConflicts(db)).toBe(4);
    bo.control.codes.review([hash(2), hash(3)]);
    await reconcileConflictStatus(db, client());
    expect(await hashesLeft()).toEqual([hash(1), hash(4)]);
    expect(JSON.parse(statusPosts()[0]!.body)).toEqual({ codeHashes: [1, 2, 3, 4].map(hash) });
  });

  it("asks once for exactly 200 unreviewed conflicts", async () => {
    await keep(200);
    await reconcileConflictStatus(db, client());
    expect(statusPosts()).toHaveLength(1);
    expect(await countConflicts(db)).toBe(200);
  });

  it("asks 200 at a time in code order, each page after the last hash of the one before", async () => {
    await keep(250);
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body: { reviewedCodeHashes: [hash(1), hash(201)] }, times: 1 });
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body: { reviewedCodeHashes: [hash(1), hash(250)] }, times: 1 });
    await reconcileConflictStatus(db, client());
    const sent = statusPosts().map((p) => (JSON.parse(p.body) as { codeHashes: string[] }).codeHashes);
    expect(sent.map((s) => s.length)).toEqual([200, 50]);
    expect(sent[1]![0]).toBe(hash(201));
    // A reviewed hash that was not on the page asked about stays: hash 201 on the first page, hash 1 on the second.
    const left = await hashesLeft();
    expect(left).toHaveLength(248);
    expect(left).toContain(hash(201));
    expect(left).not.toContain(hash(1));
    expect(left).not.toContain(hash(250));
  });

  it("sends nothing without conflicts", async () => {
    await reconcileConflictStatus(db, client());
    expect(statusPosts()).toEqual([]);
  });

  it.each([
    ["no list", {}],
    ["a list in a text", { reviewedCodeHashes: "[]" }],
    ["a number in the list", { reviewedCodeHashes: [7] }],
    ["an upper-case hash", { reviewedCodeHashes: ["F".repeat(64)] }],
    ["a short hash", { reviewedCodeHashes: ["f"] }],
    ["a list as the answer", [hash(1)]],
    ["null", null],
    ["a deeply nested list", { reviewedCodeHashes: JSON.parse("[".repeat(1_000) + "]".repeat(1_000)) }],
  ])("refuses an answer with %s, keeping the conflicts", async (_name, body) => {
    await keep(3);
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body });
    await expect(reconcileConflictStatus(db, client())).rejects.toThrow(CONFLICT_STATUS_SHAPE_ERROR);
    expect(await countConflicts(db)).toBe(3);
  });

  it("takes a huge list of reviewed hashes and deletes only those it asked about", async () => {
    await keep(3);
    const huge = Array.from({ length: 50_000 }, (_, i) => (i + 100).toString(16).padStart(64, "0"));
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body: { reviewedCodeHashes: [...huge, hash(2)] } });
    await reconcileConflictStatus(db, client());
    expect(await hashesLeft()).toEqual([hash(1), hash(3)]);
  });

  it("ends on a failed request or an answer that is not JSON, keeping the conflicts", async () => {
    await keep(2);
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, status: 503, times: 1 });
    await expect(reconcileConflictStatus(db, client())).rejects.toMatchObject({ name: "StationApiError", status: 503, message: "Service Unavailable" });
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, malformed: true, times: 1 });
    await expect(reconcileConflictStatus(db, client())).rejects.toThrow(SyntaxError);
    expect(await countConflicts(db)).toBe(2);
  });

  it("deletes under the run's lease as a follow-up step, and keeps the conflicts when the lease is refused", async () => {
    await keep(2);
    bo.control.codes.acceptElsewhere({ codeHash: hash(1), scannedAt: at(0) });
    bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body: { reviewedCodeHashes: [hash(1)] } });
    const refused = async () => {
      throw new Error("sealed");
    };
    await expect(conflictStatusStep({ db, client: client(), ok: () => true, leasedWrite: refused })).rejects.toThrow("sealed");
    expect(await countConflicts(db)).toBe(2);
    let leases = 0;
    await conflictStatusStep({
      db,
      client: client(),
      ok: () => true,
      leasedWrite: async (write) => {
        leases += 1;
        return write();
      },
    });
    expect(leases).toBe(1);
    expect(await hashesLeft()).toEqual([hash(2)]);
  });

  it("ends quietly, sending nothing, once the run is no longer live", async () => {
    await keep(2);
    await reconcileConflictStatus(db, client(), { ok: () => false });
    expect(statusPosts()).toEqual([]);
  });
});
