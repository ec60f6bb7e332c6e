// @vitest-environment node
// Box reconciliation with its real parts: the sync engine delivering to the
// back-office test server and reconciling against what that server holds,
// on the real database of the development host. The engine's timers are
// fake, so every retry is driven by the test.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { markingCodeHash } from "../../devices/codes";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { evidenceOwnerTransaction } from "../../link/evidence";
import { createSyncEngine, type SyncEngine } from "../../link/sync";
import { addClosedBox, at, KEY, MACHINE, syncSeed, SYNC_TABLES } from "../../../test/fixtures/link/sync/syncFixtures";
import { codeRecord, GTIN_A, km, scanEvent } from "../../../test/fixtures/floor/journal/journalFixtures";
import { writeScanRecords } from "../journal/scanWrite";
import { command, eventPayload, floorReady, installed, resetGrantStore } from "../../../test/fixtures/store/grantStoreFixtures";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type AtomicStatementInput, type StationDb } from "../../store/station-db";
import {
  applyBoxReconciliationResults,
  ATOMIC_RECONCILIATION_UNAVAILABLE,
  buildReplayRows,
  INCOMPLETE_RECONCILIATION_RESPONSE,
  INVALID_RECONCILIATION_LIMIT,
  readBoxReconciliationIssues,
  readBoxReconciliationSummary,
  readLastReconciledAt,
  readShiftsAwaitingReconciliation,
  reconcileBoxes,
  runBoxReconciliationAudit,
  type BoxReconciliationResult,
} from ".";

connectedDevhost();

const SHIFT = "shift-1";
let bo: Backoffice;
let raw: StationDb;
let generation: CredentialGeneration;
let engines: SyncEngine[] = [];
// Every atomic batch the station commits, as sent.
let batches: AtomicStatementInput[][] = [];
const db: StationDb = {
  run: (sql, values) => raw.run(sql, values),
  all: (sql, values) => raw.all(sql, values),
  atomic: (statements) => {
    batches.push([...statements]);
    return raw.atomic(statements);
  },
};

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  raw = createStationDb();
  await applyMigrations(raw);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await resetGrantStore(raw);
  await raw.run([...SYNC_TABLES, "box_reconciliation_issues", "operators_mirror"].map((t) => `DELETE FROM ${t}`).join("; "));
  await bo.control.reset(syncSeed());
  generation = createCredentialGeneration(KEY);
  batches = [];
  second = 0;
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const e of engines) e.stop();
  await Promise.all(engines.map((e) => e.idle()));
  engines = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function engine(): SyncEngine {
  const client = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY });
  const made = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: () => undefined, credentialGeneration: generation });
  engines.push(made);
  return made;
}

const serial = (boxId: string, n: number) => `${boxId}X${n}`;
const hashOf = (boxId: string, n: number) => markingCodeHash({ gtin14: GTIN_A, serial: serial(boxId, n) });
let second = 0;

/** A box of `count` codes scanned as the floor scans them, then closed. */
async function packBox(boxId: string, count: number, palletId: string | null = null): Promise<void> {
  for (let n = 0; n < count; n++) {
    const scannedAt = at(++second);
    await writeScanRecords(
      raw,
      scanEvent({ raw: km(GTIN_A, serial(boxId, n)), scannedAt }),
      codeRecord({ codeHash: hashOf(boxId, n), serial: serial(boxId, n), scannedAt, boxId }),
    );
  }
  await addClosedBox(raw, boxId, at(++second), palletId);
}

async function run(e: SyncEngine): Promise<void> {
  e.nudge();
  await e.idle();
}

async function audit(e: SyncEngine): Promise<void> {
  await e.requestFullShiftAudit(SHIFT);
  await e.idle();
}

type BoxRow = { acked_at: string | null; reconciliation_revision: number; confirmed_revision: number; last_checked_revision: number };
const box = async (boxId: string) =>
  (await raw.all<BoxRow>("SELECT acked_at, reconciliation_revision, confirmed_revision, last_checked_revision FROM boxes_mirror WHERE box_id = ?", [boxId]))[0]!;
const issue = async (boxId: string) =>
  (await raw.all("SELECT status, reason_code, local_item_count, server_item_count FROM box_reconciliation_issues WHERE box_id = ?", [boxId]))[0] ?? null;
const outbox = () =>
  raw.all<{ code_hash: string; box_id: string; replay_origin: number; replay_event_id: string | null }>(
    "SELECT code_hash, box_id, replay_origin, replay_event_id FROM outbox ORDER BY id",
  );
const reconciliationPosts = () => bo.control.requests({ method: "POST", path: "/station/boxes/reconciliation" });
const confirmed = (b: BoxRow) => b.confirmed_revision >= b.reconciliation_revision;

describe("the sync engine's box reconciliation against the test server", () => {
  it("sends only the server's members of each delivered box and confirms it", async () => {
    await packBox("BOXA", 3, "pallet-1");
    const e = engine();
    await run(e);
    const [post] = reconciliationPosts();
    const sent = JSON.parse(post!.body);
    expect(sent.boxes).toEqual([
      {
        shiftId: SHIFT,
        boxId: "BOXA",
        sscc: expect.any(String),
        closedAt: at(4),
        devicePalletId: "pallet-1",
        itemCount: 3,
        membershipDigest: expect.stringMatching(/^[0-9a-f]{64}$/),
        digestVersion: 1,
      },
    ]);
    expect(await box("BOXA")).toMatchObject({ confirmed_revision: 1, last_checked_revision: 1 });
    expect(await readBoxReconciliationSummary(raw, SHIFT)).toEqual({ localClosed: 1, delivered: 1, confirmed: 1, pending: 0, issues: 0 });
    expect(await readLastReconciledAt(raw, SHIFT)).toEqual(expect.any(String));
    // Nothing is due any more: the next run asks nothing.
    await run(e);
    expect(reconciliationPosts()).toHaveLength(1);
  });

  it("clears an earlier issue of a box the server confirms", async () => {
    await packBox("BOXA", 2);
    await raw.run(
      "INSERT INTO box_reconciliation_issues (box_id, shift_id, status, reason_code, local_item_count, server_item_count, checked_at) VALUES ('BOXA', ?, 'content_mismatch', 'count_mismatch', 2, 1, ?)",
      [SHIFT, at(0)],
    );
    await run(engine());
    expect(await issue("BOXA")).toBeNull();
    expect(confirmed(await box("BOXA"))).toBe(true);
  });

  it.each([
    ["a lost code", (c: Backoffice["control"]) => c.reconciliation.loseCode(hashOf("BOXA", 1)), ["content_mismatch", "count_mismatch", 3, 2]],
    ["an SSCC held by another box", (c: Backoffice["control"]) => c.reconciliation.holdSscc("00000000000000BOXA"), ["identity_conflict", "sscc_conflict", 3, 3]],
  ] as const)("records %s as an issue with both counts", async (_name, lose, [status, reason, local, server]) => {
    await packBox("BOXA", 3);
    const e = engine();
    await run(e);
    lose(bo.control);
    await audit(e);
    expect(await issue("BOXA")).toEqual({ status, reason_code: reason, local_item_count: local, server_item_count: server });
    expect(await box("BOXA")).toMatchObject({ reconciliation_revision: 2, confirmed_revision: 1, last_checked_revision: 2 });
    expect(await readBoxReconciliationSummary(raw, SHIFT)).toMatchObject({ confirmed: 0, pending: 1, issues: 1 });
    const [listed] = await readBoxReconciliationIssues(raw, SHIFT);
    expect(listed).toMatchObject({ boxId: "BOXA", sscc: "00000000000000BOXA", reasonCode: reason, localItemCount: local, serverItemCount: server });
    expect(await readShiftsAwaitingReconciliation(raw)).toEqual([{ shiftId: SHIFT, label: SHIFT, pending: 1, issues: 1 }]);
  });

  it("replays a box the server lost: its scans queued again with replay_origin 1, then the box, then confirmed", async () => {
    await packBox("BOXA", 3);
    await packBox("BOXB", 2);
    const e = engine();
    await run(e);
    const delivered = bo.control.sync.items().length;
    bo.control.reconciliation.loseBox("BOXA");
    // The replayed scans wait in the outbox while the server is away.
    bo.control.fault({ path: "/station/scans", status: 503, times: 1 });
    await audit(e);
    const hashes = [0, 1, 2].map((n) => hashOf("BOXA", n)).sort();
    expect(await outbox()).toEqual(hashes.map((h) => ({ code_hash: h, box_id: "BOXA", replay_origin: 1, replay_event_id: null })));
    expect((await box("BOXA")).acked_at).toBeNull();
    expect(confirmed(await box("BOXB"))).toBe(true);

    await vi.advanceTimersByTimeAsync(2_000);
    await e.idle();
    expect(await outbox()).toEqual([]);
    const again = bo.control.sync.items().slice(delivered).map((i) => (i.record.code as { codeHash: string }).codeHash);
    expect(again.sort()).toEqual([0, 1, 2].map((n) => hashOf("BOXA", n)).sort());
    expect(bo.control.sync.boxes().at(-1)!.record.boxId).toBe("BOXA");
    expect(await box("BOXA")).toMatchObject({ reconciliation_revision: 2, confirmed_revision: 2, last_checked_revision: 2 });
    expect(await issue("BOXA")).toBeNull();
  });

  it("replays a box of 100 codes in one atomic batch", async () => {
    await packBox("BOXC", 100);
    const e = engine();
    await run(e);
    bo.control.reconciliation.loseBox("BOXC");
    bo.control.fault({ path: "/station/scans", status: 503, times: 1 });
    batches = [];
    await audit(e);
    const replays = batches.filter((b) => b.some((s) => s.sql.startsWith("INSERT INTO outbox")));
    expect(replays).toHaveLength(1);
    expect(replays[0]!.length).toBeLessThanOrEqual(32);
    for (const s of replays[0]!) expect((s.values ?? []).length).toBeLessThanOrEqual(256);
    expect(await outbox()).toHaveLength(100);
    await vi.advanceTimersByTimeAsync(2_000);
    await e.idle();
    expect(confirmed(await box("BOXC"))).toBe(true);
  });

  it("records replay_not_confirmed when the server still lacks the box after its replay", async () => {
    await packBox("BOXA", 2);
    const e = engine();
    await run(e);
    bo.control.reconciliation.loseBox("BOXA", { forever: true });
    await audit(e);
    expect(await issue("BOXA")).toEqual({ status: "replay_evidence_missing", reason_code: "replay_not_confirmed", local_item_count: 2, server_item_count: null });
    expect(bo.control.sync.boxes().filter((b) => b.record.boxId === "BOXA")).toHaveLength(2);
  });

  it.each([
    ["close", (c: Backoffice["control"]) => c.reconciliation.loseClosure("BOXA")],
    ["pallet link", (c: Backoffice["control"]) => c.reconciliation.losePalletLink("BOXA")],
  ] as const)("sends the box again without its scans when the server lost its %s", async (_name, lose) => {
    await packBox("BOXA", 2, "pallet-1");
    const e = engine();
    await run(e);
    const scans = bo.control.sync.items().length;
    lose(bo.control);
    await audit(e);
    expect(bo.control.sync.items()).toHaveLength(scans);
    expect(bo.control.sync.boxes().filter((b) => b.record.boxId === "BOXA")).toHaveLength(2);
    expect(await box("BOXA")).toMatchObject({ confirmed_revision: 2 });
  });

  it.each([
    ["results in another order", (body: any) => ({ body: { results: [...body.results].reverse() } })],
    ["a result of another status", (body: any) => ({ body: { results: body.results.map((r: any) => ({ ...r, status: "fine" })) } })],
    ["an extra member", (body: any) => ({ body: { ...body, more: 1 } })],
    ["a negative count", (body: any) => ({ body: { results: body.results.map((r: any) => ({ ...r, serverItemCount: -1 })) } })],
    ["a count of the wrong type", (body: any) => ({ body: { results: body.results.map((r: any) => ({ ...r, serverItemCount: "1" })) } })],
    ["a reason that is not a text", (body: any) => ({ body: { results: body.results.map((r: any) => ({ ...r, reasonCode: 7 })) } })],
    ["results nested deep", () => ({ body: { results: JSON.parse("[".repeat(2_000) + "]".repeat(2_000)) } })],
    ["a list instead of an object", (body: any) => ({ body: body.results })],
    ["text that is not JSON", () => ({ malformed: true })],
  ] as const)("changes nothing for %s and tries again later", async (_name, spoil) => {
    await packBox("BOXA", 1);
    await packBox("BOXB", 1);
    const e = engine();
    const results = [
      { boxId: "BOXA", status: "confirmed", reasonCode: "", serverItemCount: 1 },
      { boxId: "BOXB", status: "confirmed", reasonCode: "", serverItemCount: 1 },
    ];
    bo.control.fault({ path: "/station/boxes/reconciliation", status: 200, ...spoil({ results }), times: 1 });
    await run(e);
    expect(await box("BOXA")).toMatchObject({ confirmed_revision: 0, last_checked_revision: 0 });
    expect(await box("BOXB")).toMatchObject({ confirmed_revision: 0, last_checked_revision: 0 });
    const logged = vi.mocked(console.error).mock.calls.find((c) => c[0] === "station: box reconciliation pending");
    expect(logged?.[1]).toBeInstanceOf(Error);
    bo.control.reconciliation.loseCode(hashOf("BOXA", 0));
    await vi.advanceTimersByTimeAsync(2_000);
    await e.idle();
    expect(await issue("BOXA")).toMatchObject({ reason_code: "count_mismatch" });
    expect(confirmed(await box("BOXB"))).toBe(true);
  });
});

describe("a long reason in the server's answer", () => {
  const pair = "\u{1F600}";
  it.each([
    ["201 characters", "r".repeat(201), "r".repeat(200)],
    ["100,000 characters", "x".repeat(100_000), "x".repeat(200)],
    ["a character pair across the cut", "a".repeat(199) + pair + "b", "a".repeat(199)],
    ["a character pair that ends at the cut", "a".repeat(198) + pair + "b", "a".repeat(198) + pair],
  ])("of %s is kept as its first 200 and the rest of the answer is applied", async (_name, reason, kept) => {
    await packBox("BOXA", 2);
    await packBox("BOXB", 1);
    const e = engine();
    bo.control.fault({
      path: "/station/boxes/reconciliation",
      status: 200,
      body: {
        results: [
          { boxId: "BOXA", status: "content_mismatch", reasonCode: reason, serverItemCount: 1 },
          { boxId: "BOXB", status: "confirmed", reasonCode: "", serverItemCount: 1 },
        ],
      },
      times: 1,
    });
    await run(e);
    expect(await issue("BOXA")).toEqual({ status: "content_mismatch", reason_code: kept, local_item_count: 2, server_item_count: 1 });
    expect(await box("BOXA")).toMatchObject({ last_checked_revision: 1, confirmed_revision: 0 });
    expect(confirmed(await box("BOXB"))).toBe(true);
    expect(vi.mocked(console.error).mock.calls.filter((c) => c[0] === "station: box reconciliation pending")).toEqual([]);
  });
});

describe("applying results directly", () => {
  async function deliveredBox(boxId: string, count: number): Promise<void> {
    await packBox(boxId, count);
    await raw.run("DELETE FROM outbox WHERE box_id = ?", [boxId]);
    await raw.run("UPDATE boxes_mirror SET acked_at = ? WHERE box_id = ?", [at(1000), boxId]);
  }
  const result = (boxId: string, status: BoxReconciliationResult["status"], reasonCode = "", serverItemCount: number | null = 1): BoxReconciliationResult => ({
    boxId,
    status,
    reasonCode,
    serverItemCount,
  });

  it("refuses results in another order whole", async () => {
    await deliveredBox("BOXA", 1);
    await deliveredBox("BOXB", 1);
    const items = await reconcileBoxes(raw, { limit: 200 });
    const reversed = [result("BOXB", "confirmed"), result("BOXA", "confirmed")];
    await expect(applyBoxReconciliationResults(db, items, reversed)).rejects.toThrow(INCOMPLETE_RECONCILIATION_RESPONSE);
    await expect(applyBoxReconciliationResults(db, items, [result("BOXA", "confirmed"), result("BOXA", "confirmed")])).rejects.toThrow(
      INCOMPLETE_RECONCILIATION_RESPONSE,
    );
    await expect(applyBoxReconciliationResults(db, items, [result("BOXA", "confirmed")])).rejects.toThrow(INCOMPLETE_RECONCILIATION_RESPONSE);
    expect(batches).toEqual([]);
    expect(await readBoxReconciliationSummary(raw)).toMatchObject({ confirmed: 0, pending: 2 });
  });

  it("changes nothing for a box whose scan still waits in the outbox", async () => {
    await deliveredBox("BOXA", 2);
    const items = await reconcileBoxes(raw, { limit: 200 });
    await raw.run("INSERT INTO outbox (shift_id, raw, verdict, scanned_at, box_id) VALUES (?, 'late', 'ok', ?, 'BOXA')", [SHIFT, at(2000)]);
    const before = await box("BOXA");
    // The resend's guard finds the waiting scan and changes no row.
    await expect(applyBoxReconciliationResults(db, items, [result("BOXA", "replay_required", "box_absent", null)])).rejects.toBe(
      "station transaction owner conflict",
    );
    expect(await box("BOXA")).toEqual(before);
    expect(await outbox()).toHaveLength(1);
  });

  it("skips a box that changed while the request was out, and it stays due", async () => {
    await deliveredBox("BOXA", 2);
    const items = await reconcileBoxes(raw, { limit: 200 });
    await raw.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, ?, ?, 'EXTRA', ?, 'BOXA')", [
      "f".repeat(64),
      SHIFT,
      GTIN_A,
      at(3000),
    ]);
    await applyBoxReconciliationResults(db, items, [result("BOXA", "confirmed", "", 2)]);
    expect(batches).toEqual([]);
    expect(await box("BOXA")).toMatchObject({ confirmed_revision: 0 });
    expect((await reconcileBoxes(raw, { limit: 200 })).map((i) => [i.boxId, i.itemCount])).toEqual([["BOXA", 3]]);
  });

  it("records an unknown repair reason as an identity conflict with that reason", async () => {
    await deliveredBox("BOXA", 1);
    const items = await reconcileBoxes(raw, { limit: 200 });
    await applyBoxReconciliationResults(db, items, [result("BOXA", "replay_required", "label_absent", 0)]);
    expect(await issue("BOXA")).toEqual({ status: "identity_conflict", reason_code: "label_absent", local_item_count: 1, server_item_count: 0 });
  });

  it("records replay_evidence_missing when the journal cannot rebuild every scan", async () => {
    await deliveredBox("BOXA", 2);
    await raw.run("DELETE FROM scan_events_mirror WHERE raw = ?", [km(GTIN_A, serial("BOXA", 1))]);
    const items = await reconcileBoxes(raw, { limit: 200 });
    await applyBoxReconciliationResults(db, items, [result("BOXA", "replay_required", "box_absent", null)]);
    expect(await issue("BOXA")).toMatchObject({ status: "replay_evidence_missing", reason_code: "replay_evidence_missing" });
    expect(await outbox()).toEqual([]);
  });

  it("writes through the evidence owner transaction: the guard leads each batch", async () => {
    await deliveredBox("BOXA", 1);
    const items = await reconcileBoxes(raw, { limit: 200 });
    await applyBoxReconciliationResults(await evidenceOwnerTransaction(db, generation), items, [result("BOXA", "confirmed")]);
    expect(batches[0]![0]!.sql).toContain("offline_grant_evidence_commit_guards");
    expect(confirmed(await box("BOXA"))).toBe(true);
  });

  it("refuses a handle without atomic batches, and limits out of range", async () => {
    await expect(applyBoxReconciliationResults({ all: db.all }, [], [])).rejects.toThrow(ATOMIC_RECONCILIATION_UNAVAILABLE);
    for (const limit of [0, 201, 1.5, Number.NaN]) await expect(reconcileBoxes(raw, { limit })).rejects.toThrow(INVALID_RECONCILIATION_LIMIT);
  });

  it("takes the replayed scan's event from the grant scan command that stored it", async () => {
    await floorReady(raw);
    await installed(raw);
    const code = { codeHash: hashOf("BOXG", 0), gtin14: GTIN_A, serial: serial("BOXG", 0), boxId: "BOXG" };
    const event = { shiftId: SHIFT, terminalId: "T1", raw: km(GTIN_A, serial("BOXG", 0)), verdict: "ok", scannedAt: at(5000), operatorId: "op-1" };
    await command(raw, "scan", "e-1", { grantCommand: eventPayload({ cost: { "shift.scan.v1:events": 1 } }), event, code });
    await addClosedBox(raw, "BOXG", at(5001));
    await raw.run("UPDATE boxes_mirror SET acked_at = ? WHERE box_id = 'BOXG'", [at(5002)]);
    const [item] = await reconcileBoxes(raw, { limit: 200 });
    expect((await buildReplayRows(raw, item!)).map((r) => [r.codeHash, r.replayEventId])).toEqual([[code.codeHash, "e-1"]]);
  });
});

describe("the pause audit", () => {
  it("is complete once the server confirmed every box, and counts hard issues otherwise", async () => {
    await packBox("BOXA", 2);
    await packBox("BOXB", 2);
    const e = engine();
    await run(e);
    const read = (shift: string) => readBoxReconciliationSummary(raw, shift);
    expect(await runBoxReconciliationAudit(SHIFT, e, read)).toEqual({ complete: true, hardIssues: 0 });
    bo.control.reconciliation.holdSscc("00000000000000BOXB");
    expect(await runBoxReconciliationAudit(SHIFT, e, read)).toEqual({ complete: false, hardIssues: 1 });
  });

  it("is incomplete without hard issues while the server is away", async () => {
    await packBox("BOXA", 2);
    const e = engine();
    await run(e);
    bo.control.fault({ path: "/station/boxes/reconciliation", drop: "before" });
    const read = (shift: string) => readBoxReconciliationSummary(raw, shift);
    expect(await runBoxReconciliationAudit(SHIFT, e, read)).toEqual({ complete: false, hardIssues: 0 });
    expect(vi.mocked(console.error).mock.calls.some((c) => c[0] === "station: box reconciliation pending")).toBe(true);
  });
});
