// The product-label work of one printing shift: one controller that takes
// each accepted code into a label job, prints it, holds the floor until the
// label is verified or resolved, and offers reprint and printer change. Its
// operations run one at a time under a commit lease of the credential
// generation; after each the current job is loaded again and published.
import { useEffect, useMemo, useRef } from "react";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { DomainError } from "../../devices/codes/domain-error";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import { rasterizeTextOnCanvas, type RasterizeText } from "../../devices/labels/raster";
import { pinPrinterDestination, productLabelDestination } from "../../devices/printers/destinations";
import type { PrinterQueue } from "../../devices/printers/printQueue";
import { assignedPrinter, resolvePrinterRouting, type PrintFunction, type RoutingSettings } from "../../devices/printers/routing";
import {
  changePreparedPrinter,
  classifyValidationCode,
  foldProductLabelEvent,
  listProductLabelJobs,
  loadProductLabelRecovery,
  parseValidationPrintContext,
  prepareProductLabelAcceptance,
  readProductLabelJob,
  readValidationStatus,
  reprintProductLabel,
  resumeUnfinishedProductLabelJob,
  sendPreparedAttempt,
  skipProductLabelVerification,
  summarizeProductLabelJob,
  verifyProductLabel,
  RECOVERY_UNAVAILABLE,
  type KnownJob,
  type ProductLabelAcceptance,
  type ProductLabelJobSummary,
  type ProductLabelPrinting,
  type ReplacementEvidenceSource,
  type ReprintReason,
} from "../../devices/productLabels";
import { isOfflineGrantDenied } from "../../link/grants/offlineGrantDenied";
import { readReplacementEvidenceRecovery } from "../../link/replacement/evidenceRecovery";
import { acquireCommitLease, generationOwnership, isGenerationActive, type CredentialGeneration, type FloorWorkRegistry } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { GrantPathOptions } from "../journal/grantPath";
import { readFirstScannedAt } from "../journal/journalReads";
import type { ProductLabelAcceptance as ScanLabelAnswer } from "../journal/processScan";
import { acceptProductLabelWithGrants, startLabelAcceptReads } from "../journal/productLabelAccept";
import type { ScanEvent } from "../journal/records";
import { initialProductLabelState, type LabelVerification, type ProductLabelPort, type ProductLabelWorkState } from "./productLabelPort";

export const LABEL_WORK_TEXT = {
  unavailable: "Label work is unavailable",
  retired: "Credential is retired",
  printerUnconfigured: "Printer is not configured",
  printerGone: "Printer is no longer configured",
  ownerMissing: "Credential owner missing",
  contextMissing: "Printing context missing",
} as const;

export interface ProductLabelWorkDeps {
  db: StationDb;
  shiftId: string;
  generation: CredentialGeneration;
  deviceId: string;
  operatorId: string;
  operatorName: string | null;
  /** The workstation's hardware settings, read for each operation. */
  settings(): Promise<RoutingSettings | null>;
  print: PrintFunction | null;
  /** A job left by a device replacement: the work only finishes it. */
  recoveryJobId?: string | null;
  /** The replacement's evidence recovery that leaves the job to this credential; the station's stored one by default. */
  evidence?: ReplacementEvidenceSource;
  grantOptions?: GrantPathOptions;
  rasterizeText?: RasterizeText;
  queue?: PrinterQueue;
  now?: () => Date;
  newId?: () => string;
  log?(message: string, error?: unknown): void;
}

export interface ProductLabelWorkController extends ProductLabelPort {
  /** Resolves once no operation runs. */
  idle(): Promise<void>;
  /** Reads the printer settings again. */
  checkPrinter(): Promise<void>;
}

/** The evidence recovery record of the station's database, as far as a label job needs it. */
export function stationReplacementEvidence(db: Pick<StationDb, "all">): ReplacementEvidenceSource {
  return {
    async readReplacementEvidenceRecovery() {
      const record = await readReplacementEvidenceRecovery(db);
      return record && { deviceId: record.deviceId, credentialOwnership: record.credentialOwnership, completed: record.completed };
    },
  };
}

const usable = (printer: PrinterProfile | null): printer is PrinterProfile => printer !== null && printer.dpi !== null;

const unfinished = (job: ProductLabelJobSummary | null) => job !== null && job.status !== "completed";

// A job the accept has just stored with its pin stands at its first event,
// not yet in conflict: what its send starts from without reading it again.
function storedJob(acceptance: ProductLabelAcceptance, pinned: PrinterProfile): KnownJob {
  const job = {
    ownership: acceptance.credentialOwnership,
    acceptance,
    projection: foldProductLabelEvent(null, acceptance.preparedEvent, acceptance.policy.verification),
    ownershipConflict: false,
    updatedAt: acceptance.acceptedAt,
  };
  return { job, pinned };
}

export function createProductLabelWork(deps: ProductLabelWorkDeps): ProductLabelWorkController {
  const { db, shiftId, generation } = deps;
  const recoveryJobId = deps.recoveryJobId ?? null;
  const recovery = recoveryJobId !== null;
  const log = deps.log ?? ((m: string, e?: unknown) => console.error(m, e));
  const evidence = deps.evidence ?? stationReplacementEvidence(db);
  const listeners = new Set<() => void>();
  let state: ProductLabelWorkState = { ...initialProductLabelState, recovery, closed: recovery };
  let printers: PrinterProfile[] = [];
  let duplicate: PrinterProfile | null = null;
  let running: Promise<unknown> | null = null;
  let stopped = false;
  // The job the panel shows once it is finished: the last one accepted or reprinted.
  let shownJobId: string | null = recoveryJobId;

  const set = (change: Partial<ProductLabelWorkState>) => {
    state = { ...state, ...change };
    listeners.forEach((l) => l());
  };
  const current = () => !stopped && isGenerationActive(generation);

  async function printing(): Promise<ProductLabelPrinting> {
    const ownership = await generationOwnership(generation);
    if (ownership === undefined) throw new Error(LABEL_WORK_TEXT.ownerMissing);
    const settings = await deps.settings();
    if (settings === null || deps.print === null || !current()) throw new Error(LABEL_WORK_TEXT.contextMissing);
    printers = resolvePrinterRouting(settings).printers;
    duplicate = assignedPrinter(settings, "duplicate");
    return {
      db,
      ownership,
      operatorId: deps.operatorId,
      printer: duplicate,
      print: deps.print,
      recovery: state.closed,
      ...(deps.now ? { now: deps.now } : {}),
      ...(deps.newId ? { newId: deps.newId } : {}),
      ...(deps.queue ? { queue: deps.queue } : {}),
    };
  }

  async function shiftStatus(): Promise<{ status: string; verification: "none" | "required"; reprocessing: boolean }> {
    const rows = await db.all<{ status: string; verification: unknown; reprocessing: unknown }>(
      `SELECT status,
        json_extract(validation_print_context, '$.policy.verification') AS verification,
        json_extract(validation_print_context, '$.policy.allowPreviouslyAcceptedCodes') AS reprocessing
      FROM shift_mirror WHERE id = ?`,
      [shiftId],
    );
    const row = rows[0];
    if (!row) throw new Error(LABEL_WORK_TEXT.contextMissing);
    return { status: row.status, verification: row.verification === "required" ? "required" : "none", reprocessing: row.reprocessing === 1 };
  }

  // The shift's status and the job: the unfinished one (an interrupted send
  // marked on the way), else the one last shown.
  async function load(ctx: ProductLabelPrinting): Promise<void> {
    const shift = await shiftStatus();
    let job = await resumeUnfinishedProductLabelJob(ctx, recoveryJobId ?? undefined);
    if (job === null && shownJobId !== null) {
      const shown = await readProductLabelJob(db, ctx.ownership, shownJobId);
      job = shown ? await summarizeProductLabelJob(db, shown) : null;
    }
    if (job !== null && job.shiftId !== shiftId) {
      set({ ready: true, job: null, closed: true, error: "another_shift", verification: shift.verification, reprocessing: shift.reprocessing });
      return;
    }
    const closed = recovery || shift.status !== "active";
    const printerError = !recovery && !unfinished(job) && !usable(duplicate);
    set({ ready: true, job, closed, error: printerError ? "printer" : null, verification: shift.verification, reprocessing: shift.reprocessing });
  }

  // One operation at a time, under a commit lease; the job is loaded after it.
  // A failure of a write the floor depends on (`storage`) stops intake
  // until the work is loaded again; a refused reprint or printer change is
  // the dialog's to show.
  async function run<T>(operation: (ctx: ProductLabelPrinting) => Promise<T>, storageOnFailure = true): Promise<T> {
    if (!current() || running !== null) throw new DomainError("PRODUCT_LABEL_BUSY", LABEL_WORK_TEXT.unavailable);
    const lease = acquireCommitLease(generation);
    if (!lease) throw new DomainError("PRODUCT_LABEL_STALE", LABEL_WORK_TEXT.retired);
    set({ busy: true, result: null });
    const job = (async () => {
      let ctx: ProductLabelPrinting | null = null;
      try {
        ctx = await printing();
        // The recovery job is loaded again before each operation: once the
        // replacement's evidence recovery has completed, it is no longer
        // this work's to finish.
        if (recoveryJobId !== null) await loadProductLabelRecovery(db, ctx.ownership, { shiftId, jobId: recoveryJobId }, evidence);
        const answer = await operation(ctx);
        await load(ctx);
        return answer;
      } catch (error) {
        if (ctx !== null) await load(ctx).catch(() => undefined);
        if (isOfflineGrantDenied(error)) set({ error: error.reason === "clock_untrusted" ? "grant_clock" : "grant_denied", ready: true });
        else if (storageOnFailure || ctx === null) set({ error: "storage", ready: true });
        throw error;
      } finally {
        lease.release();
        set({ busy: false });
      }
    })();
    running = job;
    try {
      return await job;
    } finally {
      running = null;
    }
  }

  const loadOnly = () => run(async () => undefined).catch((error: unknown) => log("station: product label work could not load", error));

  function canAccept(): boolean {
    const s = state;
    return !recovery && current() && s.ready && !s.busy && running === null && s.error === null && !s.closed && usable(duplicate) && !unfinished(s.job);
  }

  async function accept(event: ScanEvent, _code: unknown, codeHash: string): Promise<ScanLabelAnswer> {
    if (!canAccept()) return { kind: "busy" };
    return run(async (ctx) => {
      const newId = deps.newId ?? (() => crypto.randomUUID());
      const jobId = newId();
      const attemptId = newId();
      const contextRead = db.all<{ validation_print_context: string | null }>("SELECT validation_print_context FROM shift_mirror WHERE id = ?", [shiftId]);
      // What the accept decides on is read while the label is rendered:
      // those reads need none of it, and nothing is written before the accept.
      const reads = startLabelAcceptReads(db, { ownership: ctx.ownership, jobId, eventId: event.eventId, shiftId, operatorId: deps.operatorId }, deps.grantOptions);
      const stored = await contextRead;
      const context = parseValidationPrintContext(stored[0]?.validation_print_context ?? null);
      if (context === null || context.labelContext === null) throw new Error(LABEL_WORK_TEXT.contextMissing);
      const printer = ctx.printer;
      if (printer === null) throw new Error(LABEL_WORK_TEXT.printerUnconfigured);
      const acceptance = await prepareProductLabelAcceptance({
        raw: event.raw,
        jobId,
        eventId: event.eventId,
        attemptId,
        shiftId,
        terminalId: event.terminalId ?? deps.deviceId,
        deviceId: deps.deviceId,
        operatorId: deps.operatorId,
        credentialOwnership: ctx.ownership,
        acceptedAt: event.scannedAt,
        policy: context.policy,
        labelContext: { ...context.labelContext, operatorName: deps.operatorName },
        language: printer.language,
        dpi: printer.dpi,
        rasterizeText: deps.rasterizeText ?? rasterizeTextOnCanvas,
      });
      if (!current()) return { kind: "busy" } as const;
      let result;
      try {
        result = await acceptProductLabelWithGrants(db, acceptance, generation, deps.grantOptions, printer, reads);
      } catch (error) {
        // Stored with the same acceptance after all: the code is taken.
        const job = await readProductLabelJob(db, ctx.ownership, acceptance.jobId).catch(() => null);
        if (job === null || canonicalJsonDigest(job.acceptance) !== canonicalJsonDigest(acceptance)) throw error;
        result = { kind: "accepted" as const, jobId: acceptance.jobId };
      }
      if (result.kind === "busy") return { kind: "busy" } as const;
      if (result.kind === "duplicate") {
        const [firstScannedAt, reason] = await Promise.all([readFirstScannedAt(db, codeHash), classifyValidationCode(db, shiftId, codeHash)]);
        return { kind: "duplicate", firstScannedAt, reason } as const;
      }
      shownJobId = acceptance.jobId;
      const pinned = "pinned" in result ? result.pinned : undefined;
      if (!pinned) await pinPrinterDestination(db, productLabelDestination(ctx.ownership, acceptance.jobId, acceptance.preparedEvent.attemptId), printer);
      try {
        await sendPreparedAttempt(ctx, acceptance.jobId, pinned ? storedJob(acceptance, pinned) : undefined);
      } catch (error) {
        // The code is accepted; the label is left to the verification dialog.
        log("station: product label send failed", error);
        await load(ctx).catch(() => undefined);
        set({ error: "storage" });
      }
      return { kind: "accepted" } as const;
    });
  }

  async function verify(raw: string): Promise<LabelVerification> {
    const job = state.job;
    if (!current() || running !== null || state.paused || job === null) return "stale";
    if (job.status !== "awaiting_verification" && job.attemptState !== "delivery_unknown") return "stale";
    try {
      const answer = await run((ctx) => verifyProductLabel(ctx, job.jobId, raw, job.attemptId));
      if (answer !== "stale") set({ result: answer });
      return answer;
    } catch (error) {
      log("station: product label verification failed", error);
      set({ error: "storage" });
      return "stale";
    }
  }

  async function skip(jobId: string, attemptId: string): Promise<boolean> {
    const s = state;
    const job = s.job;
    if (!current() || running !== null || s.paused || !s.ready || s.closed || s.error !== null) return false;
    if (job === null || job.jobId !== jobId || job.attemptId !== attemptId || job.status !== "awaiting_verification" || job.ownershipConflict) return false;
    return run((ctx) => skipProductLabelVerification(ctx, jobId, attemptId));
  }

  async function reprint(jobId: string, reason: ReprintReason, chosen?: PrinterProfile | null): Promise<void> {
    if (recovery && jobId !== recoveryJobId) throw new DomainError(RECOVERY_UNAVAILABLE, RECOVERY_UNAVAILABLE);
    await run(async (ctx) => {
      let printer: PrinterProfile | null = null;
      if (chosen) {
        printer = printers.find((p) => p.id === chosen.id) ?? null;
        if (printer === null) throw new Error(LABEL_WORK_TEXT.printerGone);
      }
      const closed = state.closed;
      await reprintProductLabel({ ...ctx, recovery: closed }, { jobId, shiftId, reason, printer });
      shownJobId = jobId;
      await sendPreparedAttempt({ ...ctx, recovery: closed }, jobId);
    }, false);
  }

  return {
    isActive: () => true,
    accept,
    verify,
    skip,
    reprint,
    canAccept,
    phase: () => (!state.ready ? "loading" : state.busy ? "busy" : state.error !== null ? "error" : "ready"),
    awaitingVerification: () => {
      const job = state.job;
      return job !== null && job.status !== "completed" && (job.status === "awaiting_verification" || job.attemptState === "delivery_unknown");
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    getSnapshot: () => state,
    validationStatus: () => readValidationStatus(db, shiftId),
    printers: () => printers,
    // A pause that failed after closing the work opens it again with its queue.
    open() {
      stopped = false;
      return loadOnly();
    },
    retry: loadOnly,
    checkPrinter: loadOnly,
    async list() {
      const ownership = await generationOwnership(generation);
      if (ownership === undefined) throw new Error(LABEL_WORK_TEXT.ownerMissing);
      const jobs = await listProductLabelJobs(db, ownership, shiftId);
      return recovery ? jobs.filter((j) => j.jobId === recoveryJobId) : jobs;
    },
    async resumePrepared() {
      const job = state.job;
      if (job === null || job.attemptState !== "prepared") return;
      await run((ctx) => sendPreparedAttempt(ctx, job.jobId));
    },
    async changePreparedPrinter(printer) {
      const job = state.job;
      if (job === null) throw new Error(LABEL_WORK_TEXT.unavailable);
      await run((ctx) => changePreparedPrinter(ctx, job.jobId, job.printer, printer), false);
    },
    setVerificationPaused(paused) {
      set({ paused });
    },
    async idle() {
      while (running !== null) await running.catch(() => undefined);
    },
    async close() {
      stopped = true;
      while (running !== null) await running.catch(() => undefined);
    },
  };
}

export interface ProductLabelWorkInputs {
  db: StationDb;
  shiftId: string;
  generation: CredentialGeneration | null;
  /** The shift's stored print context asks for duplicate labels. */
  printsLabels: boolean;
  deviceId: string | null;
  operatorId: string;
  operatorName: string | null;
  settings(): Promise<RoutingSettings | null>;
  print: PrintFunction | null;
  floorWork: FloorWorkRegistry;
  recoveryJobId?: string | null;
  grantOptions?: GrantPathOptions;
}

/**
 * The label work of a printing shift: one controller per shift while a
 * credential generation exists and the shift prints duplicates, opened
 * once and registered as floor work so the root can wait for or close it.
 */
export function useProductLabelWork(inputs: ProductLabelWorkInputs): ProductLabelWorkController | null {
  const latest = useRef(inputs);
  latest.current = inputs;
  const { db, shiftId, generation, printsLabels, deviceId, operatorId, recoveryJobId } = inputs;
  const controller = useMemo(() => {
    if (!printsLabels || generation === null || deviceId === null) return null;
    const i = latest.current;
    return createProductLabelWork({
      db,
      shiftId,
      generation,
      deviceId,
      operatorId,
      operatorName: i.operatorName,
      settings: () => latest.current.settings(),
      print: i.print === null ? null : (target, bytes) => latest.current.print!(target, bytes),
      recoveryJobId: recoveryJobId ?? null,
      rasterizeText: rasterizeTextOnCanvas,
      ...(i.grantOptions ? { grantOptions: i.grantOptions } : {}),
    });
  }, [db, shiftId, generation, printsLabels, deviceId, operatorId, recoveryJobId]);
  useEffect(() => {
    if (controller === null) return;
    const unregister = latest.current.floorWork.register({ idle: () => controller.idle(), close: () => controller.close() });
    void controller.open();
    return () => {
      void controller.close().finally(unregister);
    };
  }, [controller]);
  return controller;
}
