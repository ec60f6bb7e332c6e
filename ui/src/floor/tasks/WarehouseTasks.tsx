// The warehouse category of the task screen: the line's inventory tasks,
// three to a page, each joined with "Continue" or by scanning its task
// barcode; a task of another line is joined only after the operator
// confirms it.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, Pagination } from "../../foundation/widgets";
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import { offlineGrantDenialText } from "../../link/grants/denialTexts";
import { isOfflineGrantDenied } from "../../link/offlineGrantDenied";
import type { StationDb } from "../../store/station-db";
import { activateInventoryFloorTask, clearInventoryFloorTask, type ActiveInventoryFloorTask } from "../inventory/join/floorTask";
import type { InventoryTask, ResolvedInventoryTask } from "../inventory/protocol/records";
import { InventoryJoinConfirmation } from "../inventory/screens/InventoryJoinConfirmation";
import type { RouteIntent, ShiftEntryLease } from "../orchestration/orchestrator";
import {
  fetchInventoryTasks,
  INVENTORY_SELECTION_RETIREMENT_LOG,
  INVENTORY_TASKS_PER_PAGE,
  isShiftFormScan,
  joinInventoryTask,
  resolveInventoryBarcode,
  type ActivateFloorTask,
} from "./inventoryJoin";

type Log = (message: string, error?: unknown) => void;

export interface InventoryTaskList {
  tasks: InventoryTask[] | null;
  failed: boolean;
  refresh(): Promise<void>;
}

/** The line's inventory tasks, loaded now and refreshed on demand; failures keep the last list. */
export function useInventoryTasks(client: StationApiClient | null): InventoryTaskList {
  const [tasks, setTasks] = useState<InventoryTask[] | null>(null);
  const [failed, setFailed] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);
  const refresh = useCallback(async () => {
    if (client === null) {
      setFailed(true);
      return;
    }
    try {
      const items = await fetchInventoryTasks(client);
      if (!mounted.current) return;
      setTasks(items);
      setFailed(false);
    } catch {
      if (mounted.current) setFailed(true);
    }
  }, [client]);
  useEffect(() => {
    setTasks(null);
    setFailed(false);
  }, [client]);
  return { tasks, failed, refresh };
}

export interface InventoryJoinDeps {
  client: StationApiClient | null;
  db: StationDb;
  operatorId: string;
  generation: CredentialGeneration | null;
  acquireShiftEntry: () => ShiftEntryLease;
  acquireRouteIntent: () => RouteIntent | null;
  /** Hands the joined inventory to the floor; answers once it is the active task. */
  onInventoryChosen?: (task: ActiveInventoryFloorTask, lease: ShiftEntryLease) => Promise<void>;
  isCurrent: () => boolean;
  activate?: ActivateFloorTask;
  log: Log;
}

export interface InventoryJoin {
  busyId: string | null;
  message: string | null;
  confirmation: { resolved: ResolvedInventoryTask; barcode: string } | null;
  join(task: InventoryTask, options?: { barcode?: string; confirmDifferentLine?: boolean }): Promise<void>;
  scan(raw: string): void;
  cancelConfirmation(): void;
  confirm(): void;
  clearMessage(): void;
}

/** The join of an inventory task and the scans of the warehouse category. */
export function useInventoryJoin(deps: InventoryJoinDeps): InventoryJoin {
  const { t } = useTexts();
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const selecting = useRef(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<InventoryJoin["confirmation"]>(null);
  const tRef = useRef(t);
  tRef.current = t;

  const failureText = (error: unknown): string =>
    isOfflineGrantDenied(error) ? tRef.current(offlineGrantDenialText(error.reason, "inventory")) : tRef.current("inventory.joinFailed");

  const join = useCallback(async (task: InventoryTask, options: { barcode?: string; confirmDifferentLine?: boolean } = {}) => {
    const d = depsRef.current;
    if (selecting.current || d.client === null) return;
    const intent = d.acquireRouteIntent();
    if (intent === null) return;
    selecting.current = true;
    setBusyId(task.inventoryId);
    setMessage(null);
    let committed = false;
    let activated: ActiveInventoryFloorTask | null = null;
    try {
      activated = await joinInventoryTask({
        client: d.client,
        db: d.db,
        task,
        operatorId: d.operatorId,
        ...(options.barcode !== undefined ? { barcode: options.barcode } : {}),
        ...(options.confirmDifferentLine ? { confirmDifferentLine: true } : {}),
        generation: d.generation,
        isCurrent: () => depsRef.current.isCurrent(),
        activate: d.activate ?? activateInventoryFloorTask,
      });
      if (activated === null || !d.isCurrent()) return;
      const lease = d.acquireShiftEntry();
      try {
        intent.commit();
        committed = true;
        if (!d.onInventoryChosen) throw new Error("inventory floor task activation unavailable");
        await d.onInventoryChosen(activated, lease);
      } finally {
        lease.release();
      }
      setConfirmation(null);
    } catch (error) {
      d.log("station: inventory join failed", error);
      // The confirmation closes so that the failure is seen; the sheet can be scanned again.
      setConfirmation(null);
      setMessage(failureText(error));
      // A task that was pointed at but not entered is not left for the next start to take up.
      if (activated !== null) {
        await clearInventoryFloorTask(d.db, activated.pointerValue).catch((clearError: unknown) => d.log(INVENTORY_SELECTION_RETIREMENT_LOG, clearError));
      }
    } finally {
      if (!committed) intent.cancel();
      selecting.current = false;
      setBusyId(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const resolveAndJoin = useCallback(
    async (barcode: string) => {
      const d = depsRef.current;
      if (d.client === null) return;
      let resolved: ResolvedInventoryTask;
      try {
        resolved = await resolveInventoryBarcode(d.client, barcode);
      } catch (error) {
        d.log("station: inventory task barcode resolution failed", error);
        setMessage(tRef.current("inventory.barcodeFailed"));
        return;
      }
      if (resolved.requiresDifferentLineConfirmation) {
        setConfirmation({ resolved, barcode });
        return;
      }
      await join(resolved.task, { barcode });
    },
    [join],
  );

  const scan = useCallback(
    (raw: string) => {
      if (selecting.current || confirmationRef.current !== null) return;
      if (isShiftFormScan(raw)) {
        setMessage(tRef.current("inventory.barcodeIsShiftForm"));
        return;
      }
      const barcode = raw.trim();
      if (barcode === "") return;
      void resolveAndJoin(barcode);
    },
    [resolveAndJoin],
  );
  const confirmationRef = useRef(confirmation);
  confirmationRef.current = confirmation;

  return {
    busyId,
    message,
    confirmation,
    join,
    scan,
    cancelConfirmation: () => {
      if (!selecting.current) setConfirmation(null);
    },
    confirm: () => {
      const c = confirmationRef.current;
      if (c !== null) void join(c.resolved.task, { barcode: c.barcode, confirmDifferentLine: true });
    },
    clearMessage: () => setMessage(null),
  };
}

export interface WarehouseTasksProps {
  list: InventoryTaskList;
  join: InventoryJoin;
  lineName: string | null;
}

export function WarehouseTasks({ list, join, lineName }: WarehouseTasksProps) {
  const { t } = useTexts();
  const [page, setPage] = useState(1);
  const tasks = list.tasks ?? [];
  const pages = Math.max(1, Math.ceil(tasks.length / INVENTORY_TASKS_PER_PAGE));
  const current = Math.min(page, pages);
  const shown = tasks.slice((current - 1) * INVENTORY_TASKS_PER_PAGE, current * INVENTORY_TASKS_PER_PAGE);
  return (
    <section className="warehouse-tasks" data-testid="warehouse-tasks">
      {join.message ? (
        <Banner tone="warn" data-testid="warehouse-message">
          {join.message}
        </Banner>
      ) : null}
      {list.failed ? (
        <Banner tone="warn" data-testid="warehouse-load-failed">
          {t("inventory.loadFailed")}
        </Banner>
      ) : null}
      <div className="warehouse-tasks__scan">
        <p className="warehouse-tasks__eyebrow">{t("inventory.taskBarcode")}</p>
        <h2>{t("inventory.scanTitle")}</h2>
        <p>{t("inventory.scanHint")}</p>
      </div>
      <h2>
        {t("inventory.assignedTitle", { line: lineName ?? t("inventory.confirmation.unknownLine") })}{" "}
        <span className="warehouse-tasks__count">{t("inventory.taskCount", { count: tasks.length })}</span>
      </h2>
      {list.tasks === null && !list.failed ? <p role="status">{t("inventory.loading")}</p> : null}
      {list.tasks !== null && tasks.length === 0 ? <p>{t("inventory.empty")}</p> : null}
      {shown.length > 0 ? (
        <ul className="warehouse-tasks__list" aria-label={t("inventory.warehouseTitle")}>
          {shown.map((task) => (
            <li key={task.inventoryId} data-inventory-id={task.inventoryId} className="warehouse-tasks__item">
              <strong>{task.inventoryNumber}</strong>
              <span>{task.productPrintName ?? task.productName}</span>
              <span>{t(task.mode === "repack" ? "inventory.modeRepack" : "inventory.modeCheck")}</span>
              <Button
                size="floor"
                aria-label={t("inventory.continueLabel", { number: task.inventoryNumber })}
                loading={join.busyId === task.inventoryId}
                disabled={join.busyId !== null}
                onClick={() => void join.join(task)}
              >
                {join.busyId === task.inventoryId ? t("inventory.joining") : t("inventory.continue")}
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      {pages > 1 ? (
        <Pagination
          page={current}
          pageCount={pages}
          onPageChange={setPage}
          ariaLabel={t("inventory.pagination")}
          previousLabel={t("inventory.previous")}
          nextLabel={t("inventory.next")}
        />
      ) : null}
      {join.confirmation ? (
        <InventoryJoinConfirmation
          resolved={join.confirmation.resolved}
          currentLineName={lineName}
          busy={join.busyId !== null}
          onCancel={join.cancelConfirmation}
          onConfirm={join.confirm}
        />
      ) : null}
    </section>
  );
}
