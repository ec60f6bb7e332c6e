import { describe, expect, it } from "vitest";
import { parseProductLabelEvent, parseProductLabelReceipt, RECEIPT_RESULTS_INVALID, REPRINT_REASON_REQUIRED, type ProductLabelAttemptEvent, type ProductLabelProjection } from "./contract";
import { foldProductLabelEvent, foldProductLabelEvents, TRANSITION_INVALID } from "./fold";

const D = (c: string) => c.repeat(64);
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const JOB = uuid(1);
const A1 = uuid(11);
const A2 = uuid(12);

let seq = 0;
function ev(kind: string, extra: Record<string, unknown> = {}, attemptId = A1): ProductLabelAttemptEvent {
  seq += 1;
  return parseProductLabelEvent({
    eventId: uuid(100 + seq),
    jobId: JOB,
    attemptId,
    sequence: seq,
    shiftId: uuid(2),
    codeHash: D("a"),
    acceptedAt: "2026-12-16T10:00:00.000Z",
    policyRevision: uuid(3),
    templateDigest: D("b"),
    payloadDigest: D("c"),
    operatorId: uuid(4),
    occurredAt: "2026-12-16T10:00:01.000Z",
    kind,
    ...extra,
  });
}
const prepared = (attemptNo = 1, attemptId = A1, reason: string | null = null) =>
  ev("prepared", { attemptNo, reason, language: "zpl", dpi: 203, bytesDigest: D("d") }, attemptId);
const verified = (digest = D("c"), attemptId = A1) => ev("verified", { scannedPayloadDigest: digest }, attemptId);

type Step = (attempt: string) => ProductLabelAttemptEvent;
const steps: Record<string, Step> = {
  sending: (a) => ev("sending", {}, a),
  sent: (a) => ev("sent", {}, a),
  failed_before_send: (a) => ev("failed_before_send", { errorCode: "printer_changed" }, a),
  delivery_unknown: (a) => ev("delivery_unknown", { errorCode: "interrupted" }, a),
  verification_skipped: (a) => ev("verification_skipped", {}, a),
  verified: (a) => verified(D("c"), a),
  verification_rejected: (a) => ev("verification_rejected", { reason: "mismatch" }, a),
  reprint: () => prepared(2, A2, "damaged"),
};

/** Folds the named events after the first `prepared`, with fresh sequences. */
function run(verification: "none" | "required", names: string[]): ProductLabelProjection {
  seq = 0;
  let p = foldProductLabelEvent(null, prepared(), verification);
  let attempt = A1;
  for (const name of names) {
    const step = steps[name]!;
    const event = step(attempt);
    p = foldProductLabelEvent(p, event, verification);
    attempt = p.attemptId;
  }
  return p;
}

describe("the label job's fold", () => {
  it("starts a job from its first prepared event", () => {
    expect(run("required", [])).toMatchObject({ attemptNo: 1, attemptState: "prepared", status: "prepared", verificationOutcome: "pending", latestSequence: 1, bytesDigest: D("d") });
    expect(run("none", []).verificationOutcome).toBe("not_required");
  });

  it.each([
    ["none", ["sending"], "sending", "sending", "not_required"],
    ["none", ["failed_before_send"], "failed_before_send", "attention", "not_required"],
    ["none", ["sending", "sent"], "sent", "completed", "not_required"],
    ["required", ["sending", "sent"], "sent", "awaiting_verification", "pending"],
    ["none", ["sending", "delivery_unknown"], "delivery_unknown", "attention", "not_required"],
    ["required", ["sending", "sent", "verified"], "sent", "completed", "verified"],
    ["required", ["sending", "sent", "verification_skipped"], "sent", "completed", "skipped"],
    ["required", ["sending", "sent", "verification_rejected"], "sent", "awaiting_verification", "pending"],
    ["none", ["sending", "delivery_unknown", "verification_rejected"], "delivery_unknown", "attention", "not_required"],
    ["none", ["sending", "delivery_unknown", "verified"], "delivery_unknown", "completed", "verified"],
    ["required", ["failed_before_send", "reprint"], "prepared", "prepared", "pending"],
    ["required", ["sending", "delivery_unknown", "reprint"], "prepared", "prepared", "pending"],
    ["required", ["sending", "sent", "reprint"], "prepared", "prepared", "pending"],
    ["required", ["sending", "sent", "verified", "reprint"], "prepared", "prepared", "pending"],
    ["required", ["sending", "sent", "verification_skipped", "reprint"], "prepared", "prepared", "pending"],
    ["none", ["sending", "sent", "reprint", "sending", "sent"], "sent", "completed", "not_required"],
  ] as const)("under %s, %j ends %s / %s, outcome %s", (v, names, state, status, outcome) => {
    const p = run(v, [...names]);
    expect({ state: p.attemptState, status: p.status, outcome: p.verificationOutcome }).toEqual({ state, status, outcome });
    expect(p.latestSequence).toBe(names.length + 1);
  });

  it("a reprint takes the next attempt and keeps the job", () => {
    const p = run("required", ["sending", "sent", "verified", "reprint"]);
    expect(p).toMatchObject({ jobId: JOB, attemptId: A2, attemptNo: 2, bytesDigest: D("d") });
  });

  it.each([
    ["a second prepared while prepared", "required", [], "reprint"],
    ["a reprint while sending", "required", ["sending"], "reprint"],
    ["sent while prepared", "none", [], "sent"],
    ["sending twice", "none", ["sending"], "sending"],
    ["a skip without required verification", "none", ["sending", "sent"], "verification_skipped"],
    ["a verification of a sent label without required verification", "none", ["sending", "sent"], "verified"],
    ["a verification after a skip", "required", ["sending", "sent", "verification_skipped"], "verified"],
    ["a rejection after a verification", "required", ["sending", "sent", "verified"], "verification_rejected"],
    ["failed_before_send while sending", "none", ["sending"], "failed_before_send"],
  ] as const)("refuses %s", (_what, v, names, next) => {
    const p = run(v, [...names]);
    const step = steps[next]!;
    expect(() => foldProductLabelEvent(p, step(p.attemptId), v)).toThrow(TRANSITION_INVALID);
  });

  it("refuses a verified event with another scanned digest", () => {
    const p = run("required", ["sending", "sent"]);
    expect(() => foldProductLabelEvent(p, verified(D("e")), "required")).toThrow(TRANSITION_INVALID);
  });

  it("refuses events that do not belong to the attempt or job", () => {
    const p = run("required", ["sending"]);
    seq = 2;
    const sent = ev("sent");
    expect(() => foldProductLabelEvent(p, { ...sent, attemptId: A2 }, "required")).toThrow(TRANSITION_INVALID);
    expect(() => foldProductLabelEvent(p, { ...sent, sequence: 4 }, "required")).toThrow(TRANSITION_INVALID);
    expect(() => foldProductLabelEvent(p, { ...sent, payloadDigest: D("f") }, "required")).toThrow(TRANSITION_INVALID);
    expect(() => foldProductLabelEvent(p, sent, "none")).toThrow(TRANSITION_INVALID);
    expect(foldProductLabelEvent(p, sent, "required").status).toBe("awaiting_verification");
  });

  it.each([
    ["a first event that is not prepared", () => ev("sending")],
    ["a first attempt numbered 2", () => prepared(2, A1, "lost")],
  ])("refuses %s as the first event", (_what, make) => {
    seq = 0;
    expect(() => foldProductLabelEvents([make()], "none")).toThrow(TRANSITION_INVALID);
  });

  it("refuses a reprint with other bytes or the same attempt", () => {
    const p = run("none", ["failed_before_send"]);
    seq = 2;
    const again = prepared(2, A2, "not_printed");
    expect(() => foldProductLabelEvent(p, { ...again, bytesDigest: D("e") } as ProductLabelAttemptEvent, "none")).toThrow(TRANSITION_INVALID);
    expect(() => foldProductLabelEvent(p, { ...again, attemptId: A1 }, "none")).toThrow(TRANSITION_INVALID);
    expect(foldProductLabelEvent(p, again, "none").attemptNo).toBe(2);
  });
});

describe("the label records", () => {
  it.each([
    ["a first attempt with a reason", { attemptNo: 1, reason: "lost" }, REPRINT_REASON_REQUIRED],
    ["a reprint without a reason", { attemptNo: 2, reason: null }, REPRINT_REASON_REQUIRED],
    ["an attempt number of 0", { attemptNo: 0, reason: null }, "attemptNo"],
    ["an unknown key", { attemptNo: 1, reason: null, extra: 1 }, "Unrecognized key"],
    ["a digest in upper case", { attemptNo: 1, reason: null, bytesDigest: D("A") }, "bytesDigest"],
  ])("refuses a prepared event with %s", (_what, extra, message) => {
    seq = 0;
    expect(() => ev("prepared", { language: "zpl", dpi: 203, bytesDigest: D("d"), ...extra })).toThrow(message);
  });

  it("refuses an unknown kind and a wrong error code", () => {
    expect(() => ev("printed")).toThrow("kind");
    expect(() => ev("delivery_unknown", { errorCode: "printer_changed" })).toThrow("errorCode");
  });

  const receipt = (accepted: string[], quarantined: string[]) => ({
    protocol: "validation-dm-duplicate-v1",
    acceptedEventIds: accepted,
    quarantined: quarantined.map((eventId) => ({ eventId, code: "sequence_gap" })),
  });
  it.each([
    ["an event accepted and quarantined", receipt([uuid(1)], [uuid(1)])],
    ["an event accepted twice", receipt([uuid(1), uuid(1)], [])],
    ["one event named twice, in two cases", receipt([uuid(1)], [uuid(1).toUpperCase()])],
    ["more than 100 results together", receipt(Array.from({ length: 60 }, (_, i) => uuid(i)), Array.from({ length: 41 }, (_, i) => uuid(100 + i)))],
  ])("refuses a receipt with %s", (_what, value) => {
    expect(() => parseProductLabelReceipt(value)).toThrow(RECEIPT_RESULTS_INVALID);
  });

  it("reads a receipt of 100 distinct results; refuses another protocol or code", () => {
    const ok = receipt(Array.from({ length: 50 }, (_, i) => uuid(i)), Array.from({ length: 50 }, (_, i) => uuid(100 + i)));
    expect(parseProductLabelReceipt(ok).quarantined).toHaveLength(50);
    expect(() => parseProductLabelReceipt({ ...ok, protocol: "v2" })).toThrow("protocol");
    expect(() => parseProductLabelReceipt({ ...receipt([], []), quarantined: [{ eventId: uuid(1), code: "late" }] })).toThrow("code");
  });
});
