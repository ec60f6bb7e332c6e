// @vitest-environment node
// The scan journal on the real database: the development host, the native
// atomic executor and the whole local schema with its triggers and view.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { markingCodeHash } from "../../devices/codes";
import { createCredentialGeneration, sealCredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import { applyMigrations } from "../../store/migrations";
import { readShiftContext } from "../../store/ingest";
import { createStationDb, type StationDb } from "../../store/station-db";
import { codeRecord, GTIN_A, GTIN_B, installGrants, km, scanEvent, testBox, wipeJournal } from "../../../test/fixtures/floor/journal/journalFixtures";
import {
  createScanProcessor,
  loadAcceptedCodeKeys,
  noProductLabelAcceptance,
  PRODUCT_LABEL_ACCEPTANCE_UNAVAILABLE,
  readAcceptedCodeKeys,
  readFirstScannedAt,
  readJournalAfterAnswer,
  readJournalCounts,
  readLatestAcceptedOperation,
  readRecentOperations,
  recordScanWithGrants,
  recordScanWithoutGrants,
  recordUndo,
  scanShiftOf,
  writeScanRecords,
  type ScanProcessorDeps,
} from ".";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});

beforeEach(async () => {
  await wipeJournal(db);
});

interface Rows {
  codes: Array<Record<string, unknown>>;
  events: Array<Record<string, unknown>>;
  outbox: Array<Record<string, unknown>>;
}

async function rows(): Promise<Rows> {
  return {
    codes: await db.all("SELECT * FROM codes_mirror ORDER BY scanned_at"),
    events: await db.all("SELECT * FROM scan_events_mirror ORDER BY id"),
    outbox: await db.all("SELECT * FROM outbox ORDER BY id"),
  };
}

// A clock that moves one second per reading.
function steppingClock(start = Date.parse("2026-03-01T08:00:00.000Z")) {
  let t = start;
  return () => new Date((t += 1000));
}

async function processor(overrides: Partial<ScanProcessorDeps> = {}) {
  const acceptedKeys = await loadAcceptedCodeKeys(db);
  const box = testBox();
  const deps: ScanProcessorDeps = {
    db,
    shift: { shiftId: "shift-1", gtin14: GTIN_A, plannedQty: null },
    terminalId: "term-1",
    currentOperatorId: () => "op-1",
    acceptedKeys,
    ready: Promise.resolve(),
    productLabels: null,
    box,
    now: steppingClock(),
    ...overrides,
  };
  return { ...createScanProcessor(deps), acceptedKeys, box: deps.box as ReturnType<typeof testBox> };
}

describe("the plain write", () => {
  it("stores code, journal and delivery rows together; the trigger fills the journal row's box", async () => {
    const event = scanEvent();
    const result = await writeScanRecords(db, event, codeRecord({ boxId: "box-1" }));
    expect(result).toEqual({ storedCode: true, alreadyPresent: false });
    const { codes, events, outbox } = await rows();
    expect(codes).toEqual([
      { code_hash: "a".repeat(64), shift_id: "shift-1", gtin14: GTIN_A, serial: "SER0001", scanned_at: event.scannedAt, box_id: "box-1" },
    ]);
    expect(events).toMatchObject([{ verdict: "ok", raw: event.raw, operator_id: "op-1", code_hash: "a".repeat(64), box_id: "box-1" }]);
    expect(outbox).toMatchObject([{ verdict: "ok", code_hash: "a".repeat(64), gtin14: GTIN_A, serial: "SER0001", box_id: "box-1" }]);
  });

  it("turns a unique failure on the code into a duplicate whose delivery row carries no code", async () => {
    await writeScanRecords(db, scanEvent(), codeRecord());
    // The key is not in any set here: only the store knows the code.
    const again = scanEvent({ scannedAt: "2026-03-01T09:00:00.000Z" });
    const result = await writeScanRecords(db, again, codeRecord({ scannedAt: again.scannedAt, boxId: "box-2" }));
    expect(result).toEqual({ storedCode: false, alreadyPresent: true });
    expect(again.verdict).toBe("duplicate");
    const { codes, events, outbox } = await rows();
    expect(codes).toHaveLength(1);
    expect(codes[0]!.scanned_at).toBe("2026-03-01T08:00:00.000Z");
    expect(events.map((e) => e.verdict)).toEqual(["ok", "duplicate"]);
    expect(outbox[1]).toMatchObject({ verdict: "duplicate", code_hash: null, gtin14: null, serial: null, box_id: null });
  });

  it("leaves nothing of a scan whose delivery row fails", async () => {
    await db.run(
      "CREATE TRIGGER test_outbox_refuse BEFORE INSERT ON outbox WHEN NEW.raw LIKE '%REFUSE%' BEGIN SELECT RAISE(ABORT, 'outbox refused'); END",
    );
    try {
      const event = scanEvent({ raw: km(GTIN_A, "REFUSE") });
      await expect(writeScanRecords(db, event, codeRecord({ serial: "REFUSE" }))).rejects.toMatch(/outbox refused/);
      expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
      // The code can be written once the fault is gone.
      await db.run("DROP TRIGGER test_outbox_refuse");
      expect(await writeScanRecords(db, event, codeRecord({ serial: "REFUSE" }))).toEqual({ storedCode: true, alreadyPresent: false });
    } finally {
      await db.run("DROP TRIGGER IF EXISTS test_outbox_refuse");
    }
  });

  it("raises a failure that is not a duplicate and keeps nothing", async () => {
    const event = scanEvent({ shiftId: null as unknown as string });
    await expect(writeScanRecords(db, event, codeRecord())).rejects.toMatch(/NOT NULL constraint failed: scan_events_mirror\.shift_id/);
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });

  it("writes a scan without a code as journal and delivery rows only", async () => {
    const event = scanEvent({ raw: "garbage", verdict: "invalid" });
    expect(await writeScanRecords(db, event, null)).toEqual({ storedCode: false, alreadyPresent: false });
    const { codes, events, outbox } = await rows();
    expect([codes.length, events.length, outbox.length]).toEqual([0, 1, 1]);
    expect(outbox[0]).toMatchObject({ verdict: "invalid", raw: "garbage", code_hash: null });
  });
});

describe("offline grants installed", () => {
  it("refuses every plain scan while the installation row exists, and writes nothing", async () => {
    await installGrants(db);
    for (const [event, code] of [
      [scanEvent(), codeRecord()],
      [scanEvent({ verdict: "invalid", raw: "x" }), null],
    ] as const) {
      const refused = recordScanWithoutGrants(db, event, code);
      await expect(refused).rejects.toBeInstanceOf(OfflineGrantDeniedError);
      await expect(refused).rejects.toThrow("offline grant denied: grant_aware_owner_required");
    }
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });

  it("writes plainly without the row", async () => {
    expect(await recordScanWithoutGrants(db, scanEvent(), codeRecord())).toEqual({ storedCode: true, alreadyPresent: false });
  });

  it("refuses a duplicate the same way, after the code insert has failed", async () => {
    await writeScanRecords(db, scanEvent(), codeRecord());
    await installGrants(db);
    await expect(recordScanWithoutGrants(db, scanEvent(), codeRecord())).rejects.toThrow("grant_aware_owner_required");
    expect((await rows()).events).toHaveLength(1);
  });

  it("the grant path writes plainly without the row and refuses without an active generation", async () => {
    const generation = createCredentialGeneration("key-1");
    expect(await recordScanWithGrants(db, scanEvent(), codeRecord(), generation)).toEqual({ storedCode: true, alreadyPresent: false });
    await sealCredentialGeneration(generation);
    await expect(recordScanWithGrants(db, scanEvent(), null, generation)).rejects.toThrow("offline grant denied: stale_credential");
  });

  it("the grant path refuses an operator outside the roster and, with one, does not take the decision as a plain write", async () => {
    await installGrants(db);
    const generation = createCredentialGeneration("key-1");
    await expect(recordScanWithGrants(db, scanEvent(), codeRecord(), generation)).rejects.toThrow(
      "offline grant denied: operator_unauthorized",
    );
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, login, role, pin_hash, badge_hash, active) VALUES ('op-1', 'Anna', 'anna', 'operator', 'x', NULL, 1)",
    );
    // Strict grants and a shift without its execution scope: nothing can be decided, nothing is written.
    await expect(recordScanWithGrants(db, scanEvent(), codeRecord(), generation)).rejects.toThrow("offline grant active shift requires a fresh bundle");
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });
});

describe("processing scans", () => {
  it("answers the same code ok, then duplicate with the first scan's time; one code row", async () => {
    const p = await processor();
    const code = km(GTIN_A, "SER0001");
    const first = await p.processScan(code);
    expect(first).toMatchObject({ verdict: "ok", firstScannedAt: null, planReached: false });
    const second = await p.processScan(code);
    const key = markingCodeHash({ gtin14: GTIN_A, serial: "SER0001" });
    const firstTime = await readFirstScannedAt(db, key);
    expect(second).toMatchObject({ verdict: "duplicate", firstScannedAt: firstTime });
    const { codes, events, outbox } = await rows();
    expect(codes).toHaveLength(1);
    expect(events.map((e) => e.verdict)).toEqual(["ok", "duplicate"]);
    expect(outbox.map((o) => [o.verdict, o.code_hash])).toEqual([
      ["ok", key],
      ["duplicate", null],
    ]);
  });

  it("answers a code accepted in another shift as a duplicate here", async () => {
    const other = await processor({ shift: { shiftId: "shift-0", gtin14: GTIN_A, plannedQty: null } });
    await other.processScan(km(GTIN_A, "SER0042"));
    const here = await processor();
    expect(here.acceptedKeys.size).toBe(1);
    expect(await here.processScan(km(GTIN_A, "SER0042"))).toMatchObject({ verdict: "duplicate" });
    expect((await db.all("SELECT shift_id FROM codes_mirror")).map((r) => r.shift_id)).toEqual(["shift-0"]);
  });

  it("answers duplicate for a key missing from the set, and learns the key", async () => {
    await writeScanRecords(db, scanEvent({ scannedAt: "2026-02-01T10:00:00.000Z" }), codeRecord({
      codeHash: markingCodeHash({ gtin14: GTIN_A, serial: "SER0007" }),
      serial: "SER0007",
      scannedAt: "2026-02-01T10:00:00.000Z",
    }));
    const p = await processor({ acceptedKeys: new Set() });
    const answer = await p.processScan(km(GTIN_A, "SER0007"));
    expect(answer).toEqual({
      verdict: "duplicate",
      firstScannedAt: "2026-02-01T10:00:00.000Z",
      refusalReason: null,
      productLabel: false,
      planReached: false,
      entry: { raw: km(GTIN_A, "SER0007"), verdict: "duplicate", scannedAt: expect.any(String) },
    });
    // The answer's row is the journal's newest, as stored.
    const stored = await db.all<{ raw: string; verdict: string; scanned_at: string }>("SELECT raw, verdict, scanned_at FROM scan_events_mirror ORDER BY id DESC LIMIT 1");
    expect(stored).toEqual([{ raw: answer.entry!.raw, verdict: answer.entry!.verdict, scanned_at: answer.entry!.scannedAt }]);
    expect(p.acceptedKeys.has(markingCodeHash({ gtin14: GTIN_A, serial: "SER0007" }))).toBe(true);
    const last = (await rows()).outbox.at(-1)!;
    expect(last).toMatchObject({ verdict: "duplicate", code_hash: null, gtin14: null, serial: null, box_id: null });
  });

  it("accepts a code again after its undo, and remembers the box's last scan", async () => {
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('box-1', 'shift-1', '2026-03-01T07:00:00.000Z')");
    const box = testBox("box-1");
    const p = await processor({ box });
    const code = km(GTIN_A, "SER0100");
    expect((await p.processScan(code)).verdict).toBe("ok");
    expect(box.refreshes()).toBe(1);
    const last = box.remembered.at(-1)!;
    expect(last.boxId).toBe("box-1");

    await recordUndo(db, { ...last, shiftId: "shift-1", terminalId: "term-1", operatorId: "op-1" }, "2026-03-01T08:30:00.000Z");
    expect(await db.all("SELECT * FROM codes_mirror")).toEqual([]);
    // The screen's set still holds the key; the store decides.
    expect((await p.processScan(code)).verdict).toBe("ok");
    const events = (await rows()).events;
    expect(events.map((e) => e.verdict)).toEqual(["ok", "undone", "ok"]);
    expect(events[1]).toMatchObject({ raw: last.codeHash, scanned_at: "2026-03-01T08:30:00.000Z" });
  });

  it("an undo whose journal row fails still undoes, and logs", async () => {
    await writeScanRecords(db, scanEvent(), codeRecord({ boxId: "box-1" }));
    await db.run(
      "CREATE TRIGGER test_undo_refuse BEFORE INSERT ON scan_events_mirror WHEN NEW.verdict = 'undone' BEGIN SELECT RAISE(ABORT, 'journal refused'); END",
    );
    try {
      const logged: string[] = [];
      const last = { boxId: "box-1", codeHash: "a".repeat(64), scannedAt: "2026-03-01T08:00:00.000Z", shiftId: "shift-1", terminalId: null, operatorId: null };
      await recordUndo(db, last, "2026-03-01T08:10:00.000Z", (m) => logged.push(m));
      expect(logged).toEqual(["station: failed to append undo scan event"]);
      expect(await db.all("SELECT * FROM codes_mirror")).toEqual([]);
      expect((await rows()).events.map((e) => e.verdict)).toEqual(["ok"]);
    } finally {
      await db.run("DROP TRIGGER IF EXISTS test_undo_refuse");
    }
  });

  it("refuses an undo that names no scan time, and undoes nothing", async () => {
    await writeScanRecords(db, scanEvent(), codeRecord({ boxId: "box-1" }));
    const last = { boxId: "box-1", codeHash: "a".repeat(64), scannedAt: null as unknown as string, shiftId: "shift-1", terminalId: null, operatorId: null };
    await expect(recordUndo(db, last, "2026-03-01T08:10:00.000Z")).rejects.toMatch(/CHECK constraint failed/);
    expect(await db.all("SELECT * FROM codes_mirror")).toHaveLength(1);
  });

  it.each([
    ["a foreign GTIN", km(GTIN_B, "SER0001"), "wrong_gtin"],
    ["text that is no code", "hello", "invalid"],
    ["an empty line", "", "invalid"],
    ["control characters", `01${GTIN_A}21AB\u0001CD`, "invalid"],
    ["an SSCC", "00046012345678901237", "invalid"],
  ])("journals %s without a code", async (_, text, verdict) => {
    const p = await processor();
    expect((await p.processScan(text)).verdict).toBe(verdict);
    const { codes, events, outbox } = await rows();
    expect(codes).toEqual([]);
    expect(events.map((e) => e.verdict)).toEqual([verdict]);
    expect(outbox.map((o) => o.verdict)).toEqual([verdict]);
  });

  it.each([null, 42, { raw: "x" }, ["x"]])("refuses scanned text of the wrong type (%j) with a clear error and writes nothing", async (text) => {
    const p = await processor();
    await expect(p.processScan(text as unknown as string)).rejects.toThrow("scanned text must be a string");
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });

  it("journals a huge line as invalid, without a code", async () => {
    const p = await processor();
    const huge = km(GTIN_A, "S".repeat(2_000_000));
    expect((await p.processScan(huge)).verdict).toBe("invalid");
    const { codes, events } = await rows();
    expect(codes).toEqual([]);
    expect(events).toHaveLength(1);
    expect(String(events[0]!.raw).length).toBe(huge.length);
  });

  it("journals a lone surrogate as the replacement character: the store takes only well-formed text", async () => {
    const p = await processor();
    expect((await p.processScan(`01${GTIN_A}21AB\udc00CD\ud800`)).verdict).toBe("invalid");
    expect((await rows()).events.map((e) => e.raw)).toEqual([`01${GTIN_A}21AB\ufffdCD\ufffd`]);
  });

  it("marks the plan exactly at the planned count and not again after it", async () => {
    const p = await processor({ shift: { shiftId: "shift-1", gtin14: GTIN_A, plannedQty: 3 } });
    const marks: boolean[] = [];
    for (const serial of ["P1", "P2", "BAD", "P3", "P4"]) {
      const text = serial === "BAD" ? km(GTIN_B, serial) : km(GTIN_A, serial);
      marks.push((await p.processScan(text)).planReached);
    }
    expect(marks).toEqual([false, false, false, true, false]);
  });

  it("scans the shift as its mirror gives it: product GTIN and planned quantity", async () => {
    await db.run("DELETE FROM shift_mirror; DELETE FROM product_mirror");
    await db.run("INSERT INTO product_mirror (id, gtin14, name, status) VALUES ('prod-1', ?, 'Milk', 'active')", [GTIN_A]);
    await db.run(
      "INSERT INTO shift_mirror (id, status, mode, product_id, planned_qty) VALUES ('shift-1', 'active', 'aggregation', 'prod-1', 1), ('shift-x', 'active', 'aggregation', 'prod-none', NULL)",
    );
    const shift = scanShiftOf("shift-1", (await readShiftContext(db, "shift-1"))!);
    expect(shift).toEqual({ shiftId: "shift-1", gtin14: GTIN_A, plannedQty: 1 });
    expect(scanShiftOf("shift-x", (await readShiftContext(db, "shift-x"))!)).toBeNull();
    const p = await processor({ shift: shift! });
    expect(await p.processScan(km(GTIN_A, "M1"))).toMatchObject({ verdict: "ok", planReached: true });
    expect((await p.processScan(km(GTIN_B, "M2"))).verdict).toBe("wrong_gtin");
  });

  it("starts with the plan already announced when the screen says so", async () => {
    const p = await processor({ shift: { shiftId: "shift-1", gtin14: GTIN_A, plannedQty: 1 }, planAlreadyAnnounced: true });
    expect((await p.processScan(km(GTIN_A, "Q1"))).planReached).toBe(false);
  });

  it("answers a stored code although its plan count failed, and announces the plan at the next scan", async () => {
    let failures = 1;
    const p = await processor({
      shift: { shiftId: "shift-1", gtin14: GTIN_A, plannedQty: 1 },
      countProcessed: async () => {
        if (failures-- > 0) throw new Error("count failed");
        return 1;
      },
    });
    expect(await p.processScan(km(GTIN_A, "C1"))).toMatchObject({ verdict: "ok", planReached: false });
    expect((await rows()).codes).toHaveLength(1);
    expect((await p.processScan(km(GTIN_A, "C2"))).planReached).toBe(true);
  });

  it("refuses an accepted code of product-label work until label acceptance exists, and writes nothing", async () => {
    const dropped: number[] = [];
    const p = await processor({ productLabels: { isActive: () => true, accept: noProductLabelAcceptance }, dropQueuedScans: () => dropped.push(1) });
    await expect(p.processScan(km(GTIN_A, "PL1"))).rejects.toThrow(PRODUCT_LABEL_ACCEPTANCE_UNAVAILABLE);
    expect(dropped).toEqual([1]);
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
    // An incomplete code of label work is no code at all.
    expect((await p.processScan(km(GTIN_A, "PL2", ""))).verdict).toBe("invalid");
  });

  it("hands label work's codes to the acceptance, which owns their write", async () => {
    const p = await processor({
      productLabels: {
        isActive: () => true,
        accept: async (_event, code) =>
          code.serial === "BUSY"
            ? { kind: "busy" }
            : code.serial === "TAKEN"
              ? { kind: "duplicate", firstScannedAt: "2026-01-01T00:00:00.000Z", reason: "other_shift" }
              : { kind: "accepted" },
      },
    });
    expect(await p.processScan(km(GTIN_A, "L1"))).toMatchObject({ verdict: "ok", productLabel: true });
    expect(await p.processScan(km(GTIN_A, "TAKEN"))).toMatchObject({ verdict: "duplicate", refusalReason: "other_shift" });
    await expect(p.processScan(km(GTIN_A, "BUSY"))).rejects.toThrow("PRODUCT_LABEL_BUSY");
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });

  it("takes the grant path when the screen holds a generation, and never writes plainly under strict grants", async () => {
    await installGrants(db);
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, login, role, pin_hash, badge_hash, active) VALUES ('op-1', 'Anna', 'anna', 'operator', 'x', NULL, 1)",
    );
    const p = await processor({ generation: createCredentialGeneration("key-1") });
    await expect(p.processScan(km(GTIN_A, "G1"))).rejects.toThrow("offline grant active shift requires a fresh bundle");
    const plain = await processor();
    await expect(plain.processScan(km(GTIN_A, "G1"))).rejects.toThrow("offline grant denied: grant_aware_owner_required");
    expect(await rows()).toEqual({ codes: [], events: [], outbox: [] });
  });
});

describe("the offline-grant installation table", () => {
  it.each([
    ["a second row", "INSERT INTO offline_grant_install_state VALUES (2, 't', 'd', 'station', 1, 0, 'strict')", /CHECK constraint failed/],
    ["another mode", "INSERT INTO offline_grant_install_state VALUES (1, 't', 'd', 'station', 1, 0, 'open')", /CHECK constraint failed/],
    ["epoch 0", "INSERT INTO offline_grant_install_state VALUES (1, 't', 'd', 'station', 0, 0, 'observe')", /CHECK constraint failed/],
    ["a negative sequence", "INSERT INTO offline_grant_install_state VALUES (1, 't', 'd', 'station', 1, -1, 'observe')", /CHECK constraint failed/],
    ["no tenant", "INSERT INTO offline_grant_install_state VALUES (1, NULL, 'd', 'station', 1, 0, 'observe')", /NOT NULL constraint failed/],
  ])("refuses %s", async (_, sql, error) => {
    await expect(db.run(sql)).rejects.toMatch(error);
  });

  it("holds its single row once", async () => {
    await installGrants(db);
    await expect(installGrants(db)).rejects.toMatch(/UNIQUE constraint failed: offline_grant_install_state\.id/);
  });
});

describe("what the screen reads", () => {
  it("counts accepted, errors and duplicates of the shift only", async () => {
    const p = await processor();
    for (const text of [km(GTIN_A, "C1"), km(GTIN_A, "C2"), km(GTIN_A, "C1"), km(GTIN_B, "C3"), "junk", km(GTIN_A, "C2")]) {
      await p.processScan(text);
    }
    const other = await processor({ shift: { shiftId: "shift-2", gtin14: GTIN_A, plannedQty: null } });
    await other.processScan("junk");
    expect(await readJournalCounts(db, "shift-1")).toEqual({ accepted: 2, errors: 2, duplicates: 2 });
    expect(await readJournalCounts(db, "shift-2")).toEqual({ accepted: 0, errors: 1, duplicates: 0 });
    expect(await readJournalCounts(db, "none")).toEqual({ accepted: 0, errors: 0, duplicates: 0 });
  });

  it("lists the last six operations newest first, with suffix and identity", async () => {
    const p = await processor();
    const texts = ["junk", km(GTIN_A, "R1"), km(GTIN_A, "R2"), km(GTIN_A, "AB-12.x9"), km(GTIN_A, "R2"), km(GTIN_B, "ZZ99"), km(GTIN_A, "R5", "")];
    for (const text of texts) await p.processScan(text);
    const recent = await readRecentOperations(db, "shift-1");
    expect(recent.map((r) => [r.verdict, r.codeSuffix])).toEqual([
      ["ok", "…R5"],
      ["wrong_gtin", "…ZZ99"],
      ["duplicate", "…R2"],
      ["ok", "…12x9"],
      ["ok", "…R2"],
      ["ok", "…R1"],
    ]);
    expect(recent[3]!.identity!.text).toBe(`(01)${GTIN_A} (21)AB-12.x9 (91)EE10 (92)crypto+tail=`);
    expect(recent[0]!.identity!.text).toBe(`(01)${GTIN_A} (21)R5`);
    expect(recent.every((r) => r.scannedAt !== null)).toBe(true);

    const latest = await readLatestAcceptedOperation(db, "shift-1");
    expect(latest!.codeSuffix).toBe("…R5");
    expect(await readLatestAcceptedOperation(db, "shift-2")).toBeNull();

    const view = await readJournalAfterAnswer(db, "shift-1", true);
    expect(view.recent).toEqual(recent);
    expect(view.latestAccepted).toEqual(latest);
    expect("latestAccepted" in (await readJournalAfterAnswer(db, "shift-1", false))).toBe(false);
  });

  it("takes the newest six by id whatever the verdicts, their runs and the other shifts' rows", async () => {
    // Each case: the verdicts of the shift's rows in the order written,
    // another shift's row after every third; a row is known by its time.
    const at = (i: number) => `2026-03-01T08:00:${String(i).padStart(2, "0")}Z`;
    const cases = [
      ["ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "duplicate"],
      ["invalid", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"],
      ["wrong_gtin", "undone", "ok", "invalid", "duplicate", "ok", "zz-unknown", "ok", "duplicate", "ok", "ok", "aa-unknown"],
      ["duplicate", "ok"],
      [],
    ];
    for (const verdicts of cases) {
      await wipeJournal(db);
      for (const [i, verdict] of verdicts.entries()) {
        await db.run("INSERT INTO scan_events_mirror (shift_id, raw, verdict, scanned_at) VALUES ('shift-1', 'row', ?, ?)", [verdict, at(i)]);
        if (i % 3 === 0) await db.run("INSERT INTO scan_events_mirror (shift_id, raw, verdict, scanned_at) VALUES ('shift-2', 'other', 'ok', '2026-03-01T08:00:00Z')");
      }
      const expected = verdicts.map((verdict, i) => [at(i), verdict]).reverse().slice(0, 6);
      const recent = await readRecentOperations(db, "shift-1");
      expect(recent.map((r) => [r.scannedAt, r.verdict])).toEqual(expected);
    }
  });

  it("reads an undo row without suffix or identity and a broken stored time as none", async () => {
    await db.run(
      "INSERT INTO scan_events_mirror (shift_id, raw, verdict, scanned_at) VALUES ('shift-1', ?, 'undone', '2026-03-01T08:00:00Z'), ('shift-1', ?, 'ok', 'yesterday')",
      ["f".repeat(64), km(GTIN_A, "T1")],
    );
    const [broken, undone] = await readRecentOperations(db, "shift-1");
    expect(broken).toMatchObject({ verdict: "ok", scannedAt: null, codeSuffix: "…T1" });
    expect(undone).toEqual({ verdict: "undone", scannedAt: "2026-03-01T08:00:00Z", codeSuffix: null, identity: null });
  });

  it("loads every accepted key of the station, and an empty set when the load fails", async () => {
    await writeScanRecords(db, scanEvent(), codeRecord({ codeHash: "1".repeat(64) }));
    await writeScanRecords(db, scanEvent({ shiftId: "shift-9" }), codeRecord({ codeHash: "2".repeat(64), shiftId: "shift-9" }));
    expect(await readAcceptedCodeKeys(db)).toEqual(new Set(["1".repeat(64), "2".repeat(64)]));
    expect(await readFirstScannedAt(db, "3".repeat(64))).toBeNull();
    const logged: string[] = [];
    const failing = { all: async () => Promise.reject("station database unavailable") };
    expect(await loadAcceptedCodeKeys(failing, (m) => logged.push(m))).toEqual(new Set());
    expect(logged).toEqual(["station: failed to load accepted code keys"]);
  });
});
