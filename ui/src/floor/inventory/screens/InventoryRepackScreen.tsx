// The repack screen: the open box with its positions, the prompt of the
// phase, the label of a closed box printed at once, the corrections and
// reprint dialog, and the two date dialogs. Every write goes through the
// port one at a time in the screen's scan queue; scans are taken only while
// no label is pending, nothing prints or corrects, and no dialog is open.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ScanSource } from "../../../devices/hardware";
import { parseSsccInput } from "../../../devices/codes/gs1";
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import { useTexts, type Translate } from "../../../foundation/texts";
import { Banner, Button, DatePicker, ModalDialog, NumericKeypad, SelectField } from "../../../foundation/widgets";
import { createScanQueue, type ScanQueue } from "../../work/scanQueue";
import type { InventoryManifest } from "../protocol/records";
import type { RepackAnswer } from "../repack/repack";
import { InventoryPrintRecoveryStaleError, type RepackPrintResult } from "../repack/repackPrint";
import type { RepackPort, RepackScreenFacts } from "../repack/repackPort";
import type { ReprintMatch } from "../store/repackStore";
import { inventoryStatusLine } from "./statusLine";
import "./repack.css";

export const REPACK_LOG = {
  hydration: "station: repack hydration failed",
  scan: "station: repack scan write failed",
  print: "station: inventory box print persistence failed",
  printRecovery: "station: inventory print recovery persistence failed",
  correction: "station: repack correction failed",
  dateChange: "station: repack date change failed",
  dateAdoption: "station: repack date adoption failed",
  leave: "station: repack leave failed",
  remoteReprint: "station: remote inventory reprint failed",
  reprintRecovery: "station: inventory reprint recovery persistence failed",
  retryRecovery: "station: inventory print retry recovery persistence failed",
} as const;

export interface InventoryRepackScreenProps {
  port: RepackPort;
  manifest: InventoryManifest;
  scanSource: ScanSource;
  /** An offline-grant notice of the floor, shown above the content. */
  offlineGrantNotice?: string | null;
  /** Events still to deliver, for the status line. */
  pendingCount?: number;
  /** The delivery's last attempt failed: the status line says the events do not go out. */
  deliveryFailing?: boolean;
  nudge?: () => void;
  /** Leaves the inventory; true when it is left (the floor goes back to task selection). */
  leave(queue: ScanQueue): Promise<boolean>;
  onPrinterSetup?: () => void;
  /** True while a label of this screen is pending or printing: the floor must not start print recovery of its own. */
  onPrintRecoveryActive?: (active: boolean) => void;
  registerScanQueue?: (queue: ScanQueue | null) => void;
  /** Hands over the screen's refresh, for a progress page that changed what it shows. */
  onRefreshRequest?: (refresh: () => void) => void;
  locale?: string;
  log?: (message: string, error?: unknown) => void;
}

type PrintDisplay = { state: "printing"; boxId: string } | { state: "done"; result: RepackPrintResult };

interface HeldScan {
  raw: string;
  codeDate: string;
  boxDate: string;
  itemCount: number;
}

const ERROR_KEYS = {
  template_missing: "inventory.repack.print.errors.templateMissing",
  printer_unconfigured: "inventory.repack.print.errors.printerUnconfigured",
  render_failed: "inventory.repack.print.errors.renderFailed",
  transport_failed: "inventory.repack.print.errors.transportFailed",
  persistence_failed: "inventory.repack.print.errors.persistenceFailed",
} as const;

function printErrorText(t: Translate, code: string | null): string {
  const key = ERROR_KEYS[(code ?? "persistence_failed") as keyof typeof ERROR_KEYS] ?? ERROR_KEYS.persistence_failed;
  return t(key);
}

function formatDate(date: string | null | undefined, locale: string): string {
  if (!date) return "—";
  const parsed = new Date(`${date}T00:00:00.000Z`);
  return Number.isNaN(parsed.getTime()) ? date : parsed.toLocaleDateString(locale, { timeZone: "UTC" });
}

function promptOf(t: Translate, facts: RepackScreenFacts | null): string {
  if (facts === null) return t("inventory.repack.awaiting");
  switch (facts.phase) {
    case "awaiting-old-box":
      return t("inventory.repack.awaiting");
    case "scanning":
      return t("inventory.repack.scanning");
    case "closed-pending-print":
      return t("inventory.repack.pendingPrint");
    case "invalidated":
      return facts.box?.invalidationSource === "admin" ? t("inventory.repack.adminInvalidated") : t("inventory.repack.invalidated");
  }
}

function answerText(t: Translate, answer: RepackAnswer): string {
  if (answer.verdict === "old-box-selected") return t("inventory.repack.oldSelected");
  if (answer.verdict === "expected" || answer.verdict === "capacity-closed") return t("inventory.repack.accepted");
  if (answer.verdict === "date-mismatch") return t("inventory.repack.sourceDateMismatch");
  if (answer.verdict === "invalid") return t("inventory.work.verdict.invalid");
  return t("inventory.repack.discrepancy");
}

export function InventoryRepackScreen(props: InventoryRepackScreenProps) {
  const { t, language } = useTexts();
  const locale = props.locale ?? (language === "en" ? "en-US" : "ru-RU");
  const { port, manifest } = props;
  const log = useMemo(() => props.log ?? ((m: string, e?: unknown) => console.error(m, e)), [props.log]);
  const [facts, setFacts] = useState<RepackScreenFacts | null>(null);
  const [answer, setAnswer] = useState<RepackAnswer | null>(null);
  const [writeFailed, setWriteFailed] = useState(false);
  const [printDisplay, setPrintDisplay] = useState<PrintDisplay | null>(null);
  const [busy, setBusy] = useState(false);
  const [held, setHeld] = useState<HeldScan | null>(null);
  const [correctionsOpen, setCorrectionsOpen] = useState(false);
  const [dateOpen, setDateOpen] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [leaveFailed, setLeaveFailed] = useState(false);
  const printing = useRef(false);
  // True while any print runs (a remote reprint too): scans wait for it, so
  // no scan and no print outcome take a device sequence at the same time.
  const [printRunning, setPrintRunning] = useState(false);
  const seenPrint = useRef<string | null>(null);
  const factsRef = useRef<RepackScreenFacts | null>(null);
  factsRef.current = facts;

  const refresh = useCallback(async () => {
    try {
      const next = await port.read();
      setFacts(next);
      return next;
    } catch (error) {
      log(REPACK_LOG.hydration, error);
      setWriteFailed(true);
      return null;
    }
  }, [port, log]);

  useEffect(() => {
    props.onRefreshRequest?.(() => void refresh());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  const queue = useMemo(
    () =>
      createScanQueue<RepackAnswer | null>({
        process: async (raw) => {
          try {
            const result = await port.scan(raw);
            setWriteFailed(false);
            if (result.verdict === "source-date-mismatch" && result.sourceProductionDate !== null) {
              queue.discardBufferedScans();
              setHeld({ raw, codeDate: result.sourceProductionDate, boxDate: factsRef.current?.box?.productionDate ?? "", itemCount: result.itemCount });
              return result;
            }
            if (result.verdict === "old-box-selected") setPrintDisplay(null);
            if (result.verdict === "capacity-closed") setBusy(true);
            setAnswer(result);
            return result;
          } catch (error) {
            log(REPACK_LOG.scan, error);
            setWriteFailed(true);
            setAnswer(null);
            return null;
          } finally {
            props.nudge?.();
            await refresh();
          }
        },
      }),
    // The queue lives as long as the screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [port],
  );

  useEffect(() => {
    props.registerScanQueue?.(queue);
    return () => {
      props.registerScanQueue?.(null);
      void queue.close();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queue]);

  // Opening: the date defaults to the first day of the task's range.
  useEffect(() => {
    void (async () => {
      const first = await refresh();
      if (first !== null && first.activeDate === null) {
        try {
          await port.setDate(manifest.productionDateFrom);
        } catch (error) {
          log(REPACK_LOG.hydration, error);
        }
        await refresh();
      }
    })();
  }, [port, manifest.productionDateFrom, refresh, log]);

  const runPrint = useCallback(
    async (work: () => Promise<RepackPrintResult | null>, boxId: string | null, kind: RepackPrintResult["kind"] = "initial") => {
      if (printing.current) return;
      printing.current = true;
      setPrintRunning(true);
      if (boxId !== null) setPrintDisplay({ state: "printing", boxId });
      try {
        await queue.idle();
        const result = await work();
        if (result !== null) setPrintDisplay({ state: "done", result });
        else setPrintDisplay(null);
      } catch (error) {
        if (!(error instanceof InventoryPrintRecoveryStaleError)) {
          log(REPACK_LOG.print, error);
          if (boxId !== null) {
            const stuck = await port.failStuck(boxId).catch((e: unknown) => (log(REPACK_LOG.printRecovery, e), null));
            const box = factsRef.current?.box;
            setPrintDisplay({
              state: "done",
              result: stuck ?? {
                attemptId: "",
                boxId,
                kind,
                state: "failed",
                errorCode: "persistence_failed",
                sscc: box?.newSscc ?? "",
                quantity: box?.itemCount ?? 0,
                productionDate: box?.productionDate ?? "",
                attemptNumber: box?.printAttemptCount ?? 0,
              },
            });
          }
        }
      } finally {
        printing.current = false;
        setPrintRunning(false);
        setBusy(false);
        props.nudge?.();
        await refresh();
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [queue, port, refresh, log],
  );

  // Automatic printing of a closed box, once per box and print state seen.
  useEffect(() => {
    const box = facts?.box;
    if (!facts || facts.phase !== "closed-pending-print" || !box) return;
    const seen = `${box.boxId}:${box.printState}:${box.printAttemptCount}`;
    if (seenPrint.current === seen) return;
    seenPrint.current = seen;
    if (box.printState === "pending") void runPrint(() => port.print(box.boxId, "initial"), box.boxId);
    else if (box.printState === "printing") void runPrint(() => port.failStuck(box.boxId), box.boxId);
    else if (box.printState === "failed" && printDisplay === null) {
      setPrintDisplay({
        state: "done",
        result: {
          attemptId: "",
          boxId: box.boxId,
          kind: "initial",
          state: "failed",
          errorCode: (box.printErrorCode as RepackPrintResult["errorCode"]) ?? "persistence_failed",
          sscc: box.newSscc,
          quantity: box.itemCount,
          productionDate: box.productionDate,
          attemptNumber: box.printAttemptCount,
        },
      });
    }
  }, [facts, port, runPrint, printDisplay]);

  // A remote reprint request prints when nothing else does.
  useEffect(() => {
    if (!facts?.remoteReprintWaiting || printRunning || printing.current || facts.phase === "closed-pending-print") return;
    void runPrint(async () => {
      try {
        return await port.printRemoteReprint();
      } catch (error) {
        log(REPACK_LOG.remoteReprint, error);
        return null;
      }
    }, null);
  }, [facts, printRunning, port, runPrint, log]);

  // A failed label of a closed box holds the work until it prints. A failed
  // reprint does not: its box is closed and printed already, so scans and
  // leaving go on while the panel offers the retry (the next source box
  // clears the panel).
  const failedPrint = printDisplay?.state === "done" && printDisplay.result.state === "failed" && printDisplay.result.kind === "initial";
  const labelPending =
    printRunning ||
    facts?.phase === "closed-pending-print" || facts?.box?.printState === "printing" || printDisplay?.state === "printing" || failedPrint;
  const dialogOpen = correctionsOpen || dateOpen || held !== null;
  const accepting = facts !== null && !labelPending && !busy && !dialogOpen && !leaving;
  const controlsDisabled = labelPending || busy || leaving;

  useEffect(() => {
    props.onPrintRecoveryActive?.(facts === null || labelPending || busy);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [facts, labelPending, busy]);

  const [ssccField, setSsccField] = useState("");
  // One scan subscription for the screen's life. A line read while the
  // screen takes no scans (a label pending or printing, a correction, a
  // dialog, a leave) is answered as a scan that was not saved, so the
  // operator scans it again; the corrections dialog takes an SSCC into its
  // field. Nothing read is dropped unseen.
  const intake = useRef<(raw: string) => void>(() => undefined);
  intake.current = (raw) => {
    if (accepting && !printing.current && queue.enqueue(raw)) return;
    if (correctionsOpen) {
      const sscc = parseSsccInput(raw);
      if (sscc !== null) {
        setSsccField(sscc);
        return;
      }
    }
    setWriteFailed(true);
    setAnswer(null);
  };
  // Whether that subscription stands, shown on the prompt while the screen
  // takes scans: a line is taken from then on.
  const [listening, setListening] = useState(false);
  useEffect(() => {
    let live = true;
    const stop = props.scanSource.start(
      (raw) => intake.current(raw),
      () => live && setListening(true),
    );
    return () => {
      live = false;
      setListening(false);
      stop();
    };
  }, [props.scanSource]);

  const correction = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await queue.run(work);
    } catch (error) {
      log(REPACK_LOG.correction, error);
      setWriteFailed(true);
    } finally {
      setBusy(false);
      props.nudge?.();
      await refresh();
    }
  };

  const retry = () => {
    if (printDisplay?.state !== "done") return;
    const result = printDisplay.result;
    const recovered = result.kind === "reprint" && result.attemptId !== "" ? result.attemptId : null;
    void runPrint(async () => {
      await port.failStuck(result.boxId).catch((e: unknown) => log(REPACK_LOG.retryRecovery, e));
      return port.print(result.boxId, result.kind, recovered);
    }, result.boxId, result.kind);
  };

  const onLeave = async () => {
    setLeaving(true);
    setLeaveFailed(false);
    try {
      if (!(await props.leave(queue))) throw new Error("leave failed");
    } catch (error) {
      log(REPACK_LOG.leave, error);
      queue.open();
      setLeaveFailed(true);
    } finally {
      setLeaving(false);
    }
  };

  const box = facts?.box ?? null;
  const capacity = box?.capacity ?? manifest.boxCapacity;
  return (
    <section className="inventory-repack" data-testid="inventory-repack">
      <header>
        <h1>{t("inventory.repack.title")}</h1>
        <p>
          {manifest.inventoryNumber} · {manifest.productName} · {t("inventory.modeRepack")}
        </p>
      </header>
      {props.offlineGrantNotice && <Banner tone="info">{props.offlineGrantNotice}</Banner>}
      <div className="inventory-repack__toolbar" data-testid="repack-toolbar">
        <span>
          {t("inventory.work.productionDate")}: <strong data-testid="repack-active-date">{formatDate(facts?.activeDate, locale)}</strong>
        </span>
        <span data-testid="repack-status">{inventoryStatusLine(t, { leaveFailed, pending: props.pendingCount ?? 0, deliveryFailing: props.deliveryFailing === true })}</span>
        <Button variant="secondary" disabled={controlsDisabled} onClick={() => setDateOpen(true)}>
          {t("inventory.work.change")}
        </Button>
        <Button variant="secondary" disabled={controlsDisabled} onClick={() => setCorrectionsOpen(true)}>
          {t("inventory.repack.corrections")}
        </Button>
        <Button variant="secondary" disabled={controlsDisabled} onClick={() => void onLeave()}>
          {leaving ? t("inventory.work.leaving") : t("inventory.work.leave")}
        </Button>
      </div>
      <p className="inventory-repack__prompt" data-testid="repack-prompt" data-scanner-listening={listening && accepting ? "true" : "false"}>
        {promptOf(t, facts)}
      </p>
      <div className="inventory-repack__box" data-testid="repack-box">
        <dl>
          <dt>{t("inventory.repack.oldBox")}</dt>
          <dd data-testid="repack-old-sscc">{box?.oldSsccContext ?? "—"}</dd>
          <dt>{t("inventory.repack.newBox")}</dt>
          <dd data-testid="repack-new-sscc">{box?.newSscc ?? "—"}</dd>
          <dt>{t("inventory.work.productionDate")}</dt>
          <dd>{formatDate(box?.productionDate, locale)}</dd>
        </dl>
        <p data-testid="repack-count">
          {box?.itemCount ?? 0} / {capacity}
        </p>
        <ol className="inventory-repack__positions">
          {Array.from({ length: capacity }, (_, i) => {
            const occupied = i < (box?.itemCount ?? 0);
            return (
              <li key={i} data-occupied={occupied} aria-label={t("inventory.repack.position", { position: i + 1, status: occupied ? t("inventory.repack.occupied") : t("inventory.repack.free") })} />
            );
          })}
        </ol>
      </div>
      {writeFailed ? (
        <Banner tone="error" data-testid="repack-answer">
          {t("inventory.work.verdict.writeFailed")}
        </Banner>
      ) : (
        answer && (
          <Banner tone={answer.verdict === "expected" || answer.verdict === "capacity-closed" || answer.verdict === "old-box-selected" ? "ok" : "warn"} data-testid="repack-answer">
            {answerText(t, answer)}
          </Banner>
        )
      )}
      {printDisplay && (
        <PrintPanel
          port={port}
          display={printDisplay}
          locale={locale}
          onRetry={retry}
          onSetup={props.onPrinterSetup}
          nothingPrints={!printing.current}
          queue={queue}
        />
      )}
      <CorrectionsDialog
        open={correctionsOpen}
        port={port}
        facts={facts}
        locale={locale}
        sscc={ssccField}
        onSscc={setSsccField}
        onClose={() => setCorrectionsOpen(false)}
        onCorrection={(work) => void correction(work)}
        onReprint={(match) => {
          setCorrectionsOpen(false);
          void runPrint(() => port.print(match.boxId, "reprint"), match.boxId, "reprint");
        }}
      />
      <DateDialog
        open={dateOpen}
        manifest={manifest}
        facts={facts}
        onClose={() => setDateOpen(false)}
        onApply={async (date) => {
          setDateOpen(false);
          try {
            await queue.run(async () => {
              if (factsRef.current?.phase === "scanning") await port.act({ action: "change-date", productionDate: date });
              await port.setDate(date);
            });
          } catch (error) {
            log(REPACK_LOG.dateChange, error);
            setWriteFailed(true);
          }
          await refresh();
        }}
      />
      <SourceDateDialog
        held={held}
        locale={locale}
        onSkip={() => setHeld(null)}
        onCorrections={() => (setHeld(null), setCorrectionsOpen(true))}
        onAdopt={async (scan) => {
          setHeld(null);
          try {
            await queue.run(async () => {
              await port.act({ action: "change-date", productionDate: scan.codeDate });
              await port.setDate(scan.codeDate);
            });
            queue.enqueue(scan.raw);
          } catch (error) {
            log(REPACK_LOG.dateAdoption, error);
            setWriteFailed(true);
          }
          await refresh();
        }}
      />
    </section>
  );
}

function PrintPanel(props: {
  port: RepackPort;
  display: PrintDisplay;
  locale: string;
  onRetry: () => void;
  onSetup?: () => void;
  nothingPrints: boolean;
  queue: ScanQueue;
}) {
  const { t } = useTexts();
  const { display } = props;
  const result = display.state === "done" ? display.result : null;
  const title = result === null ? t("inventory.repack.print.printing") : result.state === "printed" ? t("inventory.repack.print.printed") : t("inventory.repack.print.failed");
  return (
    <section className="inventory-repack__print" data-testid="repack-print">
      <h2 data-testid="repack-print-title">{title}</h2>
      {result?.state === "failed" && <p data-testid="repack-print-error">{printErrorText(t, result.errorCode)}</p>}
      {result && (
        <dl>
          <dt>SSCC</dt>
          <dd data-testid="repack-print-sscc">{result.sscc}</dd>
          <dt>{t("inventory.repack.print.quantity")}</dt>
          <dd>{result.quantity}</dd>
          <dt>{t("inventory.work.productionDate")}</dt>
          <dd>{result.productionDate ? new Date(`${result.productionDate}T00:00:00.000Z`).toLocaleDateString(props.locale, { timeZone: "UTC" }) : "—"}</dd>
        </dl>
      )}
      {result?.state === "failed" && (
        <>
          <PrinterChoice port={props.port} boxId={result.boxId} enabled={props.nothingPrints} queue={props.queue} />
          <Button onClick={props.onRetry}>{t("inventory.repack.print.retry")}</Button>
          <Button variant="secondary" onClick={() => props.onSetup?.()}>
            {t("inventory.repack.print.setup")}
          </Button>
        </>
      )}
    </section>
  );
}

// The printer of a failed label: another configured printer may take it,
// replacing the stored one only if nobody changed it meanwhile.
function PrinterChoice({ port, boxId, enabled, queue }: { port: RepackPort; boxId: string; enabled: boolean; queue: ScanQueue }) {
  const { t } = useTexts();
  const [printers, setPrinters] = useState<PrinterProfile[]>([]);
  const [pinned, setPinned] = useState<PrinterProfile | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void Promise.all([port.printers(), port.pinnedPrinter(boxId)]).then(
      ([list, pin]) => live && (setPrinters(list), setPinned(pin)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [port, boxId]);
  const choose = async (id: string | undefined) => {
    if (!id) return;
    setError(null);
    if (!enabled || !printers.some((p) => p.id === id)) {
      setError(t("printerRouting.attemptUnavailable"));
      return;
    }
    try {
      await queue.run(() => port.changePrinter(boxId, pinned, id));
      setPinned(await port.pinnedPrinter(boxId));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <div data-testid="repack-printer">
      <SelectField
        label={t("printerRouting.destination")}
        options={printers.map((p) => ({ value: p.id, label: p.name }))}
        value={pinned?.id ?? ""}
        placeholder={t("printerRouting.selectPrinter")}
        error={error ?? undefined}
        onValueChange={(v) => void choose(v)}
      />
    </div>
  );
}

function CorrectionsDialog(props: {
  open: boolean;
  port: RepackPort;
  facts: RepackScreenFacts | null;
  locale: string;
  sscc: string;
  onSscc: (value: string) => void;
  onClose: () => void;
  onCorrection: (work: () => Promise<unknown>) => void;
  onReprint: (match: ReprintMatch) => void;
}) {
  const { t } = useTexts();
  const [matches, setMatches] = useState<ReprintMatch[]>([]);
  const { port, sscc } = props;
  useEffect(() => {
    let live = true;
    if (sscc.length < 4) {
      setMatches([]);
      return;
    }
    void port.findReprints(sscc).then(
      (found) => live && setMatches(found),
      () => live && setMatches([]),
    );
    return () => {
      live = false;
    };
  }, [port, sscc]);
  const facts = props.facts;
  const box = facts?.box ?? null;
  return (
    <ModalDialog open={props.open} title={t("inventory.repack.corrections")} onClose={props.onClose}>
      <section data-testid="repack-open-box">
        <h3>{t("inventory.repack.openBoxTitle")}</h3>
        {facts?.phase === "invalidated" && box?.invalidationSource === "claim_lost" && (
          <Button onClick={() => (props.onClose(), props.onCorrection(() => port.resolveConflict()))}>{t("inventory.repack.resolveConflict")}</Button>
        )}
        {facts?.phase === "scanning" && box !== null && box.itemCount === 0 && <p>{t("inventory.repack.empty")}</p>}
        {facts?.phase === "scanning" && box !== null && box.itemCount > 0 && (
          <>
            <Button variant="secondary" onClick={() => (props.onClose(), props.onCorrection(() => port.act({ action: "remove-last" })))}>
              {t("inventory.repack.removeLast")}
            </Button>
            <Button variant="destructive-outline" onClick={() => (props.onClose(), props.onCorrection(() => port.act({ action: "clear-box" })))}>
              {t("inventory.repack.clear")}
            </Button>
          </>
        )}
      </section>
      <section data-testid="repack-reprint">
        <h3>{t("inventory.repack.reprint.title")}</h3>
        <label>
          {t("inventory.repack.reprint.sscc")}
          <input
            data-testid="repack-reprint-sscc"
            inputMode="numeric"
            value={sscc}
            onChange={(e) => props.onSscc(e.target.value.replace(/[^0-9]/g, "").slice(0, 18))}
          />
        </label>
        <NumericKeypad
          value={sscc}
          onChange={props.onSscc}
          maxLength={18}
          ariaLabel={t("inventory.repack.reprint.keypad")}
          backspaceLabel={t("inventory.repack.reprint.keypadBackspace")}
          clearLabel={t("inventory.repack.reprint.keypadClear")}
        />
        {sscc.length >= 4 && matches.length === 0 && <p>{t("inventory.repack.reprint.noMatches")}</p>}
        {sscc.length < 4 && <p>{t("inventory.repack.reprint.hint")}</p>}
        <ul data-testid="repack-reprint-matches">
          {matches.map((m) => (
            <li key={m.boxId}>
              <Marked text={m.sscc} fragment={sscc} />{" "}
              <span>
                {t("inventory.repack.print.quantity")}: {m.quantity} · {new Date(`${m.productionDate}T00:00:00.000Z`).toLocaleDateString(props.locale, { timeZone: "UTC" })}
              </span>{" "}
              <Button onClick={() => props.onReprint(m)}>{t("inventory.repack.reprint.action")}</Button>
            </li>
          ))}
        </ul>
      </section>
    </ModalDialog>
  );
}

function Marked({ text, fragment }: { text: string; fragment: string }) {
  const at = fragment === "" ? -1 : text.indexOf(fragment);
  if (at < 0) return <span className="mono">{text}</span>;
  return (
    <span className="mono">
      {text.slice(0, at)}
      <mark>{fragment}</mark>
      {text.slice(at + fragment.length)}
    </span>
  );
}

function DateDialog(props: { open: boolean; manifest: InventoryManifest; facts: RepackScreenFacts | null; onClose: () => void; onApply: (date: string) => Promise<void> }) {
  const { t } = useTexts();
  const [value, setValue] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (props.open) setValue(props.facts?.activeDate ?? undefined);
  }, [props.open, props.facts?.activeDate]);
  const holdsItems = (props.facts?.box?.itemCount ?? 0) > 0 && props.facts?.phase === "scanning";
  const inRange = value !== undefined && value >= props.manifest.productionDateFrom && value <= props.manifest.productionDateTo;
  return (
    <ModalDialog
      open={props.open}
      title={t("inventory.work.dateDialogTitle")}
      onClose={props.onClose}
      footer={
        <Button disabled={holdsItems || !inRange} onClick={() => value && void props.onApply(value)}>
          {t("inventory.work.applyDate")}
        </Button>
      }
    >
      <DatePicker value={value ?? null} onValueChange={setValue} label={t("inventory.work.productionDate")} hint={t("inventory.work.futureOnly")} />
      {holdsItems && <p data-testid="repack-date-blocked">{t("inventory.repack.dateBlocked")}</p>}
    </ModalDialog>
  );
}

function SourceDateDialog(props: { held: HeldScan | null; locale: string; onSkip: () => void; onCorrections: () => void; onAdopt: (held: HeldScan) => Promise<void> }) {
  const { t } = useTexts();
  const held = props.held;
  const show = (d: string) => new Date(`${d}T00:00:00.000Z`).toLocaleDateString(props.locale, { timeZone: "UTC" });
  return (
    <ModalDialog open={held !== null} title={t("inventory.repack.sourceDate.title")} onClose={props.onSkip} backLabel={t("inventory.work.sourceDate.skip")}>
      {held && (
        <div data-testid="repack-source-date">
          <p>
            {t("inventory.repack.sourceDate.codeLabel")}: {show(held.codeDate)}
          </p>
          <p>
            {t("inventory.repack.sourceDate.boxLabel")}: {held.boxDate ? show(held.boxDate) : "—"}
          </p>
          {held.itemCount === 0 ? (
            <Button onClick={() => void props.onAdopt(held)}>{t("inventory.work.sourceDate.apply", { date: show(held.codeDate) })}</Button>
          ) : (
            <>
              <p>{t("inventory.repack.sourceDateBlocked")}</p>
              <Button variant="secondary" onClick={props.onCorrections}>
                {t("inventory.repack.corrections")}
              </Button>
            </>
          )}
        </div>
      )}
    </ModalDialog>
  );
}
