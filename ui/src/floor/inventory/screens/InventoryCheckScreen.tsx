// The check screen of an inventory: count what is on the shelf. Every scan
// goes through the floor's scan queue to the engine, one at a time; a code
// whose date differs from the active one is held until the operator
// decides, and the scans read meanwhile are dropped, so nothing is counted
// under a date the operator did not choose. A write that fails never closes
// the screen: the operator scans again.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTexts } from "../../../foundation/texts";
import { Banner, Button, Input, ModalDialog, Tag } from "../../../foundation/widgets";
import { StationScreen } from "../../../foundation/frame";
import { createScanQueue, type ScanQueue } from "../../work/scanQueue";
import { inventoryStatusLine } from "./statusLine";
import {
  readInventoryProductionDate,
  recordInventoryScan,
  recoverInventoryEvents,
  setInventoryProductionDate,
  type InventoryScanAnswer,
} from "../check/engine";
import type { SnapshotKey } from "../store/engineStore";
import { leaveInventory } from "../delivery/leave";
import { readInventoryProgressCounts, readRecentInventoryEvents, type InventoryProgressCounts, type RecentInventoryEvent } from "../check/progress";
import { answerView, displayLocale, formatCalendarDate, formatCount, formatTime, inRange, statusWord, type CheckAnswer } from "./checkAnswer";
import type { InventoryWorkScreenProps } from "./workScreenProps";
import { useInventorySync } from "./useInventorySync";
import "./inventory.css";

export const CHECK_LOG = {
  hydration: "station: inventory work hydration failed",
  scanWrite: "station: inventory scan write failed",
  dateUpdate: "station: inventory date update failed",
  dateAdoption: "station: inventory date adoption failed",
  leave: "station: inventory leave failed",
  refresh: "station: inventory progress refresh failed",
} as const;

export const INVENTORY_SCAN_QUEUE_CLOSED = "inventory scan queue is closed";
export const INVENTORY_SCAN_QUEUE_JOB_FAILED = "inventory scan queue job failed";
export const SERVER_CLIENT_UNAVAILABLE = "inventory server client is unavailable";
export const FLOOR_TASK_OWNERSHIP_UNAVAILABLE = "inventory floor task ownership unavailable";

type Held = { raw: string; activeDate: string; codeDate: string | null; mixed: boolean };

const log = (message: string, error?: unknown) => (error === undefined ? console.error(message) : console.error(message, error));

export function InventoryCheckScreen(props: InventoryWorkScreenProps) {
  const { t, language } = useTexts();
  const tx = t as unknown as (key: string, values?: Record<string, string | number>) => string;
  const locale = displayLocale(language);
  const { db, inventory, deviceId } = props;
  const key: SnapshotKey = useMemo(() => ({ inventoryId: inventory.inventoryId, snapshotId: inventory.snapshotId }), [inventory.inventoryId, inventory.snapshotId]);
  const propsRef = useRef(props);
  propsRef.current = props;

  const [activeDate, setActiveDate] = useState<string | null>(null);
  const [dateDialog, setDateDialog] = useState<string | null>(null);
  const [counts, setCounts] = useState<InventoryProgressCounts | null>(null);
  const [recent, setRecent] = useState<RecentInventoryEvent[]>([]);
  const [answer, setAnswer] = useState<CheckAnswer | null>(null);
  const [held, setHeld] = useState<Held | null>(null);
  const [leaving, setLeaving] = useState(false);
  const [leaveFailed, setLeaveFailed] = useState(false);
  const mounted = useRef(true);
  const answerShown = useRef(false);
  const refreshTicket = useRef(0);
  const dateChanges = useRef(0);
  const dialogOpen = useRef(false);
  dialogOpen.current = dateDialog !== null;
  const heldRef = useRef<Held | null>(null);
  heldRef.current = held;

  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const show = useCallback((next: CheckAnswer | null) => {
    answerShown.current = next !== null;
    setAnswer(next);
  }, []);

  // Counts, recent events and the stored date, read together; only the newest read is applied.
  const refresh = useCallback(async () => {
    const ticket = ++refreshTicket.current;
    const changesBefore = dateChanges.current;
    try {
      const [c, r, d] = await Promise.all([
        readInventoryProgressCounts(db, key, deviceId),
        readRecentInventoryEvents(db, key),
        readInventoryProductionDate(db, key, deviceId),
      ]);
      if (!mounted.current || ticket !== refreshTicket.current) return;
      setCounts(c);
      setRecent(r);
      if (!answerShown.current && r[0]) {
        const latest = r[0];
        setAnswer({ kind: "recorded", verdict: latest.verdict, scanKind: latest.scanKind, claimedCount: latest.claimedCount, firstWinning: latest.firstWinning });
      }
      if (!dialogOpen.current && dateChanges.current === changesBefore && d !== null) setActiveDate(d);
    } catch (error) {
      log(CHECK_LOG.refresh, error);
    }
  }, [db, key, deviceId]);

  const sync = useInventorySync({
    db,
    client: props.client,
    inventoryId: inventory.inventoryId,
    snapshotId: inventory.snapshotId,
    pointerValue: props.pointerValue,
    generation: props.generation,
    onProgressApplied: () => void refresh(),
  });
  const syncRef = useRef(sync.sync);
  syncRef.current = sync.sync;

  // 1. Opening: the date (the task's first day when none is stored), the recovery, the first read.
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        let date = await readInventoryProductionDate(db, key, deviceId);
        if (date === null) {
          date = inventory.productionDateFrom;
          await setInventoryProductionDate(db, key, deviceId, propsRef.current.operatorId, date, new Date().toISOString());
        }
        const recovery = await recoverInventoryEvents(db, key.inventoryId, key.snapshotId);
        if (!live) return;
        setActiveDate(date);
        await refresh();
        if (recovery.requiresRescan && live) show({ kind: "write-failed" });
      } catch (error) {
        log(CHECK_LOG.hydration, error);
        if (live) show({ kind: "write-failed" });
      }
    })();
    return () => {
      live = false;
    };
  }, [db, key, deviceId, inventory.productionDateFrom, refresh, show]);

  const record = useCallback(
    (raw: string, acceptSourceDateMismatch = false): Promise<InventoryScanAnswer> => {
      const p = propsRef.current;
      return recordInventoryScan(
        p.db,
        {
          inventoryId: key.inventoryId,
          snapshotId: key.snapshotId,
          deviceId: p.deviceId,
          operatorId: p.operatorId,
          taskGtin14: p.inventory.gtin14,
          raw,
          eventId: crypto.randomUUID(),
          scannedAt: new Date().toISOString(),
          ...(acceptSourceDateMismatch ? { acceptSourceDateMismatch: true } : {}),
        },
        p.generation,
      );
    },
    [key],
  );

  const queueRef = useRef<ScanQueue | null>(null);
  const handleAnswer = useCallback(
    (result: InventoryScanAnswer, raw: string) => {
      if (result.outcome === "date-mismatch") {
        queueRef.current?.discardBufferedScans();
        show(null);
        const next = { raw, activeDate: result.activeDate, codeDate: result.codeDate, mixed: result.mixed };
        heldRef.current = next;
        setHeld(next);
        return;
      }
      show({ kind: "recorded", verdict: result.verdict, scanKind: result.scanKind, claimedCount: result.claimedCount, firstWinning: result.firstWinning });
      syncRef.current?.nudge();
      void refresh();
    },
    [refresh, show],
  );
  const writeFailed = useCallback(
    (error: unknown) => {
      log(CHECK_LOG.scanWrite, error);
      show({ kind: "write-failed" });
      void refresh();
    },
    [refresh, show],
  );

  // 3. The scan queue, once the date is known, registered with the floor.
  const dateKnown = activeDate !== null;
  const queueClosed = useRef(false);
  useEffect(() => {
    if (!dateKnown) return;
    const made = createScanQueue<InventoryScanAnswer>({
      process: (raw) => record(raw),
      // A scan read while a mismatch is held is not counted.
      admit: () => heldRef.current === null,
      onAnswer: handleAnswer,
      onFailure: (error, kind) => (kind === "scan" ? writeFailed(error) : log(INVENTORY_SCAN_QUEUE_JOB_FAILED, error)),
      log,
    });
    queueRef.current = made;
    queueClosed.current = false;
    const unregister = propsRef.current.floorWork.register({ idle: () => made.idle(), close: () => made.close() });
    return () => {
      unregister();
      void made.close();
      if (queueRef.current === made) queueRef.current = null;
    };
  }, [dateKnown, record, handleAnswer, writeFailed]);

  const runJob = useCallback(<T,>(job: () => Promise<T>): Promise<T> => {
    const queue = queueRef.current;
    if (queue === null || queueClosed.current) return Promise.reject(new Error(INVENTORY_SCAN_QUEUE_CLOSED));
    return queue.run(job).catch((error: unknown) => {
      throw error instanceof Error ? error : new Error(INVENTORY_SCAN_QUEUE_JOB_FAILED);
    });
  }, []);

  // The scan source feeds the queue while no dialog and no held scan is
  // open; what is read meanwhile is not counted and is answered as a scan
  // that was not saved, so the operator scans it again once the dialog is
  // gone. It stays subscribed throughout, so no scan is lost to a
  // subscription being made again.
  // Whether that subscription stands is shown on the scan section, so that
  // whoever drives the screen knows when a scan will be seen.
  const [listening, setListening] = useState(false);
  useEffect(() => {
    if (!dateKnown) return;
    let live = true;
    const stop = props.scanSource.start(
      (raw) => {
        const open = heldRef.current === null && !dialogOpen.current && !queueClosed.current;
        if (open && queueRef.current?.enqueue(raw)) return;
        show({ kind: "write-failed" });
      },
      () => live && setListening(true),
    );
    return () => {
      live = false;
      setListening(false);
      stop();
    };
  }, [dateKnown, props.scanSource, show]);

  // 5. The date dialog: applied through the queue, after the scans before it.
  const applyDate = async () => {
    const date = dateDialog;
    if (date === null || !inRange(date, inventory.productionDateFrom, inventory.productionDateTo)) return;
    dateChanges.current += 1;
    try {
      await runJob(() => setInventoryProductionDate(db, key, deviceId, propsRef.current.operatorId, date, new Date().toISOString()));
      setActiveDate(date);
      setDateDialog(null);
    } catch (error) {
      log(CHECK_LOG.dateUpdate, error);
      setDateDialog(null);
      show({ kind: "write-failed" });
    }
  };

  // 6. A held scan: skipped, counted as is, or counted under its own date.
  const releaseHeld = () => {
    heldRef.current = null;
    setHeld(null);
  };
  const recordAgain = async (raw: string, acceptMismatch: boolean) => {
    try {
      const result = await runJob(() => record(raw, acceptMismatch));
      handleAnswer(result, raw);
    } catch (error) {
      writeFailed(error);
    }
  };
  const countAsIs = () => {
    const h = held;
    if (h === null) return;
    releaseHeld();
    void recordAgain(h.raw, true);
  };
  const adoptDate = async () => {
    const h = held;
    if (h === null || h.codeDate === null) return;
    const date = h.codeDate;
    releaseHeld();
    dateChanges.current += 1;
    try {
      await runJob(() => setInventoryProductionDate(db, key, deviceId, propsRef.current.operatorId, date, new Date().toISOString()));
      setActiveDate(date);
    } catch (error) {
      log(CHECK_LOG.dateAdoption, error);
      show({ kind: "write-failed" });
      return;
    }
    await recordAgain(h.raw, false);
  };

  // 7. Leaving: the scanner closed, every event delivered, the server told, the pointer gone.
  const leave = async () => {
    if (leaving) return;
    setLeaving(true);
    setLeaveFailed(false);
    const p = propsRef.current;
    const queue = queueRef.current;
    const loop = syncRef.current;
    let failure: string | null = null;
    if (p.client === null || loop === null) failure = SERVER_CLIENT_UNAVAILABLE;
    else if (p.generation === null) failure = FLOOR_TASK_OWNERSHIP_UNAVAILABLE;
    if (failure === null) {
      const outcome = await leaveInventory({
        db: p.db,
        client: p.client!,
        inventoryId: key.inventoryId,
        snapshotId: key.snapshotId,
        deviceId: p.deviceId,
        operatorId: p.operatorId,
        pointerValue: p.pointerValue,
        generation: p.generation!,
        closeScanner: () => {
          queueClosed.current = true;
          void queue?.close();
        },
        scanQueueIdle: () => queue?.idle() ?? Promise.resolve(),
        sync: loop!,
      });
      if (outcome.ok) {
        p.onLeft();
        return;
      }
      failure = outcome.error;
    }
    log(CHECK_LOG.leave, failure);
    queueClosed.current = false;
    queue?.open();
    if (!mounted.current) return;
    setLeaving(false);
    setLeaveFailed(true);
  };

  const view = answer === null ? null : answerView(answer, deviceId);
  const product = inventory.productPrintName ?? inventory.productName;
  const header = (
    <div className="inventory-check__header">
      <strong data-testid="inventory-number">{inventory.inventoryNumber}</strong>
      <span>{product}</span>
      <Tag tone="neutral">{t("inventory.modeCheck")}</Tag>
    </div>
  );
  const actions = (
    <div className="inventory-check__toolbar" role="group">
      <span className="inventory-check__date">
        {t("inventory.work.productionDate")}:{" "}
        <strong data-testid="inventory-active-date">{activeDate === null ? t("inventory.work.loadingDate") : formatCalendarDate(activeDate, locale)}</strong>
      </span>
      <span role="status" data-testid="inventory-status-line" className="inventory-check__status" data-sync-error={sync.view.lastError ?? undefined}>
        {inventoryStatusLine(t, { leaveFailed, pending: sync.view.pending, deliveryFailing: sync.view.lastError !== null })}
      </span>
      <Button variant="secondary" size="floor" disabled={activeDate === null || leaving} onClick={() => setDateDialog(activeDate)}>
        {t("inventory.work.change")}
      </Button>
      <Button variant="secondary" size="floor" loading={leaving} disabled={leaving} onClick={() => void leave()} data-testid="inventory-leave">
        {leaving ? t("inventory.work.leaving") : t("inventory.work.leave")}
      </Button>
    </div>
  );

  return (
    <StationScreen className="inventory-check" title={t("inventory.work.title")} headerExtra={header} actions={actions}>
      {props.offlineGrantNotice ? (
        <Banner tone="info" data-testid="offline-grant-notice">
          {props.offlineGrantNotice}
        </Banner>
      ) : null}
      <section className="inventory-check__scan" aria-live="polite" data-scanner-listening={listening ? "true" : "false"}>
        <h2>{t("inventory.work.prompt")}</h2>
        <p>{t("inventory.work.promptHint")}</p>
        {view ? (
          <Banner tone={view.tone} data-testid="inventory-answer" data-tone={view.tone} title={tx(view.title, view.titleValues)}>
            {view.badge ? <Tag tone={view.tone === "error" ? "error" : view.tone === "ok" ? "ok" : view.tone === "warn" ? "warn" : "info"}>{tx(view.badge)}</Tag> : null}
            {view.winner ? (
              <span className="inventory-check__winner">
                {t(view.winner.here ? "inventory.work.verdict.terminalHere" : "inventory.work.verdict.terminalOther")} ·{" "}
                {formatTime(view.winner.at, locale) ?? t("inventory.work.invalidTime")}
              </span>
            ) : null}
          </Banner>
        ) : null}
      </section>
      <section className="inventory-check__progress" data-testid="inventory-progress">
        <div data-testid="progress-verified">
          <span>{t("inventory.work.progress.verified")}</span>
          <strong>{formatCount(counts?.verified ?? 0, locale)}</strong>
        </div>
        <div data-testid="progress-discrepancies">
          <span>{t("inventory.work.progress.discrepancies")}</span>
          <strong>{formatCount(counts?.discrepancies ?? 0, locale)}</strong>
        </div>
        <div data-testid="progress-protected">
          <span>{t("inventory.work.progress.protected")}</span>
          <strong>{formatCount(counts?.protected ?? 0, locale)}</strong>
        </div>
        <p className="inventory-check__mine">
          <span data-testid="progress-terminal">{formatCount(counts?.claimedByDevice ?? 0, locale)}</span> {t("inventory.work.progress.terminal")} ·{" "}
          <span data-testid="progress-boxes">{formatCount(counts?.acceptedBoxes ?? 0, locale)}</span> {t("inventory.work.progress.boxes")} ·{" "}
          <span data-testid="progress-items">{formatCount(counts?.acceptedItems ?? 0, locale)}</span> {t("inventory.work.progress.items")}
        </p>
      </section>
      <section className="inventory-check__recent">
        <h2>{t("inventory.work.recent")}</h2>
        {recent.length === 0 ? (
          <p>{t("inventory.work.emptyRecent")}</p>
        ) : (
          <ul data-testid="inventory-recent">
            {recent.map((event) => (
              <li key={event.eventId} data-verdict={event.verdict}>
                <Tag tone="neutral">{tx(statusWord(event.verdict))}</Tag>{" "}
                <span>
                  {event.scanKind === "item"
                    ? `GTIN: ${inventory.gtin14} · ${t("inventory.work.serial")}: ${event.serialSuffix ?? "—"}`
                    : (event.ssccSuffix ?? "—")}
                </span>{" "}
                <time>{formatTime(event.scannedAt, locale) ?? t("inventory.work.invalidTime")}</time>
              </li>
            ))}
          </ul>
        )}
      </section>
      <ModalDialog
        open={dateDialog !== null}
        title={t("inventory.work.dateDialogTitle")}
        onClose={() => setDateDialog(null)}
        backLabel={t("inventory.work.cancel")}
        footer={
          <Button
            size="floor"
            disabled={dateDialog === null || !inRange(dateDialog, inventory.productionDateFrom, inventory.productionDateTo)}
            onClick={() => void applyDate()}
            data-testid="inventory-apply-date"
          >
            {t("inventory.work.applyDate")}
          </Button>
        }
      >
        <Input
          type="date"
          aria-label={t("inventory.work.productionDate")}
          data-testid="inventory-date-input"
          min={inventory.productionDateFrom}
          max={inventory.productionDateTo}
          value={dateDialog ?? ""}
          onChange={(event) => setDateDialog(event.currentTarget.value)}
        />
        <p>{t("inventory.work.futureOnly")}</p>
      </ModalDialog>
      {held ? (
        <ModalDialog
          open
          title={t(held.mixed ? "inventory.work.sourceDate.mixedTitle" : "inventory.work.sourceDate.title")}
          onClose={releaseHeld}
          backLabel={t("inventory.work.sourceDate.skip")}
          className="inventory-check__source-date"
          footer={
            held.mixed ? (
              <Button size="floor" onClick={countAsIs}>
                {t("inventory.work.sourceDate.accept")}
              </Button>
            ) : held.codeDate !== null && inRange(held.codeDate, inventory.productionDateFrom, inventory.productionDateTo) ? (
              <Button size="floor" onClick={() => void adoptDate()}>
                {t("inventory.work.sourceDate.apply", { date: formatCalendarDate(held.codeDate, locale) })}
              </Button>
            ) : undefined
          }
        >
          {held.mixed ? (
            <>
              <p>
                {t("inventory.work.sourceDate.activeLabel")}: {formatCalendarDate(held.activeDate, locale)}
              </p>
              <p>{t("inventory.work.sourceDate.mixedBody")}</p>
            </>
          ) : (
            <>
              <p>
                {t("inventory.work.sourceDate.codeLabel")}: <strong>{formatCalendarDate(held.codeDate, locale)}</strong>
              </p>
              <p>
                {t("inventory.work.sourceDate.activeLabel")}: <strong>{formatCalendarDate(held.activeDate, locale)}</strong>
              </p>
              {held.codeDate === null || !inRange(held.codeDate, inventory.productionDateFrom, inventory.productionDateTo) ? (
                <p>{t("inventory.work.sourceDate.outOfRange")}</p>
              ) : null}
            </>
          )}
        </ModalDialog>
      ) : null}
    </StationScreen>
  );
}
