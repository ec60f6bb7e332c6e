// The printer pinned for each print job (`printer_destinations`). A job
// keeps the printer it was prepared for even when the routing changes
// afterwards; the first profile written for a key stays unless it is
// replaced on purpose, and a replacement only lands over the profile the
// caller saw.
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import { normalizePrinterProfile, type PrinterProfile, type PrinterPurpose } from "../hardware/printTarget";
import { assignedPrinter, type RoutingSettings } from "./routing";

export type PrinterDestinationDb = Pick<StationDb, "run" | "all">;

export interface PrinterDestination {
  scope: string;
  purpose: PrinterPurpose;
  jobId: string;
  attemptId: string;
}

export const INVALID_PRINTER = "Invalid printer";
export const INVALID_SAVED_PRINTER = "Invalid saved printer";
export const PRINT_DESTINATION_CHANGED = "Print destination changed";

/** Boxes and pallets print one label per container: the attempt of their key. */
export const CONTAINER_LABEL_ATTEMPT = "label";

/**
 * The key of a box or pallet label: the scope is the JSON array of shift and
 * terminal, written as SQLite's json_array writes it, so that deleting the
 * container (whose trigger builds the scope that way) deletes its pin too.
 */
export function containerDestination(purpose: "box" | "pallet", shiftId: string, terminalId: string | null, sscc: string): PrinterDestination {
  return { scope: JSON.stringify([shiftId, terminalId]), purpose, jobId: sscc, attemptId: CONTAINER_LABEL_ATTEMPT };
}

/**
 * The key of one print attempt of a product label: its scope is the
 * credential ownership that accepted the code, so that deleting the job's
 * acceptance record (whose trigger matches on that ownership) deletes its
 * pins too.
 */
export function productLabelDestination(ownership: string, jobId: string, attemptId: string): PrinterDestination {
  return { scope: ownership, purpose: "duplicate", jobId, attemptId };
}

/**
 * Removes a product-label pin that no stored attempt refers to: the pin of
 * an attempt that was never written (its event was refused or lost a race),
 * or of a job whose acceptance never landed. A pin of a stored attempt
 * stays. Answers whether a pin was removed.
 */
export async function removeUnusedProductLabelDestination(db: PrinterDestinationDb, key: PrinterDestination): Promise<boolean> {
  if (key.purpose !== "duplicate") return false;
  const removed = await db.all(
    `DELETE FROM printer_destinations
WHERE scope = ? AND purpose = 'duplicate' AND job_id = ? AND attempt_id = ?
  AND NOT EXISTS (
    SELECT 1 FROM product_label_attempts a
    WHERE a.credential_ownership = printer_destinations.scope AND a.job_id = printer_destinations.job_id
      AND a.attempt_id = printer_destinations.attempt_id
  )
RETURNING 1 AS removed`,
    [key.scope, key.jobId, key.attemptId],
  );
  return removed.length > 0;
}

const KEY = "scope = ? AND purpose = ? AND job_id = ? AND attempt_id = ?";
const keyValues = (key: PrinterDestination) => [key.scope, key.purpose, key.jobId, key.attemptId];

/** The text a pin stores for a profile: its checked form; throws "Invalid printer". */
export function printerProfileText(profile: PrinterProfile): string {
  return storedText(profile);
}

function storedText(profile: PrinterProfile): string {
  const checked = normalizePrinterProfile(profile);
  if (!checked) throw new Error(INVALID_PRINTER);
  return JSON.stringify(checked);
}

function profileOfText(text: unknown): PrinterProfile {
  let parsed: unknown;
  try {
    parsed = typeof text === "string" ? JSON.parse(text) : undefined;
  } catch {
    parsed = undefined;
  }
  const profile = normalizePrinterProfile(parsed);
  if (!profile) throw new Error(INVALID_SAVED_PRINTER);
  return profile;
}

async function storedRow(db: PrinterDestinationDb, key: PrinterDestination): Promise<string | null> {
  const rows = await db.all<{ profile_json: unknown }>(`SELECT profile_json FROM printer_destinations WHERE ${KEY}`, keyValues(key));
  if (rows.length === 0) return null;
  const text = rows[0]!.profile_json;
  if (typeof text !== "string") throw new Error(INVALID_SAVED_PRINTER);
  return text;
}

/** The pinned printer of a job, or null when none is pinned. */
export async function readPrinterDestination(db: PrinterDestinationDb, key: PrinterDestination): Promise<PrinterProfile | null> {
  const text = await storedRow(db, key);
  return text === null ? null : profileOfText(text);
}

/** Pins a printer for a job unless one is pinned already (the first stays). */
export async function pinPrinterDestination(db: PrinterDestinationDb, key: PrinterDestination, profile: PrinterProfile): Promise<void> {
  await db.run(
    `INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (scope, purpose, job_id, attempt_id) DO NOTHING`,
    [...keyValues(key), storedText(profile)],
  );
}

/**
 * The pin of a product label's first attempt as a statement of the batch
 * that stores the job: it lands only together with the job's acceptance
 * record (and the first pin stays), so no pin is ever left by a job that
 * was not stored.
 */
export function productLabelPinStatement(key: PrinterDestination, profile: PrinterProfile): AtomicStatementInput {
  return {
    sql: `INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json)
SELECT ?, ?, ?, ?, ?
WHERE EXISTS (SELECT 1 FROM product_label_accept_commands c WHERE c.credential_ownership = ? AND c.job_id = ?)
ON CONFLICT (scope, purpose, job_id, attempt_id) DO NOTHING`,
    values: [...keyValues(key), storedText(profile), key.scope, key.jobId],
  };
}

const sameProfile = (a: PrinterProfile, b: PrinterProfile): boolean => JSON.stringify(normalizePrinterProfile(a)) === JSON.stringify(normalizePrinterProfile(b));

/**
 * Changes the pinned printer of a job from `expected` (the profile the
 * caller read; null: none was pinned) to `next`. When the stored pin is no
 * longer what the caller saw, nothing changes and "Print destination
 * changed" is thrown.
 */
export async function replacePrinterDestination(
  db: PrinterDestinationDb,
  key: PrinterDestination,
  expected: PrinterProfile | null,
  next: PrinterProfile,
): Promise<void> {
  const nextText = storedText(next);
  const current = await storedRow(db, key);
  let changed: unknown[];
  if (expected === null) {
    if (current !== null) throw new Error(PRINT_DESTINATION_CHANGED);
    changed = await db.all(
      `INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (scope, purpose, job_id, attempt_id) DO NOTHING RETURNING 1 AS changed`,
      [...keyValues(key), nextText],
    );
  } else {
    if (current === null || !sameProfile(profileOfText(current), expected)) throw new Error(PRINT_DESTINATION_CHANGED);
    // The stored text itself is the condition, so a write that came in
    // between the read and this update makes it change nothing.
    changed = await db.all(`UPDATE printer_destinations SET profile_json = ? WHERE ${KEY} AND profile_json = ? RETURNING 1 AS changed`, [
      nextText,
      ...keyValues(key),
      current,
    ]);
  }
  if (changed.length !== 1) throw new Error(PRINT_DESTINATION_CHANGED);
}

/**
 * Pins the printer assigned to the key's purpose (unless one is pinned
 * already) and answers the pinned printer: the one the job prints on.
 * Null when no printer is assigned and none was pinned before.
 */
export async function pinAssignedPrinter(
  db: PrinterDestinationDb,
  settings: RoutingSettings,
  key: PrinterDestination,
): Promise<PrinterProfile | null> {
  const assigned = assignedPrinter(settings, key.purpose);
  if (assigned) await pinPrinterDestination(db, key, assigned);
  return readPrinterDestination(db, key);
}
