// The pure parts of a sync batch: its identifier, the time cut between
// scans and box exceptions, and the checks of the server's answers.
import { describe, expect, it } from "vitest";
import { checkShiftClosureAnswer, checkSyncBatchAnswer, SHIFT_CLOSURE_ANSWER_SHAPE_ERROR, SYNC_ANSWER_SHAPE_ERROR } from "./answer";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { ceilingsOf, cutByTime, labelBatchId, syncBatchId, type SyncRecords } from "./batch";

const scan = (row: number, scannedAt: string) => ({
  row,
  record: { shiftId: "s", terminalId: null, raw: `r${row}`, verdict: "ok", scannedAt, code: null, boxId: null, operatorId: null },
});
const exception = (row: number, occurredAt: string) => ({
  row,
  record: { kind: "clear", boxId: "b", codeHash: null, targetScannedAt: null, shiftId: "s", terminalId: null, operatorId: null, reason: null, occurredAt },
});
const box = (row: number, verified: boolean, skipped: boolean, checkedRevision = 0) => ({
  row,
  checkedRevision,
  record: {
    boxId: `b${row}`,
    shiftId: "s",
    terminalId: null,
    sscc: null,
    closedAt: "t",
    operatorId: null,
    printVerifiedAt: verified ? "t" : null,
    printSkippedAt: skipped ? "t" : null,
    devicePalletId: null,
  },
});
const records = (parts: Partial<SyncRecords>): SyncRecords => ({ scans: [], boxes: [], exceptions: [], pallets: [], palletExceptions: [], ...parts });
const T = (s: number) => new Date(Date.UTC(2026, 2, 1, 8, 0, s)).toISOString();

describe("syncBatchId", () => {
  it.each<[string, SyncRecords, string]>([
    ["scans only", records({ scans: [scan(4, T(0)), scan(7, T(1))] }), "m:i:7"],
    ["boxes with their print states", records({ boxes: [box(2, true, false), box(5, false, true), box(9, false, false)] }), "m:i:box:9:vsu"],
    ["boxes checked before", records({ boxes: [box(2, false, false, 3), box(5, true, true)] }), "m:i:box:5:uv:3,0"],
    ["exceptions", records({ exceptions: [exception(11, T(0))] }), "m:i:exception:11"],
  ])("of %s", (_name, r, id) => {
    expect(syncBatchId("m", "i", r, ceilingsOf(r))).toBe(id);
  });

  it("of more than 200 characters becomes sync: and 64 hexadecimal digits; 200 stay as they are", () => {
    const r = records({ scans: [scan(1, T(0))] });
    const machine200 = "m".repeat(200 - ":i:1".length);
    expect(syncBatchId(machine200, "i", r, ceilingsOf(r))).toBe(`${machine200}:i:1`);
    const long = syncBatchId(machine200 + "m", "i", r, ceilingsOf(r));
    expect(long).toMatch(/^sync:[0-9a-f]{64}$/);
    expect(syncBatchId(machine200 + "m", "i", r, ceilingsOf(r))).toBe(long);
  });
});

describe("labelBatchId", () => {
  it("is the digest of the machine, install, scan ceiling, box and exception suffixes and the events, as product-label:", () => {
    const r = records({ scans: [scan(4, T(0))], boxes: [box(2, true, false)], exceptions: [exception(11, T(0))] });
    const event = { eventId: "e-1", kind: "sent" };
    const id = labelBatchId("m", "i", r, ceilingsOf(r), [event]);
    const expected = canonicalJsonDigest({ machineId: "m", instId: "i", maxId: 4, boxSuffix: ":box:2:v", exceptionSuffix: ":exception:11", labels: canonicalJsonDigest([event]) });
    expect(id).toBe(`product-label:${expected}`);
    const none = records({});
    expect(labelBatchId("m", "i", none, ceilingsOf(none), [event])).toBe(
      `product-label:${canonicalJsonDigest({ machineId: "m", instId: "i", maxId: null, boxSuffix: "", exceptionSuffix: "", labels: canonicalJsonDigest([event]) })}`,
    );
    expect(labelBatchId("m", "i", r, ceilingsOf(r), [{ ...event, kind: "sending" }])).not.toBe(id);
  });
});

describe("cutByTime", () => {
  it("keeps the older kind's leading run and holds the other back", () => {
    const scans = [scan(1, T(0)), scan(2, T(5)), scan(3, T(20))];
    const exceptions = [exception(1, T(10)), exception(2, T(30))];
    expect(cutByTime(records({ scans, exceptions }))).toMatchObject({ scans: scans.slice(0, 2), exceptions: [] });
    const late = [scan(1, T(15)), scan(2, T(16))];
    expect(cutByTime(records({ scans: late, exceptions }))).toMatchObject({ scans: [], exceptions: exceptions.slice(0, 1) });
  });

  it("a scan time that does not parse drops the exceptions; an exception time that does not parse drops the scans", () => {
    expect(cutByTime(records({ scans: [scan(1, "garbage")], exceptions: [exception(1, T(0))] }))).toMatchObject({ exceptions: [] });
    expect(cutByTime(records({ scans: [scan(1, T(0))], exceptions: [exception(1, "garbage")] }))).toMatchObject({ scans: [] });
  });
});

describe("checkSyncBatchAnswer", () => {
  const deep = JSON.parse(`${"[".repeat(5000)}1${"]".repeat(5000)}`);
  it.each<[string, unknown]>([
    ["nothing", undefined],
    ["null", null],
    ["a list", [{ applied: 1, alreadyApplied: false }]],
    ["a text", "applied"],
    ["no alreadyApplied", { applied: 1 }],
    ["alreadyApplied as a text", { applied: 1, alreadyApplied: "false" }],
    ["applied as a text", { applied: "1", alreadyApplied: false }],
    ["deep nesting in place of applied", { applied: deep, alreadyApplied: false }],
  ])("refuses %s", (_name, answer) => {
    expect(() => checkSyncBatchAnswer(answer)).toThrow(SYNC_ANSWER_SHAPE_ERROR);
  });

  it("ignores optional parts that are not lists or objects, and keeps each well-formed entry", () => {
    const answer = checkSyncBatchAnswer({
      applied: 2,
      alreadyApplied: false,
      conflicts: { codeHash: "x" },
      denied: deep,
      ssccBlock: [1],
      unknown: deep,
    });
    expect(answer).toEqual({ applied: 2, alreadyApplied: false, conflicts: [], ssccBlock: null, denied: [] });
    const many = Array.from({ length: 100_000 }, (_, i) => (i % 2 ? { codeHash: `c${i}`, winningTerminalId: "t", winningScannedAt: T(1) } : "x"));
    expect(checkSyncBatchAnswer({ applied: 0, alreadyApplied: true, conflicts: many }).conflicts).toHaveLength(50_000);
  });
});

describe("checkShiftClosureAnswer", () => {
  it.each([["accepted"], ["already_resolved"]])("takes %s", (outcome) => {
    expect(checkShiftClosureAnswer({ outcome, extra: 1 })).toEqual({ outcome, conflictCode: null });
  });
  it("takes a conflict with or without its code", () => {
    expect(checkShiftClosureAnswer({ outcome: "conflict", conflictCode: "other" })).toEqual({ outcome: "conflict", conflictCode: "other" });
    expect(checkShiftClosureAnswer({ outcome: "conflict", conflictCode: 5 })).toEqual({ outcome: "conflict", conflictCode: null });
  });
  it.each<[string, unknown]>([
    ["null", null],
    ["an unknown outcome", { outcome: "done" }],
    ["a list", ["accepted"]],
  ])("refuses %s", (_name, answer) => {
    expect(() => checkShiftClosureAnswer(answer)).toThrow(SHIFT_CLOSURE_ANSWER_SHAPE_ERROR);
  });
});
