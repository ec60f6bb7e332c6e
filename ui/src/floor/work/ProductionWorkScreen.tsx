// The production work screen: product band, the open box and its grid, the
// pallet strip, the shift journal, the footer, and the flashes and dialogs
// of the session it draws. Everything it does goes through the session.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { ScanSource } from "../../devices/hardware";
import { Isolated, useTexts, type Language, type Translate } from "../../foundation/texts";
import { Banner, Button, FlashOverlay, ModalDialog } from "../../foundation/widgets";
import { StationScreen } from "../../foundation/frame";
import { readBoxOrdinal, readPalletBoxes, type PalletBox } from "../boxes";
import { BoxWorkDialogs } from "../boxes/dialogs/BoxWorkDialogs";
import { ClearBoxDialog, ClosePalletEarlyDialog } from "../boxes/dialogs/BoxDialogs";
import { formatScanTime, scanAnswerText, writeFailedText, type RecentOperation } from "../journal";
import type { StationDb } from "../../store/station-db";
import { cardLocale, ProductBand } from "../cards";
import { computeShiftProgress, type ShiftProgressSnapshot } from "../../link/sync/shiftProgress";
import type { ProductImageMeta } from "../../store/images";
import { ExceptionFlow } from "./ExceptionFlow";
import { labelWorkHoldsFloor } from "./productLabelPort";
import { ProductLabelHistory, ProductLabelPanel, ProductLabelVerification, ValidationStatusPanel } from "./ProductLabelScreens";
import { VALIDATION_REFUSAL_TEXTS, type ValidationRefusalReason } from "../../devices/productLabels";
import { boxGrid, GRID_ROW } from "./workModel";
import type { WorkSession } from "./workSessionApi";
import type { WorkFlash, WorkJournal, WorkSnapshot } from "./workSnapshot";
import "./work.css";
import { dateTimeFormat } from "../../foundation/intl";

export interface ProductionWorkScreenProps {
  session: WorkSession;
  db: StationDb;
  shiftId: string;
  terminalId: string | null;
  title: string;
  productName: string | null;
  gtin14: string | null;
  counterparty: string | null;
  /** The product and its image facts, for the band's photo. */
  productId?: string | null;
  image?: ProductImageMeta | null;
  plannedQty: number | null;
  /** The sync engine's progress figures of this shift, when it has them. */
  shiftProgress?: ShiftProgressSnapshot | null;
  /** The clock of the totals band (milliseconds since the epoch). */
  now?: () => number;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  scanSource: ScanSource;
  printers: readonly PrinterProfile[];
  onSetUpPrinter(): void;
  onBackToShifts(): void;
  /** Absent while the station cannot close shifts. */
  onCloseShift?: () => void;
  log?(message: string, error?: unknown): void;
}

function useSnapshot(session: WorkSession): WorkSnapshot {
  return useSyncExternalStore(session.subscribe, session.snapshot, session.snapshot);
}

/** How often the totals band looks at the clock again (the age of the other stations' figures). */
export const WORK_TOTALS_CLOCK_MS = 30_000;

function useTotalsClock(now: () => number): number {
  const [value, setValue] = useState(now);
  useEffect(() => {
    setValue(now());
    const timer = setInterval(() => setValue(now()), WORK_TOTALS_CLOCK_MS);
    return () => clearInterval(timer);
  }, [now]);
  return value;
}

const lang = (language: string): Language => (language.startsWith("ru") ? "ru" : "en");

/** Whether the source is listened to at all: not while a dialog that reads its own input is up. */
function listening(s: WorkSnapshot): boolean {
  return s.dialog !== "clear" && s.dialog !== "palletEarly";
}

export function ProductionWorkScreen(props: ProductionWorkScreenProps) {
  const { t, language } = useTexts();
  const { session } = props;
  const s = useSnapshot(session);
  const listen = listening(s);
  const nowMs = useTotalsClock(props.now ?? Date.now);
  const total = computeShiftProgress({
    shiftId: props.shiftId,
    snapshot: props.shiftProgress ?? null,
    local: s.journal?.counts.accepted ?? 0,
    plannedQty: props.plannedQty,
    nowMs,
  });

  useEffect(() => {
    if (!listen) return;
    return props.scanSource.start((raw) => session.scan(raw));
  }, [listen, props.scanSource, session]);

  const hasBoxes = session.boxWork !== null;
  // The box dialogs' "Retry recovery" applies the schema before reading again.
  const dialogWork = useMemo(() => (session.boxWork ? { ...session.boxWork, start: () => session.retryRecovery() } : null), [session]);
  const hasPallets = hasBoxes && props.palletBoxCapacity !== null;
  const labels = session.productLabels;
  const labelsHoldFloor = useLabelsHoldFloor(session);
  const noteFailure = (message: string) => (error: unknown) => (props.log ?? console.error)(message, error);

  return (
    <StationScreen
      className="production-work"
      title={<Isolated>{props.title}</Isolated>}
      actions={
        <div className="work-footer" data-testid="work-footer">
          <Button
            variant="secondary"
            size="floor"
            disabled={(!hasBoxes && !labels) || s.leaving}
            onClick={() => session.openDialog(labels ? "labelHistory" : "exceptions")}
          >
            {t("work.exceptions")}
          </Button>
          <Button variant="secondary" size="floor" disabled={s.leaving} loading={s.leaving} onClick={() => void session.pause()}>
            {t("work.pause")}
          </Button>
          <Button variant="primary" size="floor" disabled={!props.onCloseShift || s.leaving} onClick={() => props.onCloseShift?.()}>
            {t("work.closeShift")}
          </Button>
        </div>
      }
    >
      <div className="work-screen" data-testid="work-screen" data-shift-id={props.shiftId} data-closing={s.closing ? "true" : "false"}>
        <div data-testid="work-product">
          <ProductBand
            productName={props.productName}
            counterpartyName={props.counterparty}
            gtin={props.gtin14}
            db={props.db}
            productId={props.productId ?? null}
            image={props.image}
            total={total}
            locale={cardLocale(language)}
          />
        </div>
        {s.pauseError && <Banner tone="error">{s.pauseError}</Banner>}
        <div className="work-main">
          {labels ? (
            <div className="work-labels">
              <ValidationStatusPanel port={labels} />
              <ProductLabelPanel port={labels} />
            </div>
          ) : hasBoxes ? (
            <BoxInstrument s={s} capacity={props.boxCapacity} t={t} session={session} onFailure={noteFailure} />
          ) : (
            <LatestResult journal={s.journal} t={t} />
          )}
          <JournalPanel journal={s.journal} t={t} language={lang(language)} />
        </div>
        {hasPallets && <PalletStrip s={s} capacity={props.palletBoxCapacity!} t={t} session={session} />}
      </div>

      {s.flash && !(s.flash.tone === "ok" && labelsHoldFloor) && <Flash flash={s.flash} t={t} language={lang(language)} />}
      {labels && labelsHoldFloor && !s.leaving && (
        <ProductLabelVerification port={labels} onPause={() => void session.pause()} onSetUpPrinter={props.onSetUpPrinter} />
      )}
      {labels && s.dialog === "labelHistory" && <ProductLabelHistory port={labels} onClose={() => session.closeDialog()} />}
      {dialogWork && (
        <BoxWorkDialogs
          work={dialogWork}
          printers={props.printers}
          onSetUpPrinter={props.onSetUpPrinter}
          onBackToShifts={props.onBackToShifts}
          readBoxNumber={(boxId) => readBoxOrdinal(props.db, boxId)}
          log={props.log}
        />
      )}
      {s.dialog === "clear" && (
        <ClearBoxDialog
          onCancel={() => session.closeDialog()}
          onConfirm={() => {
            session.closeDialog();
            session.clearBox().catch(noteFailure("station: box exception action failed"));
          }}
        />
      )}
      {s.dialog === "palletEarly" && s.pallet && (
        <ClosePalletEarlyDialog
          count={s.pallet.boxCount}
          capacity={props.palletBoxCapacity ?? 0}
          onCancel={() => session.closeDialog()}
          onConfirm={() => {
            session.closeDialog();
            void session.closePallet();
          }}
        />
      )}
      {s.dialog === "palletContents" && s.pallet && (
        <PalletContents db={props.db} session={session} palletId={s.pallet.palletId} shiftId={props.shiftId} terminalId={props.terminalId} t={t} language={lang(language)} />
      )}
      {s.dialog === "exceptions" && session.boxWork && (
        <ExceptionFlow
          session={session}
          db={props.db}
          shiftId={props.shiftId}
          terminalId={props.terminalId}
          hasPallets={hasPallets}
          log={props.log}
        />
      )}
      {s.planReached && (
        <ModalDialog
          open
          title={t("work.planReachedTitle")}
          onClose={() => session.continueAfterPlan()}
          backLabel={t("work.continue")}
          backPlacement="footer"
          footer={
            <Button variant="primary" size="floor" disabled={!props.onCloseShift} onClick={() => props.onCloseShift?.()}>
              {t("work.closeShift")}
            </Button>
          }
        >
          <p data-testid="plan-reached">{t("work.planReachedDetail", { count: props.plannedQty ?? 0 })}</p>
        </ModalDialog>
      )}
      {s.pauseAsk !== null && (
        <ModalDialog
          open
          title={t("work.pause")}
          onClose={() => session.stay()}
          backLabel={t("work.stay")}
          backPlacement="footer"
          footer={
            <Button variant="destructive" size="floor" onClick={() => void session.leaveAnyway()}>
              {t("work.exitAnyway")}
            </Button>
          }
        >
          <p>{t("work.exitPending", { count: s.pauseAsk })}</p>
        </ModalDialog>
      )}
    </StationScreen>
  );
}

// Whether the label work holds the floor; false on a shift without label work.
function useLabelsHoldFloor(session: WorkSession): boolean {
  const labels = session.productLabels;
  const subscribe = labels ? labels.subscribe : noSubscription;
  const read = () => (labels ? labelWorkHoldsFloor(labels.getSnapshot()) : false);
  return useSyncExternalStore(subscribe, read, read);
}
const noSubscription = () => () => undefined;

function Flash({ flash, t, language }: { flash: WorkFlash; t: Translate; language: Language }) {
  const text =
    flash.kind === "verified"
      ? { title: t("productLabels.verified"), detail: null }
      : flash.kind === "writeFailed"
        ? { ...writeFailedText(t), detail: flash.detail ?? null }
        : scanAnswerText(flash.answer, t, language, { refusalText: (reason) => refusalText(reason, t) });
  return (
    <div data-testid="work-flash" data-tone={flash.tone} data-flash-id={flash.id} data-duration={flash.ms}>
      <FlashOverlay tone={flash.tone} title={text.title} detail={text.detail ?? undefined} />
    </div>
  );
}

// A printing shift's duplicate names why it was refused.
function refusalText(reason: string, t: Translate): string | null {
  return Object.hasOwn(VALIDATION_REFUSAL_TEXTS, reason) ? t(VALIDATION_REFUSAL_TEXTS[reason as ValidationRefusalReason]) : null;
}

export function verdictText(verdict: string, t: Translate): string {
  switch (verdict) {
    case "ok":
      return t("signal.ok");
    case "duplicate":
      return t("signal.duplicate");
    case "invalid":
      return t("signal.wrongCode");
    case "wrong_gtin":
      return t("signal.wrongGtin");
    case "undone":
      return t("work.undone");
    default:
      return t("work.rejected");
  }
}

function operationCode(op: RecentOperation, t: Translate): string {
  if (op.identity) return op.verdict === "wrong_gtin" ? `${op.identity.serial} · ${t("work.gtin")} ${op.identity.gtin14}` : op.identity.serial;
  return op.codeSuffix ?? "—";
}

function JournalPanel({ journal, t, language }: { journal: WorkJournal | null; t: Translate; language: Language }) {
  const recent = journal?.recent ?? [];
  const counts = journal?.counts ?? { accepted: 0, errors: 0, duplicates: 0 };
  return (
    <section className="work-journal" data-testid="work-journal" aria-label={t("work.journal")}>
      <h2>{t("work.journal")}</h2>
      <div className="work-journal__counters">
        <span data-testid="journal-errors">
          {t("work.errors")}: {counts.errors}
        </span>
        <span data-testid="journal-duplicates" data-highlight={counts.duplicates > 0 ? "true" : "false"}>
          {t("work.duplicates")}: {counts.duplicates}
        </span>
      </div>
      {recent.length === 0 ? (
        <p>{t("work.noRecentOperations")}</p>
      ) : (
        <ol className="work-journal__list">
          {recent.map((op, i) => (
            <li key={i} data-testid="journal-row" data-verdict={op.verdict}>
              <span className="work-journal__verdict">{verdictText(op.verdict, t)}</span> <span>{operationCode(op, t)}</span>{" "}
              <time>{(op.scannedAt && formatScanTime(op.scannedAt, language)) || t("work.timeUnknown")}</time>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

function LatestResult({ journal, t }: { journal: WorkJournal | null; t: Translate }) {
  const latest = journal?.recent[0] ?? null;
  return (
    <section className="work-latest" data-testid="work-latest">
      {latest === null ? (
        <p>{t("work.waiting")}</p>
      ) : latest.verdict === "ok" && latest.identity ? (
        <p className="work-latest__ok">
          <span aria-hidden="true">✓</span> {`(01)${latest.identity.gtin14} (21)${latest.identity.serial}`}
        </p>
      ) : (
        <p>
          {verdictText(latest.verdict, t)} {latest.codeSuffix ?? ""}
        </p>
      )}
    </section>
  );
}

interface BoxInstrumentProps {
  s: WorkSnapshot;
  capacity: number | null;
  t: Translate;
  session: WorkSession;
  onFailure(message: string): (error: unknown) => void;
}

function BoxInstrument({ s, capacity, t, session, onFailure }: BoxInstrumentProps) {
  const open = s.box?.openBox ?? null;
  if (open === null) {
    return (
      <section className="work-box" data-testid="box-instrument">
        <p>{t("work.noOpenBox")}</p>
      </section>
    );
  }
  const grid = boxGrid(open.itemCount, capacity);
  const lastSerial = s.canUndo ? (s.journal?.latestAccepted?.identity?.serial ?? null) : null;
  return (
    <section className="work-box" data-testid="box-instrument" data-box-id={open.boxId}>
      <h2>{s.boxOrdinal !== null ? t("work.boxNumber", { number: s.boxOrdinal }) : t("work.openBox")}</h2>
      <p className="work-box__readout" data-testid="box-readout">
        {capacity !== null ? t("box.progress", { items: open.itemCount, capacity }) : open.itemCount} <span>{capacity !== null ? t("work.boxItems") : t("work.capacityUnknown")}</span>
      </p>
      <p data-testid="box-last">{lastSerial !== null ? `✓ ${lastSerial}` : t("work.waiting")}</p>
      {grid && (
        <>
          <div className="work-grid" data-testid="box-grid" style={{ gridTemplateColumns: `repeat(${Math.min(GRID_ROW, grid.cells.length)}, 1fr)` }}>
            {grid.cells.map((cell) => (
              <span key={cell.index} className="work-grid__cell" data-state={cell.state} data-newest={cell.newest ? "true" : undefined}>
                {grid.numbered ? cell.index : null}
              </span>
            ))}
          </div>
          {grid.grouped && <p className="work-grid__note">{t("work.boxGrouped")}</p>}
        </>
      )}
      <div className="work-box__actions">
        <Button size="floor" disabled={s.closing || open.itemCount === 0} loading={s.closing} onClick={() => void session.closeBox()}>
          {t("box.close")}
        </Button>
        {s.canUndo && (
          <Button variant="secondary" size="floor" disabled={s.closing} onClick={() => session.undoLastScan().catch(onFailure("station: box exception action failed"))}>
            {t("box.undoLastScan")}
          </Button>
        )}
        <Button variant="secondary" size="floor" disabled={s.closing || open.itemCount === 0} onClick={() => session.openDialog("clear")}>
          {t("box.clear")}
        </Button>
      </div>
    </section>
  );
}

function PalletStrip({ s, capacity, t, session }: { s: WorkSnapshot; capacity: number; t: Translate; session: WorkSession }) {
  const count = s.pallet?.boxCount ?? 0;
  const previous = useRef(count);
  const [rose, setRose] = useState(false);
  useEffect(() => {
    if (count > previous.current) {
      setRose(true);
      const timer = setTimeout(() => setRose(false), 600);
      previous.current = count;
      return () => clearTimeout(timer);
    }
    previous.current = count;
  }, [count]);
  const share = capacity > 0 ? Math.round((count / capacity) * 100) : 0;
  const last = s.pallet?.lastBoxSscc ?? null;
  return (
    <section className="work-pallet" data-testid="pallet-strip">
      <span>{t("pallet.title")}</span>{" "}
      <strong data-testid="pallet-count" data-rose={rose ? "true" : "false"}>
        {count}
      </strong>{" "}
      / {capacity} {t("pallet.progressUnit")} <span>{share}%</span>
      <progress max={capacity} value={count} />
      <span>{t("pallet.remaining", { count: Math.max(0, capacity - count) })}</span>
      {last && (
        <span>
          {" "}
          {t("pallet.lastBoxShort")} {last.slice(-6)}
        </span>
      )}
      <Button variant="secondary" size="floor" disabled={count === 0} onClick={() => session.openDialog("palletContents")}>
        {t("pallet.contents")}
      </Button>
      <Button variant="secondary" size="floor" disabled={count === 0} onClick={() => session.openDialog("palletEarly")}>
        {t("pallet.closeCurrent")}
      </Button>
      {s.box?.palletNoSerials && <Banner tone="warn">{t("pallet.noSerials")}</Banner>}
    </section>
  );
}

interface PalletContentsProps {
  db: StationDb;
  session: WorkSession;
  palletId: string;
  shiftId: string;
  terminalId: string | null;
  t: Translate;
  language: Language;
}

function PalletContents({ db, session, palletId, shiftId, terminalId, t, language }: PalletContentsProps) {
  const [boxes, setBoxes] = useState<PalletBox[] | "loading" | "failed">("loading");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setBoxes("loading");
    // The list is read once no scan or close is under way.
    session.queue
      .idle()
      .then(() => readPalletBoxes(db, palletId, shiftId, terminalId))
      .then(
        (list) => live && setBoxes(list),
        () => live && setBoxes("failed"),
      );
    return () => {
      live = false;
    };
  }, [db, session, palletId, shiftId, terminalId, attempt]);
  const locale = language === "ru" ? "ru-RU" : "en-US";
  return (
    <ModalDialog open title={t("pallet.contents")} onClose={() => session.closeDialog()} backLabel={t("pallet.backToAssembly")}>
      {boxes === "loading" ? (
        <p>{t("pallet.contentsLoading")}</p>
      ) : boxes === "failed" ? (
        <>
          <Banner tone="error">{t("pallet.contentsError")}</Banner>
          <Button variant="secondary" onClick={() => setAttempt((n) => n + 1)}>
            {t("pallet.retry")}
          </Button>
        </>
      ) : boxes.length === 0 ? (
        <p>{t("pallet.contentsEmpty")}</p>
      ) : (
        <ul data-testid="pallet-contents">
          {boxes.map((b) => (
            <li key={b.boxId}>
              {t("pallet.boxSscc")} {b.sscc} · {t("pallet.boxClosedAt")}{" "}
              {Number.isNaN(Date.parse(b.closedAt))
                ? b.closedAt
                : dateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium" }).format(new Date(b.closedAt))}
            </li>
          ))}
        </ul>
      )}
    </ModalDialog>
  );
}
