// Reading label jobs back from the store. A job is only ever used as a
// whole that still agrees with itself: its acceptance, its event log, the
// projection folded from that log and the attempts rebuilt from it must
// all match what is stored, or the job reads as storage damage.
import { canonicalJson, canonicalJsonDigest } from "../codes/canonical-json";
import { DomainError } from "../codes/domain-error";
import { TimestampSchema } from "../codes/server-values";
import type { PrinterProfile } from "../hardware/printTarget";
import { productLabelDestination, readPrinterDestination } from "../printers/destinations";
import { ownedCredentialHashesSql } from "../../store/ownedCredentials";
import type { StationDb } from "../../store/station-db";
import { checkProductLabelAcceptance } from "./acceptance";
import {
  ProductLabelAttemptEventSchema,
  type LabelAttemptState,
  type LabelVerification,
  type LabelVerificationOutcome,
  type ProductLabelAcceptance,
  type ProductLabelAttemptEvent,
  type ProductLabelProjection,
  type ProductLabelStatus,
} from "./contract";
import { foldProductLabelEvent, foldProductLabelEvents } from "./fold";

export type ProductLabelDb = Pick<StationDb, "run" | "all">;

export const STORAGE_INVALID = "Saved product label context is inconsistent";
export const JOB_MISSING = "Product label job is unavailable for this credential";
export const CONTEXT_MISSING = "PRODUCT_LABEL_CONTEXT_MISSING";
export const RECOVERY_UNAVAILABLE = "PRODUCT_LABEL_RECOVERY_UNAVAILABLE";

/** The most jobs a shift's list shows. */
export const JOB_LIST_LIMIT = 100;

export const storageInvalid = () => new DomainError("PRODUCT_LABEL_STORAGE_INVALID", STORAGE_INVALID);
export const jobMissing = () => new DomainError("PRODUCT_LABEL_JOB_MISSING", JOB_MISSING);

/** `credential_ownership IN (…)` of the caller's set; the caller's digest is its one value. */
export const OWNED = `credential_ownership IN (${ownedCredentialHashesSql})`;

export interface ProductLabelAttemptRecord {
  attemptId: string;
  attemptNo: number;
  prepared: ProductLabelAttemptEvent;
  state: LabelAttemptState;
  verifiedAt: string | null;
  verifiedBy: string | null;
}

/** One job as stored, checked whole. */
export interface ProductLabelJob {
  /** The ownership the job was accepted under (one of the caller's set). */
  ownership: string;
  acceptance: ProductLabelAcceptance;
  projection: ProductLabelProjection;
  events: ProductLabelAttemptEvent[];
  attempts: ProductLabelAttemptRecord[];
  ownershipConflict: boolean;
  updatedAt: string;
}

/** What the screens get of a job. */
export interface ProductLabelJobSummary {
  printer: PrinterProfile | null;
  jobId: string;
  shiftId: string;
  codeSuffix: string;
  attemptId: string;
  attemptNo: number;
  language: "zpl" | "tspl";
  dpi: 203 | 300;
  status: ProductLabelStatus;
  attemptState: LabelAttemptState;
  verification: LabelVerification;
  verificationOutcome: LabelVerificationOutcome;
  ownershipConflict: boolean;
  acceptedAt: string;
  updatedAt: string;
}

interface CommandRow {
  credential_ownership: string;
  acceptance_json: unknown;
  command_digest: unknown;
  projection_json: unknown;
  status: unknown;
  ownership_conflict: unknown;
  updated_at: unknown;
}

interface EventRow {
  event_id: string;
  sequence: unknown;
  event_json: unknown;
}

interface AttemptRow {
  attempt_id: string;
  attempt_no: unknown;
  prepared_json: unknown;
  state: unknown;
  verified_at: unknown;
  verified_by: unknown;
}

function json(text: unknown): unknown {
  if (typeof text !== "string") throw storageInvalid();
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw storageInvalid();
  }
}

function check(condition: boolean): void {
  if (!condition) throw storageInvalid();
}

// The attempts as the event log makes them: one per `prepared`, in the
// state each later event of it leaves.
function rebuiltAttempts(events: readonly ProductLabelAttemptEvent[], verification: LabelVerification): ProductLabelAttemptRecord[] {
  const attempts: ProductLabelAttemptRecord[] = [];
  let projection: ProductLabelProjection | null = null;
  for (const event of events) {
    projection = foldProductLabelEvent(projection, event, verification);
    if (event.kind === "prepared") {
      attempts.push({ attemptId: event.attemptId, attemptNo: event.attemptNo, prepared: event, state: "prepared", verifiedAt: null, verifiedBy: null });
    }
    const current = attempts.find((a) => a.attemptId === event.attemptId);
    if (!current) throw storageInvalid();
    current.state = projection.attemptState;
    if (event.kind === "verified") {
      current.verifiedAt = event.occurredAt;
      current.verifiedBy = event.operatorId;
    }
  }
  return attempts;
}

function parsedEvent(row: EventRow, jobId: string): ProductLabelAttemptEvent {
  const parsed = ProductLabelAttemptEventSchema.safeParse(json(row.event_json));
  check(parsed.success);
  const event = parsed.data!;
  check(event.eventId === row.event_id && event.jobId === jobId && event.sequence === Number(row.sequence));
  return event;
}

function rebuiltJob(command: CommandRow, jobId: string, eventRows: EventRow[], attemptRows: AttemptRow[]): ProductLabelJob {
  let acceptance: ProductLabelAcceptance;
  try {
    acceptance = checkProductLabelAcceptance(json(command.acceptance_json));
  } catch {
    throw storageInvalid();
  }
  check(acceptance.jobId === jobId && acceptance.credentialOwnership === command.credential_ownership);
  check(canonicalJsonDigest(acceptance) === command.command_digest);
  const events = eventRows.map((row) => parsedEvent(row, jobId));
  check(events.length > 0 && canonicalJson(events[0]) === canonicalJson(acceptance.preparedEvent));
  const verification = acceptance.policy.verification;
  let projection: ProductLabelProjection;
  let attempts: ProductLabelAttemptRecord[];
  try {
    projection = foldProductLabelEvents(events, verification)!;
    attempts = rebuiltAttempts(events, verification);
  } catch {
    throw storageInvalid();
  }
  check(canonicalJson(projection) === canonicalJson(json(command.projection_json)) && projection.status === command.status);
  const stored = attemptRows.map((row) => ({
    attemptId: row.attempt_id,
    attemptNo: Number(row.attempt_no),
    prepared: canonicalJson(json(row.prepared_json)),
    state: row.state,
    verifiedAt: row.verified_at ?? null,
    verifiedBy: row.verified_by ?? null,
  }));
  const expected = attempts.map((a) => ({ ...a, prepared: canonicalJson(a.prepared) }));
  check(canonicalJson(stored) === canonicalJson(expected));
  check(command.ownership_conflict === 0 || command.ownership_conflict === 1);
  check(typeof command.updated_at === "string" && TimestampSchema.safeParse(command.updated_at).success);
  return {
    ownership: command.credential_ownership,
    acceptance,
    projection,
    events,
    attempts,
    ownershipConflict: command.ownership_conflict === 1,
    updatedAt: command.updated_at as string,
  };
}

const JOB_ROW = `SELECT c.credential_ownership, c.acceptance_json, c.command_digest, j.projection_json, j.status,
  j.ownership_conflict, j.updated_at
FROM product_label_accept_commands c
JOIN product_label_jobs j ON j.credential_ownership = c.credential_ownership AND j.job_id = c.job_id
WHERE c.job_id = ? AND c.${OWNED}
ORDER BY c.credential_ownership = ? DESC, c.credential_ownership
LIMIT 1`;

/**
 * The job of the caller's ownership set, rebuilt and checked whole; null
 * when there is none. Any difference throws `PRODUCT_LABEL_STORAGE_INVALID`.
 */
export async function readProductLabelJob(db: ProductLabelDb, ownership: string, jobId: string): Promise<ProductLabelJob | null> {
  const command = (await db.all<CommandRow>(JOB_ROW, [jobId, ownership, ownership]))[0];
  if (!command) return null;
  const owner = command.credential_ownership;
  const [events, attempts] = await Promise.all([
    db.all<EventRow>(
      "SELECT event_id, sequence, event_json FROM product_label_events WHERE credential_ownership = ? AND job_id = ? ORDER BY sequence",
      [owner, jobId],
    ),
    db.all<AttemptRow>(
      `SELECT attempt_id, attempt_no, prepared_json, state, verified_at, verified_by FROM product_label_attempts
       WHERE credential_ownership = ? AND job_id = ? ORDER BY attempt_no`,
      [owner, jobId],
    ),
  ]);
  return rebuiltJob(command, jobId, events, attempts);
}

/** The job or `PRODUCT_LABEL_JOB_MISSING`. */
export async function requireProductLabelJob(db: ProductLabelDb, ownership: string, jobId: string): Promise<ProductLabelJob> {
  const job = await readProductLabelJob(db, ownership, jobId);
  if (!job) throw jobMissing();
  return job;
}

export const codeSuffixOf = (serial: string) => serial.slice(-6);

/** The pinned printer of the job's current attempt, or null. */
export function pinnedPrinterOf(db: ProductLabelDb, ownership: string, projection: Pick<ProductLabelProjection, "jobId" | "attemptId">) {
  return readPrinterDestination(db, productLabelDestination(ownership, projection.jobId, projection.attemptId));
}

/** The summary of a job from its projection, the facts beside it and its pin. */
export function summaryOfJob(
  projection: ProductLabelProjection,
  facts: { serial: string; ownershipConflict: boolean; updatedAt: string },
  printer: PrinterProfile | null,
): ProductLabelJobSummary {
  return {
    printer,
    jobId: projection.jobId,
    shiftId: projection.shiftId,
    codeSuffix: codeSuffixOf(facts.serial),
    attemptId: projection.attemptId,
    attemptNo: projection.attemptNo,
    language: projection.language,
    dpi: projection.dpi,
    status: projection.status,
    attemptState: projection.attemptState,
    verification: projection.verification,
    verificationOutcome: projection.verificationOutcome,
    ownershipConflict: facts.ownershipConflict,
    acceptedAt: projection.acceptedAt,
    updatedAt: facts.updatedAt,
  };
}

/** The screens' summary of a job as read. */
export async function summarizeProductLabelJob(db: ProductLabelDb, job: ProductLabelJob): Promise<ProductLabelJobSummary> {
  const printer = await pinnedPrinterOf(db, job.ownership, job.projection);
  return summaryOfJob(job.projection, { serial: job.acceptance.serial, ownershipConflict: job.ownershipConflict, updatedAt: job.updatedAt }, printer);
}

interface ListRow {
  credential_ownership: string;
  serial: string;
  projection_json: unknown;
  ownership_conflict: unknown;
  updated_at: string;
}

function listedProjection(row: ListRow): ProductLabelProjection {
  const value = json(row.projection_json) as Partial<ProductLabelProjection> | null;
  const fine =
    typeof value === "object" &&
    value !== null &&
    typeof value.jobId === "string" &&
    typeof value.attemptId === "string" &&
    typeof value.status === "string" &&
    typeof value.attemptState === "string";
  if (!fine) throw storageInvalid();
  return value as ProductLabelProjection;
}

/** The shift's newest jobs of the caller's set: by `updated_at`, then `job_id`, both descending. */
export async function listProductLabelJobs(db: ProductLabelDb, ownership: string, shiftId: string): Promise<ProductLabelJobSummary[]> {
  const rows = await db.all<ListRow>(
    `SELECT j.credential_ownership, c.serial, j.projection_json, j.ownership_conflict, j.updated_at
FROM product_label_jobs j
JOIN product_label_accept_commands c ON c.credential_ownership = j.credential_ownership AND c.job_id = j.job_id
WHERE j.shift_id = ? AND j.${OWNED}
ORDER BY j.updated_at DESC, j.job_id DESC
LIMIT ${JOB_LIST_LIMIT}`,
    [shiftId, ownership],
  );
  const summaries: ProductLabelJobSummary[] = [];
  for (const row of rows) {
    const projection = listedProjection(row);
    const printer = await pinnedPrinterOf(db, row.credential_ownership, projection);
    summaries.push(summaryOfJob(projection, { serial: row.serial, ownershipConflict: row.ownership_conflict === 1, updatedAt: row.updated_at }, printer));
  }
  return summaries;
}
