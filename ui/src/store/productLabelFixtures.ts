// Product-label store fixtures for database tests: a printing shift, a code
// accepted with its label job through the accept command, and events
// appended through event commands, each folded by the contract first.
import { canonicalJsonDigest, GS, markingCodeHash, markingPayloadDigest, parseMarkingCode } from "../devices/codes";
import { foldProductLabelEvent, type ProductLabelAttemptEvent, type ProductLabelProjection } from "../devices/productLabels";
import type { StationDb } from "./station-db";

export const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
export const SHIFT = uuid(2);
export const EARLIER = uuid(3);
export const OWNER = "a".repeat(64);
export const TEMPLATE = uuid(9);
const spec = { widthMm: 40, heightMm: 25, dpi: 203, language: "zpl", elements: [{ kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 }] };
export const snapshot = { id: TEMPLATE, name: "Duplicate", spec, digest: canonicalJsonDigest({ id: TEMPLATE, name: "Duplicate", spec }) };
export const policyOf = (change: Record<string, unknown> = {}) => ({
  mode: "duplicate_dm",
  verification: "none",
  templateId: TEMPLATE,
  snapshot,
  policyRevision: uuid(4),
  ...change,
});
export const labelContext = { productName: "Сок", productPrintName: null, gtin14: "04601234000017", egaisCode: null, shelfLifeDays: 30, counterpartyName: null, productionDate: "2026-12-16", shiftNumber: "7" };


export async function labelShift(db: StationDb, id: string, status: string, policy: Record<string, unknown> | null = policyOf(), plannedQty: number | null = null) {
  const context = policy === null ? null : JSON.stringify({ policy, labelContext });
  await db.run(
    "INSERT INTO shift_mirror (id, status, mode, product_id, planned_qty, validation_print_context) VALUES (?, ?, 'validation', 'p-1', ?, ?)",
    [id, status, plannedQty, context],
  );
}

export interface Job {
  readonly jobId: string;
  readonly owner: string;
  projection: ProductLabelProjection;
  sequence: number;
}

let counter = 0;
export const ACCEPTED_AT = "2026-12-16T10:00:00.000Z";

/** Accepts a code in a shift through the accept command; answers the job. */
export async function acceptCode(db: StationDb, serial: string, options: { shiftId?: string; owner?: string; policy?: Record<string, unknown>; at?: string } = {}): Promise<Job> {
  const { shiftId = SHIFT, owner = OWNER, policy = policyOf(), at = ACCEPTED_AT } = options;
  counter += 1;
  const raw = `010460123400001721${serial}${GS}93Zx9q`;
  const code = parseMarkingCode(raw);
  const jobId = uuid(1000 + counter);
  const verification = policy.verification as "none" | "required";
  const preparedEvent = {
    eventId: uuid(2000 + counter * 10),
    jobId,
    attemptId: uuid(3000 + counter * 10),
    sequence: 1,
    shiftId,
    codeHash: markingCodeHash(code),
    acceptedAt: at,
    policyRevision: policy.policyRevision as string,
    templateDigest: snapshot.digest,
    payloadDigest: markingPayloadDigest(raw),
    operatorId: uuid(5),
    occurredAt: at,
    kind: "prepared" as const,
    attemptNo: 1,
    reason: null,
    language: "zpl" as const,
    dpi: 203 as const,
    bytesDigest: "d".repeat(64),
  };
  const projection = foldProductLabelEvent(null, preparedEvent, verification);
  const acceptance = { jobId, shiftId, operatorId: uuid(5), raw, canonicalRaw: code.raw, codeHash: markingCodeHash(code), policy, preparedEvent };
  await db.run(
    `INSERT INTO product_label_accept_commands (credential_ownership, job_id, shift_id, terminal_id, operator_id, raw, code_hash,
      gtin14, serial, accepted_at, acceptance_json, command_digest, projection_json)
     VALUES (?, ?, ?, 'T1', ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [owner, jobId, shiftId, uuid(5), code.raw, markingCodeHash(code), code.gtin14, code.serial, at, JSON.stringify(acceptance), canonicalJsonDigest(acceptance), JSON.stringify(projection)],
  );
  return { jobId, owner, projection, sequence: 1 };
}

/** Appends one event to a job through an event command, folded first. */
export async function appendEvent(db: StationDb, job: Job, kind: string, extra: Record<string, unknown> = {}, expected = job.projection.latestSequence): Promise<void> {
  counter += 1;
  const p = job.projection;
  const attemptId = kind === "prepared" ? uuid(3000 + counter * 10) : p.attemptId;
  const event = {
    eventId: uuid(2000 + counter * 10),
    jobId: p.jobId,
    attemptId,
    sequence: p.latestSequence + 1,
    shiftId: p.shiftId,
    codeHash: p.codeHash,
    acceptedAt: p.acceptedAt,
    policyRevision: p.policyRevision,
    templateDigest: p.templateDigest,
    payloadDigest: p.payloadDigest,
    operatorId: uuid(5),
    occurredAt: "2026-12-16T10:00:05.000Z",
    kind,
    ...(kind === "prepared" ? { attemptNo: p.attemptNo + 1, reason: "damaged", language: p.language, dpi: p.dpi, bytesDigest: p.bytesDigest } : {}),
    ...extra,
  } as ProductLabelAttemptEvent;
  const next = foldProductLabelEvent(p, event, p.verification);
  await db.run(
    `INSERT INTO product_label_event_commands (credential_ownership, event_id, job_id, command_token, event_digest,
      expected_sequence, expected_attempt_id, event_json, projection_json)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [job.owner, event.eventId, p.jobId, uuid(9000 + counter), canonicalJsonDigest(event), expected, p.attemptId, JSON.stringify(event), JSON.stringify(next)],
  );
  job.projection = next;
}

export const completeJob = async (db: StationDb, job: Job) => {
  await appendEvent(db, job, "sending");
  await appendEvent(db, job, "sent");
};

