// Every change of a label job is one event appended through an event
// command: the event is folded onto the job's projection first, and the
// command's trigger stores it only while the job still stands where the
// caller read it (its expected sequence and attempt), so of two writers one
// applies and the other learns it was stale.
import { canonicalJsonDigest } from "../codes/canonical-json";
import { DomainError } from "../codes/domain-error";
import { ownedCredentialHashesSql } from "../../store/ownedCredentials";
import { parseProductLabelEvent, type ProductLabelAttemptEvent, type ProductLabelProjection } from "./contract";
import { foldProductLabelEvent } from "./fold";
import { OWNED, requireProductLabelJob, storageInvalid, type ProductLabelDb } from "./jobs";

export type AppendOutcome = "applied" | "replayed" | "stale";

export const EVENT_ID_CONFLICT = "Product label event ID already contains different data";
export const OWNERSHIP_CONFLICT = "The accepted code is no longer available for printing on this station";
export const LABEL_BUSY = "Finish the current product label before reprinting another unit";

const idConflict = () => new DomainError("PRODUCT_LABEL_EVENT_ID_CONFLICT", EVENT_ID_CONFLICT);

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

async function storedEventDigest(db: ProductLabelDb, ownership: string, eventId: string): Promise<string | null> {
  const rows = await db.all<{ event_json: string }>(`SELECT event_json FROM product_label_events WHERE event_id = ? AND ${OWNED} LIMIT 1`, [
    eventId,
    ownership,
  ]);
  if (rows.length === 0) return null;
  try {
    return canonicalJsonDigest(JSON.parse(rows[0]!.event_json));
  } catch {
    throw storageInvalid();
  }
}

// Only while the caller's ownership belongs to its set; a skipped
// verification only while the shift runs, is not being closed and the job
// is not in conflict.
const INSERT_COMMAND = `INSERT INTO product_label_event_commands
  (credential_ownership, event_id, job_id, command_token, event_digest, expected_sequence, expected_attempt_id, event_json, projection_json, recovery)
SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
WHERE ? IN (${ownedCredentialHashesSql})
  AND (? <> 'verification_skipped' OR (
    EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = ? AND s.status = 'active')
    AND NOT EXISTS (SELECT 1 FROM shift_close_outbox o WHERE o.shift_id = ?)
    AND EXISTS (SELECT 1 FROM product_label_jobs j WHERE j.credential_ownership = ? AND j.job_id = ? AND j.ownership_conflict = 0)
  ))
ON CONFLICT (credential_ownership, event_id) DO NOTHING`;

/** Where a job stands as its caller last learnt it: from a read, or from the answer of its last step. */
export interface JobPosition {
  /** The ownership the job was accepted under. */
  ownership: string;
  projection: ProductLabelProjection;
}

function commandValues(owner: string, ownership: string, event: ProductLabelAttemptEvent, digest: string, p: ProductLabelProjection, token: string, recovery: boolean) {
  const next = foldProductLabelEvent(p, event, p.verification);
  return [
    owner,
    event.eventId,
    event.jobId,
    token,
    digest,
    p.latestSequence,
    p.attemptId,
    JSON.stringify(event),
    JSON.stringify(next),
    recovery ? 1 : 0,
    owner,
    ownership,
    event.kind,
    p.shiftId,
    p.shiftId,
    owner,
    event.jobId,
  ];
}

function refusalOf(error: unknown): AppendOutcome {
  const text = messageOf(error);
  if (text.includes("PRODUCT_LABEL_STALE")) return "stale";
  if (text.includes("PRODUCT_LABEL_OWNERSHIP_CONFLICT")) throw new DomainError("PRODUCT_LABEL_OWNERSHIP_CONFLICT", OWNERSHIP_CONFLICT);
  if (text.includes("PRODUCT_LABEL_BUSY")) throw new DomainError("PRODUCT_LABEL_BUSY", LABEL_BUSY);
  throw error;
}

// The command of a fresh event id at a known position (its values are the
// plain command's, the id and the caller's ownership after the ten
// selected): only while no event of the id is stored for the caller's set.
// The trigger still refuses a job that has moved from the position.
const INSERT_FRESH_COMMAND = INSERT_COMMAND.replace(
  "WHERE ? IN",
  `WHERE NOT EXISTS (SELECT 1 FROM product_label_events WHERE event_id = ? AND ${OWNED})
  AND ? IN`,
);

const INSERT_FRESH_RETURNING = `${INSERT_FRESH_COMMAND}\nRETURNING command_token, event_digest`;

const READ_COMMAND = "SELECT command_token, event_digest FROM product_label_event_commands WHERE credential_ownership = ? AND event_id = ?";

/**
 * Appends one event to its job: `applied` when this call stored it,
 * `replayed` when the same event was stored before, `stale` when the job
 * has moved on. A different event under a stored id, a job the caller's
 * set does not hold, and the store's own refusals throw.
 *
 * With `known`, the job is taken where the caller last saw it instead of
 * being read again: the command goes out at once and is read back, and
 * only when it did not land (an id stored before, a position the caller
 * could not fold onto) is the job read and the append made the long way,
 * with the same answers.
 */
export async function appendProductLabelEvent(
  db: ProductLabelDb,
  ownership: string,
  value: ProductLabelAttemptEvent,
  recovery = false,
  known?: JobPosition,
): Promise<AppendOutcome> {
  const event = parseProductLabelEvent(value);
  const digest = canonicalJsonDigest(event);
  if (known && event.jobId === known.projection.jobId && event.sequence === known.projection.latestSequence + 1) {
    const landed = await appendAtPosition(db, ownership, event, digest, recovery, known);
    if (landed !== null) return landed;
  }
  const earlier = await storedEventDigest(db, ownership, event.eventId);
  if (earlier !== null) {
    if (earlier === digest) return "replayed";
    throw idConflict();
  }
  const job = await requireProductLabelJob(db, ownership, event.jobId);
  const owner = job.ownership;
  const p = job.projection;
  if (event.sequence !== p.latestSequence + 1) return "stale";
  const token = crypto.randomUUID();
  try {
    await db.run(INSERT_COMMAND, commandValues(owner, ownership, event, digest, p, token, recovery));
  } catch (error) {
    return refusalOf(error);
  }
  const rows = await db.all<{ command_token: string; event_digest: string }>(READ_COMMAND, [owner, event.eventId]);
  const stored = rows[0];
  if (!stored) {
    if (event.kind === "verification_skipped") return "stale";
    throw storageInvalid();
  }
  if (stored.event_digest !== digest) throw idConflict();
  return stored.command_token === token ? "applied" : "replayed";
}

// `applied` or a refusal when the command landed or was refused at the
// known position; null when it did not land and the long way must tell.
async function appendAtPosition(
  db: ProductLabelDb,
  ownership: string,
  event: ProductLabelAttemptEvent,
  digest: string,
  recovery: boolean,
  known: JobPosition,
): Promise<AppendOutcome | null> {
  const token = crypto.randomUUID();
  let values;
  try {
    values = commandValues(known.ownership, ownership, event, digest, known.projection, token, recovery);
  } catch (error) {
    if (error instanceof DomainError) return null;
    throw error;
  }
  // The insert answers the row it stored, if any: a row kept from before
  // (another token) or a guard that held it back answers none.
  let stored: { command_token: string; event_digest: string } | undefined;
  try {
    stored = (await db.all<{ command_token: string; event_digest: string }>(INSERT_FRESH_RETURNING, [...values.slice(0, 10), event.eventId, ownership, ...values.slice(10)]))[0];
  } catch (error) {
    return refusalOf(error);
  }
  return stored?.command_token === token && stored.event_digest === digest ? "applied" : null;
}

/** What every event of a job names besides its kind. */
export interface EventOrigin {
  eventId: string;
  operatorId: string;
  occurredAt: string;
}

type CommonKey =
  | "eventId"
  | "jobId"
  | "attemptId"
  | "sequence"
  | "shiftId"
  | "codeHash"
  | "acceptedAt"
  | "policyRevision"
  | "templateDigest"
  | "payloadDigest"
  | "operatorId"
  | "occurredAt"
  | "kind";
type KindFields<K extends ProductLabelAttemptEvent["kind"]> = Omit<Extract<ProductLabelAttemptEvent, { kind: K }>, CommonKey>;

/** The next event of the job's current attempt. */
export function nextEvent<K extends ProductLabelAttemptEvent["kind"]>(
  p: ProductLabelProjection,
  origin: EventOrigin,
  kind: K,
  fields: KindFields<K>,
  attemptId: string = p.attemptId,
): ProductLabelAttemptEvent {
  return {
    eventId: origin.eventId,
    jobId: p.jobId,
    attemptId,
    sequence: p.latestSequence + 1,
    shiftId: p.shiftId,
    codeHash: p.codeHash,
    acceptedAt: p.acceptedAt,
    policyRevision: p.policyRevision,
    templateDigest: p.templateDigest,
    payloadDigest: p.payloadDigest,
    operatorId: origin.operatorId,
    occurredAt: origin.occurredAt,
    kind,
    ...fields,
  } as ProductLabelAttemptEvent;
}
