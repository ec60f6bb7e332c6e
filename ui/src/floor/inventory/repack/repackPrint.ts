// The label of a repack box: a claimed print attempt, the manifest's box
// template filled with the box's SSCC, quantity and date, the printer
// pinned for the box (and copied for the attempt, so a retry on another
// printer never changes what an earlier attempt went to), and the outcome
// journalled as a repack event. An attempt left "printing" by a crash is
// finished as failed with `persistence_failed`; the operator retries with
// the same SSCC.
import { isValidSscc } from "../../../devices/codes/gs1";
import { inventoryBoxLabelFields } from "../../../devices/labels";
import {
  CONTAINER_LABEL_ATTEMPT,
  pinAssignedPrinter,
  pinPrinterDestination,
  type PrinterDestination,
} from "../../../devices/printers/destinations";
import type { CredentialGeneration } from "../../../link/credentialGeneration";
import type { StationDb } from "../../../store/station-db";
import { containerTemplate, printContainerLabel, type LabelPrinting } from "../../boxes/printLabel";
import type { SnapshotKey } from "../store/engineStore";
import type { InventoryManifest } from "../protocol/records";
import { enqueueKeyed } from "./repack";
import {
  readLatestAttempt,
  readOldestRemoteReprint,
  readPrintAttempt,
  readRepackBox,
  type PrintAttemptRow,
  type RepackBox,
} from "../store/repackStore";

export const REPACK_PRINT_TEXT = {
  notPrintable: "inventory box is not printable",
  recoveryStale: "inventory print recovery is stale",
  claimFailed: "inventory print claim failed",
  sequenceFailed: "inventory print sequence allocation failed",
  persistenceFailed: "inventory print persistence failed",
} as const;

export class InventoryPrintRecoveryStaleError extends Error {
  constructor() {
    super(REPACK_PRINT_TEXT.recoveryStale);
    this.name = "InventoryPrintRecoveryStaleError";
  }
}

export type RepackPrintErrorCode = "template_missing" | "printer_unconfigured" | "render_failed" | "transport_failed" | "persistence_failed";

export interface RepackPrintResult {
  attemptId: string;
  boxId: string;
  kind: "initial" | "reprint";
  state: "printed" | "failed";
  errorCode: RepackPrintErrorCode | null;
  sscc: string;
  quantity: number;
  productionDate: string;
  attemptNumber: number;
}

export interface RepackPrintInput {
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  operatorId: string;
  boxId: string;
  attemptId: string;
  manifest: Pick<InventoryManifest, "boxLabelTemplate" | "productName" | "productPrintName" | "gtin14" | "egaisCode" | "shelfLifeDays">;
  printing: LabelPrinting;
  generation?: CredentialGeneration | null;
  now?: () => string;
}

const keyOf = (i: Pick<RepackPrintInput, "inventoryId" | "snapshotId">): SnapshotKey => ({ inventoryId: i.inventoryId, snapshotId: i.snapshotId });
const boxQueueKey = (i: Pick<RepackPrintInput, "inventoryId" | "snapshotId" | "boxId">) => JSON.stringify(["repack-print", i.inventoryId, i.snapshotId, i.boxId]);

/** The stored printer of a repack box label: one per box of this station in this snapshot. */
export function repackBoxDestination(inventoryId: string, snapshotId: string, deviceId: string, boxId: string, attemptId = CONTAINER_LABEL_ATTEMPT): PrinterDestination {
  return { scope: JSON.stringify([inventoryId, snapshotId, deviceId]), purpose: "box", jobId: boxId, attemptId };
}

function resultOf(attempt: PrintAttemptRow, box: RepackBox): RepackPrintResult {
  return {
    attemptId: attempt.attemptId,
    boxId: box.boxId,
    kind: attempt.kind,
    state: attempt.state === "printed" ? "printed" : "failed",
    errorCode: (attempt.errorCode as RepackPrintErrorCode | null) ?? null,
    sscc: box.newSscc,
    quantity: box.itemCount,
    productionDate: box.productionDate,
    attemptNumber: attempt.attemptNumber,
  };
}

async function isPrintable(db: StationDb, key: SnapshotKey, box: RepackBox | null, deviceId: string, kind: "initial" | "reprint"): Promise<boolean> {
  if (box === null || box.ownerDeviceId !== deviceId || box.state !== "closed") return false;
  const stateFits = kind === "initial" ? box.printState === "pending" || box.printState === "failed" : box.printState === "printed";
  if (!stateFits || box.itemCount < 1 || box.itemCount > box.capacity || !isValidSscc(box.newSscc)) return false;
  const otherDate = await db.all(
    "SELECT 1 FROM inventory_repack_items_mirror WHERE inventory_id = ? AND snapshot_id = ? AND box_id = ? AND removed_at IS NULL AND production_date <> ? LIMIT 1",
    [key.inventoryId, key.snapshotId, box.boxId, box.productionDate],
  );
  return otherDate.length === 0;
}

async function claim(db: StationDb, key: SnapshotKey, box: RepackBox, attemptId: string, kind: "initial" | "reprint", at: string): Promise<PrintAttemptRow> {
  const latest = await readLatestAttempt(db, key, box.boxId);
  const number = (latest?.attemptNumber ?? 0) + 1;
  await db.run(
    `INSERT INTO inventory_repack_print_attempts (inventory_id, snapshot_id, attempt_id, box_id, kind, attempt_number, state, attempted_at)
     VALUES (?, ?, ?, ?, ?, ?, 'printing', ?) ON CONFLICT DO NOTHING`,
    [key.inventoryId, key.snapshotId, attemptId, box.boxId, kind, number, at],
  );
  const claimed = await readPrintAttempt(db, key, attemptId);
  if (claimed === null || claimed.state !== "printing" || claimed.boxId !== box.boxId) throw new Error(REPACK_PRINT_TEXT.claimFailed);
  return claimed;
}

async function sendLabel(input: RepackPrintInput, box: RepackBox): Promise<RepackPrintErrorCode | null> {
  const { printing } = input;
  const template = containerTemplate(input.manifest.boxLabelTemplate?.spec ?? null);
  if (template === null) return "template_missing";
  const label = repackBoxDestination(input.inventoryId, input.snapshotId, input.deviceId, box.boxId);
  const forAttempt = repackBoxDestination(input.inventoryId, input.snapshotId, input.deviceId, box.boxId, input.attemptId);
  try {
    const printer = await pinAssignedPrinter(printing.db, await printing.settings(), label);
    if (printer !== null) await pinPrinterDestination(printing.db, forAttempt, printer);
  } catch {
    return "persistence_failed";
  }
  let fields;
  try {
    fields = inventoryBoxLabelFields({
      sscc: box.newSscc,
      quantity: box.itemCount,
      productionDate: box.productionDate,
      product: {
        name: input.manifest.productName,
        printName: input.manifest.productPrintName,
        gtin14: input.manifest.gtin14,
        egaisCode: input.manifest.egaisCode,
        shelfLifeDays: input.manifest.shelfLifeDays,
      },
    });
  } catch {
    return "render_failed";
  }
  // The attempt's own copy decides the printer; with no printer assigned it stays unpinned.
  const outcome = await printContainerLabel(template, fields, forAttempt, printing);
  return outcome.kind === "printed" ? null : (outcome.code as RepackPrintErrorCode);
}

const PRINT_JOURNAL_COLUMNS = `inventory_id, snapshot_id, attempt_id, box_id, device_id, event_id, device_sequence, operator_id, kind, attempt_number,
  result, error_code, attempted_at, completed_at, payload_json`;

// A new device sequence and the outcome's journal row; the trigger finishes the attempt.
async function journalOutcome(
  db: StationDb,
  key: SnapshotKey,
  input: Pick<RepackPrintInput, "deviceId" | "operatorId">,
  box: RepackBox,
  attempt: PrintAttemptRow,
  errorCode: RepackPrintErrorCode | null,
  completedAt: string,
  eventId: string,
): Promise<void> {
  const rows = await db.all<{ next_device_sequence: number }>(
    "SELECT next_device_sequence FROM inventory_terminal_state WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ?",
    [key.inventoryId, key.snapshotId, input.deviceId],
  );
  const sequence = Number(rows[0]?.next_device_sequence ?? NaN);
  const raised = Number.isSafeInteger(sequence)
    ? await db.all(
        `UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1
         WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND next_device_sequence = ? RETURNING 1 AS raised`,
        [key.inventoryId, key.snapshotId, input.deviceId, sequence],
      )
    : [];
  if (raised.length !== 1) throw new Error(REPACK_PRINT_TEXT.sequenceFailed);
  const action = attempt.kind === "initial" ? "print-outcome" : "reprint-outcome";
  const result = errorCode === null ? "printed" : "failed";
  const payload = JSON.stringify({
    eventId,
    deviceSequence: sequence,
    operatorId: input.operatorId,
    scannedAt: completedAt,
    kind: "repack_action",
    normalizedIdentity: `repack_action:${action}:${box.boxId}:${attempt.attemptNumber}`,
    codeHash: null,
    canonicalRaw: null,
    activeProductionDate: box.productionDate,
    localVerdict: "repack-action",
    repack: {
      action,
      boxId: box.boxId,
      sscc: box.newSscc,
      attemptId: attempt.attemptId,
      attemptNumber: attempt.attemptNumber,
      result,
      errorCode,
      attemptedAt: attempt.attemptedAt,
      completedAt,
    },
  });
  await db.run(
    `INSERT INTO inventory_repack_print_journal (${PRINT_JOURNAL_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING`,
    [
      key.inventoryId,
      key.snapshotId,
      attempt.attemptId,
      box.boxId,
      input.deviceId,
      eventId,
      sequence,
      input.operatorId,
      attempt.kind,
      attempt.attemptNumber,
      result,
      errorCode,
      attempt.attemptedAt,
      completedAt,
      payload,
    ],
  );
}

async function finish(
  db: StationDb,
  key: SnapshotKey,
  input: Pick<RepackPrintInput, "deviceId" | "operatorId">,
  box: RepackBox,
  attempt: PrintAttemptRow,
  errorCode: RepackPrintErrorCode | null,
  completedAt: string,
): Promise<PrintAttemptRow> {
  try {
    await journalOutcome(db, key, input, box, attempt, errorCode, completedAt, crypto.randomUUID());
  } catch {
    // The outcome could not be stored as it was: store it as a failure the operator retries.
    await journalOutcome(db, key, input, box, attempt, "persistence_failed", completedAt, crypto.randomUUID()).catch(() => undefined);
  }
  const done = await readPrintAttempt(db, key, attempt.attemptId);
  if (done === null || done.state === "printing") throw new Error(REPACK_PRINT_TEXT.persistenceFailed);
  return done;
}

async function print(input: RepackPrintInput, kind: "initial" | "reprint", recoveredAttemptId: string | null): Promise<RepackPrintResult> {
  const { printing } = input;
  const db = printing.db as StationDb;
  const key = keyOf(input);
  const now = input.now ?? (() => new Date().toISOString());
  const earlier = await readPrintAttempt(db, key, input.attemptId);
  if (earlier !== null && earlier.state !== "printing") {
    const box = await readRepackBox(db, key, earlier.boxId);
    if (box === null) throw new Error(REPACK_PRINT_TEXT.notPrintable);
    return resultOf(earlier, box);
  }
  const box = await readRepackBox(db, key, input.boxId);
  if (!(await isPrintable(db, key, box, input.deviceId, kind))) throw new Error(REPACK_PRINT_TEXT.notPrintable);
  if (recoveredAttemptId !== null) {
    const recovered = await readPrintAttempt(db, key, recoveredAttemptId);
    const latest = await readLatestAttempt(db, key, box!.boxId);
    const stale =
      kind !== "reprint" ||
      recovered === null ||
      recovered.kind !== "reprint" ||
      recovered.state !== "failed" ||
      latest?.attemptId !== recovered.attemptId;
    if (stale) throw new InventoryPrintRecoveryStaleError();
  }
  const attempt = await claim(db, key, box!, input.attemptId, kind, now());
  const errorCode = await sendLabel(input, box!);
  const done = await finish(db, key, input, box!, attempt, errorCode, now());
  return resultOf(done, (await readRepackBox(db, key, box!.boxId)) ?? box!);
}

/** Prints (or reprints) a closed box's label as one claimed attempt; attempts on one box run one at a time. */
export function printRepackBox(input: RepackPrintInput, kind: "initial" | "reprint", recoveredAttemptId: string | null = null): Promise<RepackPrintResult> {
  return enqueueKeyed(boxQueueKey(input), () => print(input, kind, recoveredAttemptId));
}

/** Finishes an attempt a crash left "printing" as failed with `persistence_failed`; null when none is left. */
export function failStuckRepackPrint(
  input: Pick<RepackPrintInput, "inventoryId" | "snapshotId" | "deviceId" | "operatorId" | "boxId" | "now"> & { db: StationDb },
): Promise<RepackPrintResult | null> {
  return enqueueKeyed(boxQueueKey(input), async () => {
    const key = keyOf(input);
    const box = await readRepackBox(input.db, key, input.boxId);
    if (box === null || box.ownerDeviceId !== input.deviceId) throw new Error(REPACK_PRINT_TEXT.notPrintable);
    const latest = await readLatestAttempt(input.db, key, box.boxId);
    if (latest === null || latest.state !== "printing") return null;
    const done = await finish(input.db, key, input, box, latest, "persistence_failed", (input.now ?? (() => new Date().toISOString()))());
    return resultOf(done, (await readRepackBox(input.db, key, box.boxId)) ?? box);
  });
}

/** Prints the oldest open remote reprint request of this station, then marks it completed; null when none is open. */
export async function printRemoteReprint(input: Omit<RepackPrintInput, "boxId" | "attemptId">): Promise<RepackPrintResult | null> {
  const db = input.printing.db as StationDb;
  const key = keyOf(input);
  const request = await readOldestRemoteReprint(db, key, input.deviceId);
  if (request === null) return null;
  const result = await printRepackBox({ ...input, boxId: request.boxId, attemptId: request.correctionId.toLowerCase() }, "reprint");
  const completedAt = (input.now ?? (() => new Date().toISOString()))();
  await db.run(
    "UPDATE inventory_remote_reprint_requests SET completed_at = ? WHERE inventory_id = ? AND snapshot_id = ? AND correction_id = ? AND completed_at IS NULL",
    [completedAt, key.inventoryId, key.snapshotId, request.correctionId],
  );
  return result;
}
