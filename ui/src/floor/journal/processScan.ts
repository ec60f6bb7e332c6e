// One scan of the production work screen, from the scanned text to the
// answer: classify, write, keep the screen's accepted-key set in step and
// tell whether the shift's plan has just been reached. The screen's scan
// queue hands scans over one at a time, so one processor never runs two
// scans at once.
import { classifyProductionScan, isCompleteMarkingCode, parseMarkingCode, type MarkingCode } from "../../devices/codes";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { ShiftContext } from "../../store/ingest";
import type { CodeRecord, ScanEvent, ScanVerdict, ScanWriteResult } from "./records";
import { readFirstScannedAt, readProcessedCount } from "./journalReads";
import type { GrantPathOptions } from "./grantPath";
import { recordScanWithGrants, recordScanWithoutGrants, type JournalDb } from "./scanWrite";

/** What the processor needs of the shift being scanned. */
export interface ScanShift {
  shiftId: string;
  gtin14: string;
  plannedQty: number | null;
}

/** The scanned shift from its mirrored context; none while its product has no GTIN. */
export function scanShiftOf(shiftId: string, context: Pick<ShiftContext, "gtin14" | "plannedQty">): ScanShift | null {
  if (context.gtin14 === null) return null;
  return { shiftId, gtin14: context.gtin14, plannedQty: context.plannedQty };
}

/** The screen's open box, as the box owner keeps it. */
export interface ScanBox {
  openBoxId(): string | null;
  // Remembers the code as the box's last scan, for undo.
  rememberLastScan(scan: { boxId: string; codeHash: string; scannedAt: string }): void;
  // Reads the box again; closes it when it has reached its capacity.
  refresh(): Promise<void>;
}

export type ProductLabelAcceptance =
  | { kind: "busy" }
  | { kind: "duplicate"; firstScannedAt: string | null; reason: string | null }
  | { kind: "accepted" };

/** Product-label work of a validation shift that prints a label per code. */
export interface ProductLabelWork {
  isActive(): boolean;
  // Takes the accepted code over; the acceptance writes the journal itself.
  accept(event: ScanEvent, code: MarkingCode, codeHash: string): Promise<ProductLabelAcceptance>;
}

export const PRODUCT_LABEL_BUSY = "PRODUCT_LABEL_BUSY";
export const PRODUCT_LABEL_ACCEPTANCE_UNAVAILABLE = "product-label acceptance is not available";

// The acceptance of a printing shift that was given no label work: accepted
// codes are refused instead of recorded without a label.
export const noProductLabelAcceptance: ProductLabelWork["accept"] = async () => {
  throw new Error(PRODUCT_LABEL_ACCEPTANCE_UNAVAILABLE);
};

export interface ScanProcessorDeps {
  db: JournalDb;
  shift: ScanShift;
  terminalId: string | null;
  currentOperatorId(): string | null;
  // The station-wide set of accepted code hashes; the processor adds and
  // drops keys as it writes.
  acceptedKeys: Set<string>;
  // Settles once the accepted-key set and the current box have loaded.
  ready: Promise<unknown>;
  box: ScanBox;
  // The label work of a shift that prints a label per code; null for one that prints none.
  productLabels: ProductLabelWork | null;
  // With a credential generation every write takes the grant-aware path.
  generation?: CredentialGeneration | null;
  grantOptions?: GrantPathOptions;
  // Drops the scans still waiting in the screen's queue.
  dropQueuedScans?(): void;
  planAlreadyAnnounced?: boolean;
  // The shift's processed codes right after a new one was accepted; the
  // store's count unless the screen keeps a running one.
  countProcessed?(): Promise<number>;
  now?(): Date;
  newEventId?(): string;
}

export interface ScanAnswer {
  verdict: ScanVerdict;
  firstScannedAt: string | null;
  // The product-label refusal reason of a duplicate, when one is known.
  refusalReason: string | null;
  productLabel: boolean;
  planReached: boolean;
  // The journal row the scan stored, as the store holds it, so the screen
  // can show it before reading the journal back; null when the scan went to
  // label work instead.
  entry: JournalEntry | null;
}

export interface JournalEntry {
  raw: string;
  verdict: ScanVerdict;
  scannedAt: string;
}

export interface ScanProcessor {
  processScan(text: string): Promise<ScanAnswer>;
}

// Text the store can hold: a lone surrogate (which no UTF-8 store can
// keep) becomes U+FFFD, as a decoder would have made it.
export function wellFormedText(text: string): string {
  return text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}

function answer(verdict: ScanVerdict, extra: Partial<ScanAnswer> = {}): ScanAnswer {
  return { verdict, firstScannedAt: null, refusalReason: null, productLabel: false, planReached: false, entry: null, ...extra };
}

const entryOf = (event: ScanEvent, verdict: ScanVerdict): JournalEntry => ({ raw: event.raw, verdict, scannedAt: event.scannedAt });

export function createScanProcessor(deps: ScanProcessorDeps): ScanProcessor {
  const { db, shift, acceptedKeys, box } = deps;
  const now = deps.now ?? (() => new Date());
  const newEventId = deps.newEventId ?? (() => crypto.randomUUID());
  const productLabels = deps.productLabels;
  let planAnnounced = deps.planAlreadyAnnounced ?? false;

  const labelWorkActive = () => productLabels?.isActive() ?? false;

  const write = (event: ScanEvent, code: CodeRecord | null): Promise<ScanWriteResult> =>
    deps.generation
      ? recordScanWithGrants(db, event, code, deps.generation, deps.grantOptions)
      : recordScanWithoutGrants(db, event, code);

  function classify(text: string, labelWork: boolean) {
    return classifyProductionScan(text, {
      expectedGtin14: shift.gtin14,
      isDuplicate: (key) => !labelWork && acceptedKeys.has(key),
    });
  }

  // The processed count, where the plan notice may still be due.
  async function countForPlan(): Promise<number | null> {
    if (shift.plannedQty === null || planAnnounced) return null;
    return deps.countProcessed ? await deps.countProcessed() : await readProcessedCount(db, shift.shiftId);
  }

  // After a stored code the count only decides the notice: a failed read
  // leaves it due for the next scan instead of failing a scan that landed.
  const countAfterStored = (): Promise<number | null> => countForPlan().catch(() => null);

  function announcesPlan(processed: number | null): boolean {
    if (processed === null || planAnnounced || processed !== shift.plannedQty) return false;
    planAnnounced = true;
    return true;
  }

  async function planReached(): Promise<boolean> {
    return announcesPlan(await countForPlan());
  }

  async function processScan(text: string): Promise<ScanAnswer> {
    if (typeof text !== "string") throw new TypeError("scanned text must be a string");
    await deps.ready;
    // One answer for the whole scan, even if label work ends meanwhile.
    const labelWork = labelWorkActive();
    let verdict = classify(text, labelWork);
    let firstScannedAt: string | null = null;
    if (verdict.status === "duplicate") {
      firstScannedAt = await readFirstScannedAt(db, verdict.key);
      if (firstScannedAt === null) {
        // Undone or cleared meanwhile: the set was behind the store.
        acceptedKeys.delete(verdict.key);
        verdict = classify(text, labelWork);
      }
    }
    let code: MarkingCode | null = null;
    if (verdict.status === "ok") {
      code = parseMarkingCode(text);
      if (labelWork && !isCompleteMarkingCode(code)) verdict = { status: "invalid", raw: text };
    }

    const event: ScanEvent = {
      eventId: newEventId(),
      shiftId: shift.shiftId,
      terminalId: deps.terminalId,
      raw: wellFormedText(text),
      verdict: verdict.status,
      scannedAt: now().toISOString(),
      operatorId: deps.currentOperatorId(),
    };
    const boxId = box.openBoxId();

    if (verdict.status === "ok" && code && labelWork) {
      deps.dropQueuedScans?.();
      const accepted = await productLabels!.accept(event, code, verdict.key);
      if (accepted.kind === "busy") throw new Error(PRODUCT_LABEL_BUSY);
      acceptedKeys.add(verdict.key);
      if (accepted.kind === "duplicate") {
        return answer("duplicate", { firstScannedAt: accepted.firstScannedAt, refusalReason: accepted.reason });
      }
      return answer("ok", { productLabel: true, planReached: await planReached() });
    }

    if (verdict.status === "ok" && code) {
      const record: CodeRecord = {
        codeHash: verdict.key,
        shiftId: shift.shiftId,
        gtin14: code.gtin14,
        serial: code.serial,
        scannedAt: event.scannedAt,
        boxId,
      };
      const result = await write(event, record);
      acceptedKeys.add(verdict.key);
      if (result.alreadyPresent) {
        return answer("duplicate", { firstScannedAt: await readFirstScannedAt(db, verdict.key), entry: entryOf(event, "duplicate") });
      }
      if (boxId !== null) box.rememberLastScan({ boxId, codeHash: verdict.key, scannedAt: event.scannedAt });
      // Both only read what the write left: one round instead of two. The
      // notice is taken as given only once both have answered.
      const [, processed] = await Promise.all([boxId !== null ? box.refresh() : undefined, countAfterStored()]);
      return answer("ok", { planReached: announcesPlan(processed), entry: entryOf(event, "ok") });
    }

    await write(event, null);
    const entry = entryOf(event, verdict.status);
    return answer(verdict.status, verdict.status === "duplicate" ? { firstScannedAt, entry } : { entry });
  }

  return { processScan };
}
