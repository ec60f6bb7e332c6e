// The task screen's production side: the line's shifts as cards, two to a
// page, kept fresh from the server and merged with this station's own
// closures; a card or a scanned shift form opens or rejoins its shift.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ScanSource } from "../../devices/hardware";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, Pagination } from "../../foundation/widgets";
import { StationScreen } from "../../foundation/frame";
import { StationApiError, type StationApiClient } from "../../link/api";
import { isOfflineGrantDenied } from "../../link/offlineGrantDenied";
import { offlineGrantDenialText } from "../../link/grants/denialTexts";
import { shiftClosuresChanged } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import { shiftStatusKey, shiftStatusKind } from "../shift";
import { ReplacementBlockedError, ROUTE_CANCEL_LOG, type RouteIntent, type ShiftEntryLease } from "../orchestration/orchestrator";
import { cardLocale, prefetchListedImages, ShiftCard, useImageRevisions } from "../cards";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { ActiveInventoryFloorTask } from "../inventory/join/floorTask";
import { useInventoryJoin, useInventoryTasks, WarehouseTasks } from "./WarehouseTasks";
import type { ActivateFloorTask } from "./inventoryJoin";
import {
  cardAction,
  LOCAL_CLOSURE_LOG,
  markServerClosed,
  MIRROR_CLOSURE_LOG,
  mergeLocalClosures,
  openOrEnterShift,
  holdsActiveShift,
  HELD_SHIFT_ANSWER_WAIT_MS,
  pageCount,
  pageOf,
  parseShiftList,
  OFFLINE_SHIFTS_LOG,
  readLocalClosures,
  readRejoinableShifts,
  resolveShiftBarcode,
  SHIFT_LIST_REFRESH_MS,
  shownShifts,
  type EntryMethod,
  type ShiftSummary,
} from "./shiftList";

/** Starts the image download of the listed shifts' products; `onImage`
 * redraws the cards when one arrives. Stops when `isCurrent` turns false. */
export type PrefetchProductImages = (productIds: readonly string[], isCurrent: () => boolean, onImage: (productId: string) => void) => void;

export interface TaskSelectionScreenProps {
  client: StationApiClient | null;
  db: StationDb;
  scanSource: ScanSource;
  acquireShiftEntry: () => ShiftEntryLease;
  /** The root's route for a selection or a footer action; none while another one runs. */
  acquireRouteIntent?: () => RouteIntent | null;
  /** Hands the chosen shift to the floor; answers once it is the active task. */
  onShiftChosen: (shift: ShiftSummary, lease: ShiftEntryLease, offline: boolean) => Promise<void>;
  isCurrent: () => boolean;
  onNewShift?: () => void;
  onSetup?: () => void;
  onConflicts?: () => void;
  /** The offline-grant notice of the floor, shown above the list. */
  offlineGrantNotice?: string | null;
  prefetchProductImages?: PrefetchProductImages;
  log: (message: string, error?: unknown) => void;
  /** The signed-in operator, who joins an inventory. */
  operatorId?: string;
  /** The station's line name, shown over its inventory tasks. */
  lineName?: string | null;
  /** The credential a join works under. */
  generation?: CredentialGeneration | null;
  /** Hands a joined inventory to the floor; answers once it is the active task. */
  onInventoryChosen?: (task: ActiveInventoryFloorTask, lease: ShiftEntryLease) => Promise<void>;
  /** The floor-task activation a join runs inside its publication; the station's own unless given. */
  activateFloorTask?: ActivateFloorTask;
}

type Category = "production" | "warehouse";

type Message = { text: string; fromScan: boolean } | null;


export function TaskSelectionScreen(props: TaskSelectionScreenProps) {
  const { t } = useTexts();
  const { client, db } = props;
  const [items, setItems] = useState<ShiftSummary[] | null>(null);
  const [firstLoadFailed, setFirstLoadFailed] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [message, setMessage] = useState<Message>(null);
  const [page, setPage] = useState(1);
  const running = useRef(false);
  const selecting = useRef(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [category, setCategory] = useState<Category>("production");
  const categoryRef = useRef<Category>(category);
  categoryRef.current = category;
  const inventoryTasks = useInventoryTasks(client);
  const inventoryJoin = useInventoryJoin({
    client,
    db,
    operatorId: props.operatorId ?? "",
    generation: props.generation ?? null,
    acquireShiftEntry: props.acquireShiftEntry,
    acquireRouteIntent: () => takeRoute(propsRef.current),
    ...(props.onInventoryChosen ? { onInventoryChosen: props.onInventoryChosen } : {}),
    isCurrent: () => mounted.current && propsRef.current.isCurrent(),
    ...(props.activateFloorTask ? { activate: props.activateFloorTask } : {}),
    log: (message, error) => propsRef.current.log(message, error),
  });
  // Raised when a product image arrives, so the cards draw it.
  const itemsRef = useRef<ShiftSummary[] | null>(null);
  itemsRef.current = items;
  const propsRef = useRef(props);
  propsRef.current = props;
  const tRef = useRef(t);
  tRef.current = t;
  const log = useCallback((message: string, error?: unknown) => propsRef.current.log(message, error), []);
  const images = useImageRevisions();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  // The server's last list, merged with the local closures. Only the
  // merge that began last is shown: one that began before it may have read
  // a closure state from before a delivery.
  const listedRef = useRef<ShiftSummary[] | null>(null);
  const mergeTicket = useRef(0);
  const mergeLocal = useCallback(
    async (listed: ShiftSummary[]): Promise<{ merged: ShiftSummary[]; latest: () => boolean } | null> => {
      const ticket = ++mergeTicket.current;
      try {
        const merged = mergeLocalClosures(listed, await readLocalClosures(db, listed.map((s) => s.id)));
        return { merged, latest: () => ticket === mergeTicket.current };
      } catch (error) {
        log(LOCAL_CLOSURE_LOG, error);
        if (ticket === mergeTicket.current && mounted.current) {
          setItems([]);
          setFirstLoadFailed(true);
          setMessage({ text: tRef.current("shifts.localCloseStateUnavailable"), fromScan: false });
        }
        return null;
      }
    },
    [db, log],
  );

  // Whether the list shown is the mirror's, offered while the server's has
  // not come: a restart while the server does not answer must not keep the
  // line from its shift for as long as the request waits.
  const [mirrored, showMirrored] = useState(false);
  const offerMirrored = useCallback(
    async (evenEmpty: boolean): Promise<void> => {
      const offline = await readRejoinableShifts(db).catch((readError: unknown) => {
        log(OFFLINE_SHIFTS_LOG, readError);
        return [];
      });
      // The server's list, once it came, is the one shown.
      if (!mounted.current || listedRef.current !== null) return;
      if (offline.length === 0 && !evenEmpty) return;
      showMirrored(true);
      itemsRef.current = offline;
      setItems(offline);
    },
    [db, log],
  );

  const refresh = useCallback(
    async (manual: boolean) => {
      if (running.current) return;
      running.current = true;
      setRefreshing(true);
      setMessage((m) => (m !== null && m.fromScan && !manual ? m : null));
      // The warehouse list is refreshed beside the shifts.
      void inventoryTasks.refresh();
      try {
        if (client === null) throw new Error("legacy station identity is not yet available");
        const listed = parseShiftList(await client.get("/shifts"));
        listedRef.current = listed;
        const local = await mergeLocal(listed);
        if (local === null) return;
        const { merged } = local;
        await markServerClosed(db, listed).catch((error: unknown) => log(MIRROR_CLOSURE_LOG, error));
        if (local.latest()) {
          showMirrored(false);
          itemsRef.current = merged;
          setItems(merged);
        }
        setFirstLoadFailed(false);
        const p = propsRef.current;
        if (p.prefetchProductImages) {
          const products = [...new Set(merged.map((s) => s.productId).filter((id): id is string => id !== null))];
          p.prefetchProductImages(products, p.isCurrent, images.arrived);
        } else {
          prefetchListedImages(client, db, shownShifts(merged), () => !mounted.current || !propsRef.current.isCurrent(), images.arrived);
        }
      } catch (error) {
        setMessage({ text: error instanceof StationApiError ? error.message : tRef.current("shifts.serverUnavailable"), fromScan: false });
        if (listedRef.current === null) {
          // Without a list the shifts this station was working on stay
          // offered from its mirror; the load failed, so nothing is "still
          // loading".
          await offerMirrored(true);
          setFirstLoadFailed(true);
        }
      } finally {
        running.current = false;
        setRefreshing(false);
      }
    },
    [client, db, log, images.arrived, mergeLocal, inventoryTasks.refresh],
  );

  useEffect(() => {
    setItems(null);
    itemsRef.current = null;
    showMirrored(false);
    setFirstLoadFailed(false);
    listedRef.current = null;
    void refresh(false);
    void offerMirrored(false);
    const timer = setInterval(() => void refresh(false), SHIFT_LIST_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh, offerMirrored]);

  // A closure the server took or refused changes what the list shows
  // (a closing shift leaves it) without waiting for the next refresh.
  useEffect(
    () =>
      shiftClosuresChanged.subscribe(() => {
        const listed = listedRef.current;
        if (listed === null) return;
        void mergeLocal(listed).then((local) => {
          if (local !== null && local.latest() && mounted.current && listedRef.current === listed) setItems(local.merged);
        });
      }),
    [mergeLocal],
  );

  const failureText = (error: unknown): string => {
    if (isOfflineGrantDenied(error)) {
      return t(offlineGrantDenialText(error.reason));
    }
    if (error instanceof StationApiError || error instanceof ReplacementBlockedError) return error.message;
    return t("shifts.actionFailed");
  };

  const select = useCallback(
    async (shift: ShiftSummary, entryMethod: EntryMethod) => {
      const p = propsRef.current;
      if (selecting.current || p.client === null) return;
      const intent = takeRoute(p);
      if (intent === null) return;
      let lease: ShiftEntryLease;
      try {
        lease = p.acquireShiftEntry();
      } catch {
        cancelRoute(intent, log);
        return;
      }
      selecting.current = true;
      setBusyId(shift.id);
      let committed = false;
      try {
        if (!p.isCurrent()) return;
        const local = (await readLocalClosures(p.db, [shift.id])).get(shift.id);
        if (local !== undefined) {
          setItems((list) => list?.map((s) => (s.id === shift.id ? { ...s, status: local } : s)) ?? list);
          return;
        }
        const held = await holdsActiveShift(p.db, shift.id);
        const entry = await openOrEnterShift(p.client, shift, entryMethod, held ? { heldWaitMs: HELD_SHIFT_ANSWER_WAIT_MS } : {});
        if (!lease.isCurrent() || !p.isCurrent()) return;
        intent.commit();
        committed = true;
        await p.onShiftChosen(entry.shift, lease, entry.offline);
      } catch (error) {
        setMessage({ text: failureText(error), fromScan: entryMethod === "task_barcode" });
      } finally {
        if (!committed) cancelRoute(intent, log);
        lease.release();
        selecting.current = false;
        setBusyId(null);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t],
  );

  useEffect(
    () =>
      props.scanSource.start((scanned) => {
        if (categoryRef.current === "warehouse") {
          inventoryJoin.scan(scanned);
          return;
        }
        if (selecting.current) return;
        const outcome = resolveShiftBarcode(scanned, itemsRef.current);
        if (outcome.kind === "ignore") return;
        if (outcome.kind === "message") {
          setMessage({ text: t(outcome.key), fromScan: true });
          return;
        }
        void select(outcome.shift, "task_barcode");
      }),
    [props.scanSource, select, t, inventoryJoin.scan],
  );

  // A footer action goes only when its route is granted.
  const routed = (action: (() => void) | undefined) => {
    const intent = takeRoute(propsRef.current);
    if (intent === null || action === undefined) return;
    intent.commit();
    action();
  };

  const shown = items === null ? [] : shownShifts(items);
  const pages = pageCount(shown.length);
  const current = Math.min(page, pages);

  const warehouse = category === "warehouse";
  const categoryButton = (
    <Button
      variant="secondary"
      size="floor"
      data-testid="task-category"
      onClick={() => {
        inventoryJoin.clearMessage();
        setCategory(warehouse ? "production" : "warehouse");
      }}
    >
      {warehouse
        ? t("inventory.categories.backToShifts", { count: shown.length })
        : t("inventory.categories.warehouse", { count: inventoryTasks.tasks?.length ?? 0 })}
    </Button>
  );

  const actions = (
    <div className="task-selection__footer" role="group" aria-label={t("shifts.actions")}>
      {props.onNewShift && !warehouse ? (
        <Button variant="secondary" size="floor" onClick={() => routed(props.onNewShift)}>
          {t("shifts.new")}
        </Button>
      ) : null}
      <Button variant="secondary" size="floor" loading={refreshing} onClick={() => void refresh(true)}>
        {t("shifts.refresh")}
      </Button>
      {props.onSetup ? (
        <Button variant="secondary" size="floor" onClick={() => routed(props.onSetup)}>
          {t("shell.setup")}
        </Button>
      ) : null}
      {props.onConflicts ? (
        <Button variant="secondary" size="floor" onClick={() => routed(props.onConflicts)}>
          {t("shell.conflicts")}
        </Button>
      ) : null}
    </div>
  );

  return (
    <StationScreen className="task-selection" title={t(warehouse ? "inventory.warehouseTitle" : "shifts.title")} actions={actions}>
      <div className="task-selection__categories" data-category={category}>
        {categoryButton}
      </div>
      {props.offlineGrantNotice ? (
        <Banner tone="warn" data-testid="offline-grant-notice">
          {props.offlineGrantNotice}
        </Banner>
      ) : null}
      {warehouse ? <WarehouseTasks list={inventoryTasks} join={inventoryJoin} lineName={props.lineName ?? null} /> : null}
      {warehouse ? null : (
        <>
      {message ? (
        <Banner tone="warn" data-testid="task-message">
          {message.text}
        </Banner>
      ) : null}
      {items === null && !firstLoadFailed ? <p role="status">{t("shifts.loading")}</p> : null}
      {firstLoadFailed && shown.length === 0 ? (
        <Button variant="secondary" onClick={() => void refresh(true)}>
          {t("shifts.retry")}
        </Button>
      ) : null}
      {items !== null && !firstLoadFailed && shown.length === 0 ? (
        <div>
          <p>{t("shifts.empty")}</p>
          <p>{t("shifts.emptyHint")}</p>
        </div>
      ) : null}
      {shown.length > 0 ? (
        <ul className="task-selection__cards" aria-label={t("shifts.title")} data-listed-by={mirrored ? "mirror" : "server"}>
          {pageOf(shown, current - 1).map((shift) => (
            <ShiftListItem
              key={shift.id}
              shift={shift}
              db={db}
              imageRevision={images.revisionOf(shift.productId)}
              busy={busyId === shift.id}
              disabled={busyId !== null}
              onSelect={() => void select(shift, "list")}
            />
          ))}
        </ul>
      ) : null}
      {pages > 1 ? (
        <Pagination
          page={current}
          pageCount={pages}
          onPageChange={setPage}
          ariaLabel={t("shifts.pagination")}
          previousLabel={t("shifts.previousPage")}
          nextLabel={t("shifts.nextPage")}
        />
      ) : null}
        </>
      )}
    </StationScreen>
  );
}

const ALWAYS_ROUTED: RouteIntent = { commit: () => undefined, cancel: () => undefined };

function takeRoute(p: TaskSelectionScreenProps): RouteIntent | null {
  return p.acquireRouteIntent ? p.acquireRouteIntent() : ALWAYS_ROUTED;
}

function cancelRoute(intent: RouteIntent, log: (message: string, error?: unknown) => void): void {
  try {
    intent.cancel();
  } catch (error) {
    log(ROUTE_CANCEL_LOG, error);
  }
}

interface ShiftListItemProps {
  shift: ShiftSummary;
  db: StationDb;
  imageRevision: number;
  busy: boolean;
  disabled: boolean;
  onSelect: () => void;
}

function ShiftListItem({ shift, db, imageRevision, busy, disabled, onSelect }: ShiftListItemProps) {
  const { t, language } = useTexts();
  const kind = shiftStatusKind(shift.status);
  const statusKey = shiftStatusKey(shift.status) as "shifts.active" | "shifts.closing" | "shifts.notStarted" | null;
  const action = cardAction(shift.status);
  return (
    <li data-shift-id={shift.id} data-status={kind} data-active={kind === "active" ? "true" : undefined}>
      <ShiftCard
        number={shift.number ?? shift.id}
        productName={shift.productName}
        productPrintName={shift.productPrintName}
        gtin={shift.gtin14}
        plannedDate={shift.plannedDate}
        productionDate={shift.productionDate}
        locale={cardLocale(language)}
        plannedQty={shift.plannedQty}
        mode={shift.mode}
        modeLabel={shift.mode === "aggregation" ? t("shifts.aggregation") : shift.mode === "validation" ? t("shifts.validation") : shift.mode}
        palletsEnabled={shift.palletsEnabled}
        status={shift.status}
        statusLabel={statusKey ? t(statusKey) : null}
        counterpartyName={shift.counterpartyName}
        actionLabel={t(action === "rejoin" ? "shifts.rejoin" : "shifts.open")}
        active={kind === "active"}
        disabled={kind === "closing" || disabled}
        busy={busy}
        onAction={onSelect}
        db={db}
        productId={shift.productId}
        image={shift.image}
        imageRevision={imageRevision}
      />
    </li>
  );
}
