// The screens of product-label work on a printing shift: the panel in place
// of the box, the verification dialog that holds the floor while a label is
// unfinished, the reprint dialog with its reasons, the shift's label history
// and the dialog that finishes a job left by a device replacement. They
// draw the label port's state and call its operations; nothing here writes.
import { useEffect, useState, useSyncExternalStore } from "react";
import type { ScanSource } from "../../devices/hardware";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { ProductLabelJobSummary, ReprintReason, ValidationStatus } from "../../devices/productLabels";
import { useTexts, type Language, type Translate } from "../../foundation/texts";
import { Banner, Button, ModalDialog, SelectField } from "../../foundation/widgets";
import type { ProductLabelPort, ProductLabelWorkState } from "./productLabelPort";
import { offlineGrantDenialText } from "../../link/grants/denialTexts";
import { dateTimeFormat } from "../../foundation/intl";
import "./productLabels.css";

export const REPRINT_REASONS: readonly ReprintReason[] = ["not_printed", "damaged", "lost"];

const REASON_KEYS = {
  not_printed: "productLabels.reasons.not_printed",
  damaged: "productLabels.reasons.damaged",
  lost: "productLabels.reasons.lost",
} as const satisfies Record<ReprintReason, string>;

export function useProductLabelState(port: ProductLabelPort): ProductLabelWorkState {
  return useSyncExternalStore(port.subscribe, port.getSnapshot, port.getSnapshot);
}

/** The text of a job's state as the operator reads it. */
type StateKey =
  | "productLabels.waiting"
  | "productLabels.verified"
  | "productLabels.skipped"
  | "productLabels.sent"
  | "productLabels.verify"
  | "productLabels.unknown"
  | "productLabels.failedBeforeSend"
  | "productLabels.printing";

export function labelStateKey(job: ProductLabelJobSummary | null): StateKey {
  if (job === null) return "productLabels.waiting";
  if (job.verificationOutcome === "verified") return "productLabels.verified";
  if (job.verificationOutcome === "skipped") return "productLabels.skipped";
  if (job.status === "completed") return "productLabels.sent";
  if (job.status === "awaiting_verification") return "productLabels.verify";
  if (job.attemptState === "delivery_unknown") return "productLabels.unknown";
  if (job.attemptState === "failed_before_send") return "productLabels.failedBeforeSend";
  return "productLabels.printing";
}

const suffix = (job: ProductLabelJobSummary) => `…${job.codeSuffix}`;

/** Printers that can print a job's saved bytes: the same language and resolution. */
export function compatiblePrinters(printers: readonly PrinterProfile[], job: Pick<ProductLabelJobSummary, "language" | "dpi">): PrinterProfile[] {
  return printers.filter((p) => p.language === job.language && p.dpi === job.dpi);
}

export function ProductLabelPanel({ port }: { port: ProductLabelPort }) {
  const { t } = useTexts();
  const s = useProductLabelState(port);
  const denial = grantDenialOf(s, t);
  return (
    <section className="work-box product-label-panel" data-testid="product-label-panel">
      <h2>{t("productLabels.title")}</h2>
      <p className="work-box__readout" data-testid="product-label-state">
        {s.busy ? t("productLabels.saving") : t(labelStateKey(s.job))}
        {s.job && <span className="mono"> {suffix(s.job)}</span>}
      </p>
      <p data-testid="product-label-hint">{s.verification === "required" ? t("productLabels.requiredHint") : t("productLabels.noneHint")}</p>
      {denial !== null && (
        <p role="alert" data-testid="product-label-denial">
          {denial}
        </p>
      )}
    </section>
  );
}

/** How often the validation status is read again while the work screen is up. */
export const VALIDATION_STATUS_READ_MS = 1_000;

const STATUS_LOCALES: Readonly<Record<Language, string>> = { ru: "ru-RU", en: "en-US" };

function historyDate(at: string, language: string): string {
  const date = new Date(at);
  const locale = STATUS_LOCALES[(language.startsWith("ru") ? "ru" : "en") satisfies Language];
  return Number.isNaN(date.getTime()) ? at : dateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium" }).format(date);
}

/**
 * What the shift knows of its codes beyond this station: whether codes of
 * earlier shifts may be processed again, when the server's history was
 * checked, and how many accepted codes wait for or failed the server's
 * confirmation. Read once a second, one read at a time; a failed read
 * hides the counts until a read succeeds again.
 */
export function ValidationStatusPanel({ port, intervalMs = VALIDATION_STATUS_READ_MS }: { port: ProductLabelPort; intervalMs?: number }) {
  const { t, language } = useTexts();
  const s = useProductLabelState(port);
  const [status, setStatus] = useState<ValidationStatus | null>(null);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = () => {
      port.validationStatus().then(
        (next) => live && setStatus(next),
        () => live && setStatus(null),
      ).finally(() => {
        if (live) timer = setTimeout(read, intervalMs);
      });
    };
    read();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [port, intervalMs]);
  return (
    <section className="validation-status" data-testid="validation-status">
      <p data-testid="validation-reprocessing">{s.reprocessing ? t("productLabels.reprocessingEnabled") : t("productLabels.reprocessingDisabled")}</p>
      {status !== null && (
        <>
          <p data-testid="validation-history">
            {status.fetchedAt !== null ? t("productLabels.historyChecked", { date: historyDate(status.fetchedAt, language) }) : t("productLabels.historyUnknown")}
          </p>
          <p data-testid="validation-counts">
            {t("productLabels.processed", { count: status.processed })} · {t("productLabels.processingPending", { count: status.pending })}
          </p>
          {status.conflicts > 0 && <Banner tone="error">{t("productLabels.processingConflicts", { count: status.conflicts })}</Banner>}
        </>
      )}
    </section>
  );
}

type InstructionKey =
  | "productLabels.recoveryHint"
  | "productLabels.closedHint"
  | "productLabels.unknownHint"
  | "productLabels.preparedHint"
  | "productLabels.failedHint"
  | "productLabels.scanHint";

function instructionKey(s: ProductLabelWorkState, job: ProductLabelJobSummary): InstructionKey {
  if (s.recovery) return "productLabels.recoveryHint";
  if (s.closed) return "productLabels.closedHint";
  if (job.attemptState === "delivery_unknown") return "productLabels.unknownHint";
  if (job.attemptState === "prepared") return "productLabels.preparedHint";
  if (job.attemptState === "failed_before_send") return "productLabels.failedHint";
  return "productLabels.scanHint";
}

function titleOf(s: ProductLabelWorkState, t: Translate): string {
  if (s.error === "printer") return t("productLabels.printerSetup");
  if (s.error === "storage") return t("productLabels.storageError");
  const denial = grantDenialOf(s, t);
  if (denial !== null) return denial;
  if (s.job?.status === "awaiting_verification") return t("productLabels.scanTitle");
  return t(labelStateKey(s.job));
}

function errorTextOf(s: ProductLabelWorkState, t: Translate): string | null {
  if (s.error === "another_shift") return t("productLabels.anotherShift");
  if (s.error === "printer") return t("box.printRecovery.errors.printerUnconfigured");
  if (s.error === "storage") return t("productLabels.storageError");
  return grantDenialOf(s, t);
}

// The same texts as a refused task entry: the unit was refused before anything was written.
function grantDenialOf(s: ProductLabelWorkState, t: Translate): string | null {
  if (s.error === "grant_clock") return t(offlineGrantDenialText("clock_untrusted"));
  if (s.error === "grant_denied") return t(offlineGrantDenialText("denied"));
  return null;
}

// The attempt's pinned printer; while the attempt is only prepared it may
// be moved to another printer that prints the same bytes.
function PinnedPrinter({ port, job, disabled }: { port: ProductLabelPort; job: ProductLabelJobSummary; disabled: boolean }) {
  const { t } = useTexts();
  const [choosing, setChoosing] = useState(false);
  const [choice, setChoice] = useState("");
  const [failed, setFailed] = useState(false);
  const candidates = compatiblePrinters(port.printers(), job);
  const changeable = job.attemptState === "prepared" && !job.ownershipConflict;
  return (
    <div className="product-label-printer" data-testid="product-label-printer">
      <p>
        {t("printerRouting.destination")}: {job.printer?.name ?? t("printerRouting.legacyDestination")}
      </p>
      {changeable && !choosing && (
        <Button variant="secondary" disabled={disabled} onClick={() => (setChoosing(true), setChoice(job.printer?.id ?? ""), setFailed(false))}>
          {t("printerRouting.changePrinter")}
        </Button>
      )}
      {changeable && choosing && (
        <>
          <SelectField
            label={t("printerRouting.changePrinter")}
            options={candidates.map((p) => ({ value: p.id, label: p.name }))}
            value={choice}
            placeholder={t("printerRouting.selectPrinter")}
            size="floor"
            error={failed ? t("printerRouting.changeFailed") : undefined}
            onValueChange={setChoice}
          />
          <Button
            disabled={disabled || !candidates.some((p) => p.id === choice)}
            onClick={() => {
              const next = candidates.find((p) => p.id === choice);
              if (!next) return;
              port.changePreparedPrinter(next).then(
                () => setChoosing(false),
                () => setFailed(true),
              );
            }}
          >
            {t("printerRouting.useForLabel")}
          </Button>
          <Button variant="secondary" onClick={() => setChoosing(false)}>
            {t("printerRouting.cancel")}
          </Button>
        </>
      )}
    </div>
  );
}

export interface ProductLabelVerificationProps {
  port: ProductLabelPort;
  onPause(): void;
  onSetUpPrinter(): void;
}

/** The label work's dialog over the work screen while it holds the floor. */
export function ProductLabelVerification({ port, onPause, onSetUpPrinter }: ProductLabelVerificationProps) {
  const { t } = useTexts();
  const s = useProductLabelState(port);
  const [reprintOf, setReprintOf] = useState<ProductLabelJobSummary | null>(null);
  const job = s.job;
  const awaiting = job?.status === "awaiting_verification";
  const conflict = job?.ownershipConflict ?? false;
  const errorText = errorTextOf(s, t);
  const openReprint = (j: ProductLabelJobSummary) => {
    port.setVerificationPaused(true);
    setReprintOf(j);
  };
  const closeReprint = () => {
    port.setVerificationPaused(false);
    setReprintOf(null);
  };
  const footer = (
    <>
      {s.error !== null && (
        <Button variant="primary" size="floor" disabled={s.busy} onClick={() => void port.retry()}>
          {t("productLabels.retry")}
        </Button>
      )}
      {job && job.attemptState === "prepared" && (
        <Button variant="primary" size="floor" disabled={s.busy || conflict} onClick={() => void port.resumePrepared()}>
          {t("productLabels.sendPrepared")}
        </Button>
      )}
      {job && job.attemptState !== "prepared" && (
        <Button variant="secondary" size="floor" disabled={s.busy || job.attemptState === "sending" || conflict} onClick={() => openReprint(job)}>
          {awaiting ? t("productLabels.labelProblem") : t("productLabels.reprint")}
        </Button>
      )}
      {job && awaiting && !s.closed && !conflict && (
        <Button variant="secondary" size="floor" disabled={s.busy} onClick={() => void port.skip(job.jobId, job.attemptId)}>
          {t("productLabels.skip")}
        </Button>
      )}
      {(s.error === "printer" || job?.attemptState === "failed_before_send") && (
        <Button variant="secondary" size="floor" onClick={onSetUpPrinter}>
          {t("productLabels.printerSetup")}
        </Button>
      )}
    </>
  );
  return (
    <>
      <ModalDialog
        open
        title={titleOf(s, t)}
        onClose={onPause}
        backLabel={t("productLabels.pause")}
        backPlacement="footer"
        className={awaiting ? "product-label-dialog product-label-dialog--warn" : "product-label-dialog"}
        footer={footer}
      >
        <div className="product-label-verification" data-testid="product-label-verification" data-awaiting={awaiting ? "true" : "false"}>
          {job && <PinnedPrinter port={port} job={job} disabled={s.busy} />}
          {/* Without a job nothing was printed: there is no label to scan,
              only the error that holds the floor and its way out. */}
          {job && (
            <p className="product-label-verification__code" data-testid="product-label-code">
              {suffix(job)}
            </p>
          )}
          {job && (
            <p className="product-label-verification__instruction" data-testid="product-label-instruction">
              {t(instructionKey(s, job))}
            </p>
          )}
          {(s.result === "mismatch" || s.result === "invalid") && (
            <Banner tone="error">{s.result === "mismatch" ? t("productLabels.mismatch") : t("productLabels.invalid")}</Banner>
          )}
          {errorText !== null && <Banner tone="error">{errorText}</Banner>}
          {conflict && <Banner tone="warn">{t("productLabels.ownershipConflict")}</Banner>}
          {awaiting && <p className="product-label-verification__hint">{t("productLabels.skipHint")}</p>}
          {(s.busy || job) && (
            <p className="product-label-verification__waiting" role="status">
              {s.busy ? t("productLabels.saving") : t("productLabels.waitScan")}
            </p>
          )}
        </div>
      </ModalDialog>
      {reprintOf && <ProductLabelReprintDialog port={port} job={reprintOf} onClose={closeReprint} />}
    </>
  );
}

export interface ProductLabelReprintDialogProps {
  port: ProductLabelPort;
  job: ProductLabelJobSummary;
  onClose(): void;
}

export function ProductLabelReprintDialog({ port, job, onClose }: ProductLabelReprintDialogProps) {
  const { t } = useTexts();
  const candidates = compatiblePrinters(port.printers(), job);
  const [reason, setReason] = useState<ReprintReason | null>(null);
  const [printerId, setPrinterId] = useState(job.printer && candidates.some((p) => p.id === job.printer!.id) ? job.printer.id : (candidates[0]?.id ?? ""));
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const print = () => {
    if (reason === null || running) return;
    setRunning(true);
    setFailed(false);
    port.reprint(job.jobId, reason, candidates.find((p) => p.id === printerId) ?? null).then(
      () => onClose(),
      () => {
        setRunning(false);
        setFailed(true);
      },
    );
  };
  return (
    <ModalDialog
      open
      title={t("productLabels.reprintTitle")}
      onClose={onClose}
      backLabel={t("productLabels.back")}
      backDisabled={running}
      backPlacement="footer"
      footer={
        <Button variant="primary" size="floor" disabled={reason === null || running} loading={running} onClick={print}>
          {t("productLabels.reprint")}
        </Button>
      }
    >
      <div data-testid="product-label-reprint">
        <SelectField
          label={t("printerRouting.destination")}
          options={candidates.map((p) => ({ value: p.id, label: p.name }))}
          value={printerId}
          placeholder={t("printerRouting.selectPrinter")}
          size="floor"
          disabled={running}
          onValueChange={setPrinterId}
        />
        <fieldset>
          <legend>{t("productLabels.reasonHint")}</legend>
          {REPRINT_REASONS.map((r) => (
            <label key={r}>
              <input type="radio" name="product-label-reprint-reason" value={r} checked={reason === r} disabled={running} onChange={() => setReason(r)} />{" "}
              {t(REASON_KEYS[r])}
            </label>
          ))}
        </fieldset>
        {failed && <Banner tone="error">{t("productLabels.reprintFailed")}</Banner>}
      </div>
    </ModalDialog>
  );
}

export interface ProductLabelHistoryProps {
  port: ProductLabelPort;
  onClose(): void;
}

/** "Exceptions" on a printing shift: the shift's labels, each of which may be printed again. */
export function ProductLabelHistory({ port, onClose }: ProductLabelHistoryProps) {
  const { t } = useTexts();
  const s = useProductLabelState(port);
  const [jobs, setJobs] = useState<ProductLabelJobSummary[] | "loading" | "failed">("loading");
  const [reprintOf, setReprintOf] = useState<ProductLabelJobSummary | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let live = true;
    port.list().then(
      (list) => live && setJobs(list),
      () => live && setJobs("failed"),
    );
    return () => {
      live = false;
    };
  }, [port, reads]);
  const canReprint = !s.busy && port.canAccept();
  return (
    <>
      <ModalDialog open title={t("productLabels.history")} onClose={onClose} backLabel={t("productLabels.back")} backPlacement="footer">
        {jobs === "loading" ? (
          <p role="status">{t("productLabels.saving")}</p>
        ) : jobs === "failed" ? (
          <Banner tone="error">{t("productLabels.storageError")}</Banner>
        ) : jobs.length === 0 ? (
          <p>{t("productLabels.emptyHistory")}</p>
        ) : (
          <ul data-testid="product-label-history">
            {jobs.map((job) => (
              <li key={job.jobId} data-job-id={job.jobId}>
                <span className="mono">{suffix(job)}</span> <span>{t(labelStateKey(job))}</span> <span>{t("productLabels.attempt", { count: job.attemptNo })}</span>{" "}
                <Button
                  variant="secondary"
                  disabled={!canReprint || job.ownershipConflict}
                  onClick={() => {
                    port.setVerificationPaused(true);
                    setReprintOf(job);
                  }}
                >
                  {t("productLabels.reprint")}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </ModalDialog>
      {reprintOf && (
        <ProductLabelReprintDialog
          port={port}
          job={reprintOf}
          onClose={() => {
            port.setVerificationPaused(false);
            setReprintOf(null);
            setReads((n) => n + 1);
          }}
        />
      )}
    </>
  );
}

export interface ProductLabelRecoveryDialogProps {
  /** The label work of the recovery job, opened by the caller. */
  port: ProductLabelPort;
  scanSource: ScanSource;
  onSetUpPrinter(): void;
  /** After "Pause": the work is closed. */
  onClose(): void;
}

/** Finishes a label job left by a device replacement; its scans go to the label's verification. */
export function ProductLabelRecoveryDialog({ port, scanSource, onSetUpPrinter, onClose }: ProductLabelRecoveryDialogProps) {
  const { t } = useTexts();
  const s = useProductLabelState(port);
  const [closing, setClosing] = useState(false);
  useEffect(() => scanSource.start((raw) => void port.verify(raw).catch(() => undefined)), [scanSource, port]);
  const pause = () => {
    if (closing) return;
    setClosing(true);
    void port.close().finally(onClose);
  };
  if (!s.ready || (s.error === "storage" && s.job === null) || s.job?.status === "completed") {
    const text = !s.ready ? t("productLabels.restoring") : s.error === "storage" ? t("productLabels.storageError") : t("productLabels.verified");
    return (
      <ModalDialog open title={text} onClose={pause} backLabel={t("productLabels.pause")} backDisabled={closing} backPlacement="footer">
        <p role="status" data-testid="product-label-recovery">
          {text}
        </p>
      </ModalDialog>
    );
  }
  return <ProductLabelVerification port={port} onPause={pause} onSetUpPrinter={onSetUpPrinter} />;
}
