// The floor content of a signed-in operator: the task screen while no shift
// is active; once one is, its preparation, the print block dialog, or its
// work screen. The orchestrator outlives this component (see floorFor), so
// an operator change keeps the shift.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, Card } from "../../foundation/widgets";
import { StationScreen } from "../../foundation/frame";
import type { FloorOperatorHold, FloorProps } from "./floorProps";
import { generationOwnership, isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import { shiftDisplayName } from "../../link/sync";
import type { StationDb } from "../../store/station-db";
import { TaskSelectionScreen, type PrefetchProductImages } from "../tasks/TaskSelectionScreen";
import { createWorkScreen } from "../work/WorkScreen";
import { NewShiftScreen } from "../newShift/NewShiftScreen";
import type { EntryGrantSteps, TaskAdmissionEngine } from "./admission";
import { createFloorOrchestrator, holdsOperator, type FloorOrchestrator, type FloorState, type ShiftEntryLease } from "./orchestrator";
import type { PrintStatePort, ReconciliationAudit, ReplacementPort, ShiftClosePort, SyncControl } from "./ports";
import { stationAdmissionEngine, stationGrantSteps } from "./grantPorts";
import { useProductLabelResume, type ProductLabelRecoveryTarget, type ProductLabelResumePort } from "./productLabelResume";
import { useProductLabelWork } from "../work/productLabelWork";
import { ProductLabelRecoveryDialog } from "../work/ProductLabelScreens";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { boxPrintState, stationFloorPorts, syncControlOf } from "./stationPorts";
import { auditEngineOf, readBoxReconciliationSummary, runBoxReconciliationAudit } from "../reconciliation";
import { isReplacementInProgress, mayResumeTaskDuringReplacement } from "../../link/replacement";
import { ReplacementDrainScreen } from "./ReplacementDrainScreen";
import { readActiveInventoryFloorTask } from "../inventory/join/floorTask";
import { InventoryWorkScreen } from "../inventory/screens/InventoryWorkScreen";
import type { NewShiftScreenProps, ProductionWorkProps } from "./screenProps";

export const INVENTORY_RECOVERY_LOG = "station: active inventory task recovery failed";

export interface FloorScreenOptions {
  /** The box print state; the station's box mirror unless given. */
  printState?: (props: FloorProps) => PrintStatePort;
  /** The sync engine's floor control, when the root's engine does not offer one. */
  sync?: (props: FloorProps) => SyncControl | null;
  WorkScreen?: ComponentType<ProductionWorkProps>;
  NewShiftScreen?: ComponentType<NewShiftScreenProps>;
  /** The grant installation steps an entry runs first (`current`: the props of the mount at each use); the station's own unless given. */
  grantSteps?: (props: FloorProps, current: () => FloorProps) => EntryGrantSteps | null;
  /** The grant engine's admission; the station's own engine unless given. */
  admissionEngine?: TaskAdmissionEngine;
  replacement?: ReplacementPort;
  audit?: (shiftId: string) => Promise<ReconciliationAudit>;
  shiftClose: ShiftClosePort;
  productLabels: ProductLabelResumePort;
  prefetchProductImages?: PrefetchProductImages;
}

interface Held {
  floor: FloorOrchestrator;
  /** The generation the active shift was entered under. */
  generation: CredentialGeneration | null;
  /** What the current mount gives; the ports read it at each use. */
  props: FloorProps | null;
  reportActive: (shiftId: string | null) => void;
  reportInventory: (inventoryId: string | null) => void;
  /** The new-shift draft kept while setup is open, with the generation it belongs to. */
  draft: { generation: CredentialGeneration | null; draft: unknown } | null;
  /** The floor's part in an operator change, one for the orchestrator's life. */
  hold: FloorOperatorHold;
  /** The root's drain drops acted on; kept here so a drop during another screen is not missed. */
  drops: number;
}

const held = new WeakMap<StationDb, Held>();

/** The one orchestrator of a database, made on first use. */
export function floorFor(props: FloorProps, options: FloorScreenOptions): Held {
  const existing = held.get(props.db);
  if (existing) return existing;
  const entry: Held = {
    floor: undefined as unknown as FloorOrchestrator,
    generation: props.generation,
    props,
    reportActive: () => undefined,
    reportInventory: () => undefined,
    draft: null,
    hold: undefined as unknown as FloorOperatorHold,
    drops: props.replacement?.drops ?? 0,
  };
  const link = () => ({ client: entry.props?.client ?? null, generation: entry.props?.generation ?? null });
  const current = () => entry.props ?? props;
  entry.floor = createFloorOrchestrator(
    stationFloorPorts({
      db: props.db,
      link,
      identity: () => {
        const { record } = current();
        return { tenantId: record.tenantId ?? null, deviceId: record.deviceId ?? null, serverUrl: record.serverUrl ?? null };
      },
      grantSteps: options.grantSteps ? options.grantSteps(props, current) : stationGrantSteps(current),
      admissionEngine: options.admissionEngine ?? stationAdmissionEngine(props.db),
      replacement: options.replacement ?? stationReplacement(props.db),
      // The pause's audit goes to the sync engine of the current mount.
      audit:
        options.audit ??
        ((shiftId) => runBoxReconciliationAudit(shiftId, auditEngineOf(entry.props?.syncEngine), (s) => readBoxReconciliationSummary(props.db, s))),
      shiftClose: options.shiftClose,
      sync: lazySync(entry, options),
      printState: options.printState?.(props) ?? boxPrintState(props.db, props.record.deviceId ?? null, link),
      onActiveShiftChange: (id) => entry.reportActive(id),
      onActiveInventoryChange: (id) => entry.reportInventory(id),
      log: (message, error) => (error === undefined ? console.error(message) : console.error(message, error)),
    }),
  );
  const { floor } = entry;
  entry.hold = {
    holds: () => holdsOperator(floor.getState()),
    subscribe: (listener) => floor.subscribe(listener),
    signedOut: () => floor.showSelect(),
    dropTask: () => {
      floor.leaveShift();
      floor.leaveInventory();
      floor.showSelect();
    },
  };
  held.set(props.db, entry);
  return entry;
}

/** The drain row of the station's database decides which tasks may be entered. */
export function stationReplacement(db: StationDb): ReplacementPort {
  return {
    mayResumeTaskDuringReplacement: (taskId, kind) => mayResumeTaskDuringReplacement(db, taskId, kind),
    isReplacementInProgress: () => isReplacementInProgress(db),
  };
}

// The sync engine is made by the root and can change with the credential:
// every call goes to the one of the current mount.
function lazySync(entry: Held, options: FloorScreenOptions): SyncControl {
  const current = () => (entry.props ? (options.sync?.(entry.props) ?? syncControlOf(entry.props.syncEngine)) : null);
  return {
    pause: () => current()?.pause(),
    resume: () => current()?.resume(),
    nudge: () => current()?.nudge(),
    pauseAndWaitForIdle: async () => current()?.pauseAndWaitForIdle(),
  };
}

export function createFloorScreen(options: FloorScreenOptions): ComponentType<FloorProps> {
  return function FloorScreen(props: FloorProps) {
    const entry = useMemo(() => floorFor(props, options), [props.db]);
    entry.props = props;
    entry.reportActive = (id) => {
      entry.generation = id === null ? null : props.generation;
      // An entered shift ends any new-shift draft.
      if (id !== null) entry.draft = null;
      props.onActiveTaskChange(id === null ? null : { kind: "shift", taskId: id, shiftLabel: labelOf(entry.floor.getState(), id) });
    };
    entry.reportInventory = (id) => props.onActiveTaskChange(id === null ? null : { kind: "inventory", taskId: id });
    const { floor } = entry;
    const state = useSyncExternalStore(floor.subscribe, floor.getState);

    // Floor ready once the inventory pointer was checked for this operator:
    // a pointer that stands makes its inventory the active task again.
    const [floorReady, setFloorReady] = useState(() => state.activeShift !== null || state.activeInventory !== null);
    const operatorId = props.operator.operatorId;
    useEffect(() => {
      const now = floor.getState();
      if (now.activeShift !== null || now.activeInventory !== null) {
        setFloorReady(true);
        return;
      }
      let live = true;
      setFloorReady(false);
      readActiveInventoryFloorTask(props.db, props.generation)
        .then(async (found) => {
          if (live && found !== null) await floor.restoreInventory(found);
        })
        .catch((error: unknown) => console.error(INVENTORY_RECOVERY_LOG, error))
        .finally(() => {
          if (live) setFloorReady(true);
        });
      return () => {
        live = false;
      };
    }, [floor, props.db, props.generation, operatorId]);
    const onActiveTaskChangeRef = useRef(props.onActiveTaskChange);
    onActiveTaskChangeRef.current = props.onActiveTaskChange;
    const inventoryId = state.activeInventory?.inventory.inventoryId ?? null;
    useEffect(() => {
      if (inventoryId !== null) onActiveTaskChangeRef.current({ kind: "inventory", taskId: inventoryId });
    }, [inventoryId]);

    // The shell names the shift from its stored context once it is read.
    const activeId = state.activeShift?.id ?? null;
    const shiftLabel = labelOf(state, activeId);
    const { onActiveTaskChange } = props;
    useEffect(() => {
      if (activeId !== null) onActiveTaskChange({ kind: "shift", taskId: activeId, shiftLabel });
    }, [onActiveTaskChange, activeId, shiftLabel]);

    // A shift entered under another credential generation is not this
    // operator's to continue: the credential was rejected meanwhile.
    useEffect(() => {
      if (state.activeShift !== null && entry.generation !== null && props.generation !== entry.generation) floor.leaveShift();
    }, [props.generation, state.activeShift, entry, floor]);

    const wasOnline = useRef(props.online);
    useEffect(() => {
      if (props.online && !wasOnline.current) floor.nudgeTopUp();
      wasOnline.current = props.online;
    }, [props.online, floor]);

    // The root asks before it changes the operator: not while blocked or
    // entering. Not unregistered when this mount ends: a print block stays
    // while setup or the switch card stands in the floor's place.
    const { registerOperatorHold, onFooterNoticeChange } = props;
    useEffect(() => void registerOperatorHold?.(entry.hold), [registerOperatorHold, entry]);
    const { t } = useTexts();
    const footerNotice = state.pauseNotice === null ? null : t(state.pauseNotice);
    useEffect(() => onFooterNoticeChange?.(footerNotice), [onFooterNoticeChange, footerNotice]);

    const isCurrent = useCallback(() => held.get(props.db) === entry, [props.db, entry]);
    const labels = useProductLabelResume({
      port: options.productLabels,
      generation: props.generation,
      operatorId: props.operator.operatorId,
      floor,
      state,
      log: (message, error) => console.error(message, error),
    });

    // A drain that begins drops the task being worked and any entry under
    // way: back to the list, from where only the tasks the drain allows can
    // be resumed.
    const drops = props.replacement?.drops ?? 0;
    useEffect(() => {
      if (drops === entry.drops) return;
      entry.drops = drops;
      floor.retireEntry();
      floor.leaveShift();
      floor.leaveInventory();
      floor.showSelect();
    }, [drops, entry, floor]);

    if (!floorReady) return <LoadingLocalTask />;
    const active = state.activeInventory;
    if (active !== null) {
      const deviceId = props.record.deviceId;
      if (!deviceId) return <LoadingLocalTask />;
      return (
        <InventoryWorkScreen
          db={props.db}
          inventory={active.inventory}
          deviceId={deviceId}
          operatorId={props.operator.operatorId}
          scanSource={props.scanSource}
          client={props.client}
          generation={props.generation}
          offlineGrantNotice={state.offlineGrantNotice === null ? null : t(state.offlineGrantNotice)}
          pointerValue={active.pointerValue}
          onLeft={() => floor.leaveInventory()}
          floorWork={props.floorWork}
          hardware={props.hardware}
          hardwareBridge={props.hardwareBridge}
          onOpenPrinterSetup={() => {
            floor.markAwaitingRemount();
            props.onOpenSetup("printer");
          }}
          onPrintRecovery={(activeRecovery, restored) => floor.reportPrintRecovery(activeRecovery, restored)}
        />
      );
    }
    const shift = state.activeShift;
    if (labels.recovery !== null && props.record.deviceId) {
      return <ProductLabelRecovery target={labels.recovery} props={props} onClose={labels.closeRecovery} />;
    }
    if (shift === null) {
      if (labels.view !== null) {
        return <ProductLabelResume view={labels.view} onResume={labels.resume} onRetry={labels.retry} onSwitchOperator={props.onSignOut} />;
      }
      const replacement = props.replacement?.view;
      if (replacement && !replacement.loaded) return <Booting />;
      if (replacement?.drain) {
        return (
          <ReplacementDrainScreen
            drain={replacement.drain}
            db={props.db}
            floor={floor}
            offlineGrantNotice={state.offlineGrantNotice === null ? null : t(state.offlineGrantNotice)}
            acquireShiftEntry={() => reportedEntry(floor.acquireShiftEntry(), props.onShiftEntryChange)}
            onSetup={() => props.onOpenSetup("scanner")}
            onConflicts={props.onOpenConflicts}
            log={(message, error) => console.error(message, error)}
          />
        );
      }
      if (state.view === "new") {
        const NewShift = options.NewShiftScreen ?? NewShiftScreen;
        const kept = entry.draft !== null && entry.draft.generation === props.generation ? entry.draft.draft : null;
        return (
          <NewShift
            client={props.client}
            hardware={props.hardware}
            scanSource={props.scanSource}
            acquireShiftEntry={() => reportedEntry(floor.acquireShiftEntry(), props.onShiftEntryChange)}
            onStarted={async (started, lease) => {
              await floor.enterShift(started, lease);
              entry.draft = null;
            }}
            onBack={() => {
              if (floor.getState().entryInProgress) return;
              entry.draft = null;
              floor.showSelect();
            }}
            onSetup={(draft) => {
              const generation = props.generation;
              if (generation !== null && !isGenerationActive(generation)) return;
              entry.draft = { generation, draft };
              props.onOpenSetup("scanner");
            }}
            initialDraft={kept}
            isCurrent={isCurrent}
          />
        );
      }
      return (
        <TaskSelectionScreen
          client={props.client}
          db={props.db}
          scanSource={props.scanSource}
          acquireShiftEntry={() => reportedEntry(floor.acquireShiftEntry(), props.onShiftEntryChange)}
          acquireRouteIntent={() => floor.acquireRouteIntent()}
          onShiftChosen={(chosen, lease, offline) => floor.enterShift(chosen, lease, { offline })}
          operatorId={props.operator.operatorId}
          lineName={props.record.lineName ?? null}
          generation={props.generation}
          onInventoryChosen={(task, lease) => floor.enterInventory(task, lease)}
          isCurrent={isCurrent}
          offlineGrantNotice={state.offlineGrantNotice === null ? null : t(state.offlineGrantNotice)}
          onNewShift={() => {
            entry.draft = null;
            floor.showNewShift();
          }}
          onSetup={() => props.onOpenSetup("scanner")}
          onConflicts={props.onOpenConflicts}
          prefetchProductImages={options.prefetchProductImages}
          log={(message, error) => console.error(message, error)}
        />
      );
    }
    if (state.printBlock !== null) return <BlockDialog floor={floor} state={state} />;
    if (state.preparation !== "ready") return <Preparing />;
    const Work = options.WorkScreen ?? DefaultWorkScreen;
    return (
      <Work
        floor={floor}
        state={state}
        shift={shift}
        props={props}
        exit={() => floor.leaveShift()}
        pause={() => floor.pauseShift()}
        close={async (reasonCode) => {
          const generation = props.generation;
          await floor.closeShift({
            deviceId: props.record.deviceId ?? null,
            operatorId: props.operator.operatorId,
            withGrants: generation !== null,
            generation,
            ...(generation !== null ? { credentialOwnership: (await generationOwnership(generation)) ?? "" } : {}),
            ...(reasonCode !== undefined ? { reasonCode } : {}),
          });
        }}
      />
    );
  };
}

// A label job left by a device replacement, finished in its own dialog:
// the work takes no new unit, only the scan-back, reprint or skip of the job.
function ProductLabelRecovery({ target, props, onClose }: { target: ProductLabelRecoveryTarget; props: FloorProps; onClose: () => void }) {
  const latest = useRef(props);
  latest.current = props;
  const work = useProductLabelWork({
    db: props.db,
    shiftId: target.shiftId,
    generation: target.generation,
    printsLabels: true,
    deviceId: props.record.deviceId ?? null,
    operatorId: target.operatorId,
    operatorName: props.operator.name,
    settings: () => readHardwareConfig(latest.current.db),
    print: (printTarget, bytes) => latest.current.hardwareBridge.print(printTarget, bytes),
    floorWork: props.floorWork,
    recoveryJobId: target.jobId,
  });
  if (work === null) return <Booting />;
  return <ProductLabelRecoveryDialog port={work} scanSource={props.scanSource} onSetUpPrinter={() => props.onOpenSetup("printer")} onClose={onClose} />;
}

// The shell's name of the active shift: from its stored context; until
// that is read, from the summary it was entered with, so the label does not
// flicker through the shift's id while the shift is prepared.
function labelOf(state: FloorState, shiftId: string | null): string | null {
  return shiftDisplayName(state.context ?? state.activeShift, shiftId);
}

// The root hears of an entry while its lease is held, so that the update
// controller stands aside until the shift is entered or the entry ends.
function reportedEntry(lease: ShiftEntryLease, report: ((inProgress: boolean) => void) | undefined): ShiftEntryLease {
  if (!report) return lease;
  report(true);
  let released = false;
  return {
    ...lease,
    isCurrent: () => lease.isCurrent(),
    release: () => {
      lease.release();
      if (!released) report(false);
      released = true;
    },
  };
}

function ProductLabelResume({
  view,
  onResume,
  onRetry,
  onSwitchOperator,
}: {
  view: NonNullable<ReturnType<typeof useProductLabelResume>["view"]>;
  onResume: () => void;
  onRetry: () => void;
  onSwitchOperator?: () => void;
}) {
  const { t } = useTexts();
  if (view.kind === "restoring") {
    return (
      <StationScreen className="product-label-resume" title={t("shifts.title")}>
        <p role="status">{t("productLabels.restoring")}</p>
      </StationScreen>
    );
  }
  const title = t(view.kind === "error" ? "productLabels.storageError" : "productLabels.resumeTitle");
  return (
    <StationScreen className="product-label-resume" title={title}>
      <div role="dialog" aria-label={title}>
        <Card>
          <p>{t("productLabels.resumeHint")}</p>
          {onSwitchOperator ? (
            <Button variant="secondary" size="floor" onClick={onSwitchOperator}>
              {t("productLabels.switchOperator")}
            </Button>
          ) : null}
          <Button size="floor" disabled={view.busy} loading={view.busy} onClick={view.kind === "error" ? onRetry : onResume}>
            {t(view.kind === "error" ? "productLabels.retry" : "productLabels.resume")}
          </Button>
        </Card>
      </div>
    </StationScreen>
  );
}

function LoadingLocalTask() {
  const { t } = useTexts();
  return (
    <StationScreen className="floor-preparing" title={t("shifts.title")}>
      <p role="status">{t("inventory.loadingLocalTask")}</p>
    </StationScreen>
  );
}

function Booting() {
  const { t } = useTexts();
  return (
    <StationScreen className="floor-preparing" title={t("shifts.title")}>
      <p role="status">{t("app.booting")}</p>
    </StationScreen>
  );
}

function Preparing() {
  const { t } = useTexts();
  return (
    <StationScreen className="floor-preparing" title={t("shifts.title")}>
      <p role="status">{t("shifts.preparing")}</p>
    </StationScreen>
  );
}

function BlockDialog({ floor, state }: { floor: FloorOrchestrator; state: FloorState }) {
  const { t } = useTexts();
  const block = state.printBlock!;
  const retrying = block.phase === "retrying";
  return (
    <StationScreen className="print-block" title={t("box.printRecovery.restoreFailed")}>
      <div role="dialog" aria-label={t("box.printRecovery.restoreFailed")}>
        <Card>
          {block.kind === "box" && block.phase === "unavailable" ? (
            <Banner tone="error" title={t("shifts.serverUnavailable")}>
              {t("box.printRecovery.restoreFailedDetail")}
            </Banner>
          ) : (
            <Banner tone="error">{t("box.printRecovery.restoreFailedDetail")}</Banner>
          )}
          {block.kind === "box" ? (
            <p>
              {t("box.printRecovery.sscc")}: <span data-testid="blocked-sscc">{block.sscc}</span>
            </p>
          ) : null}
          <Button variant="secondary" size="floor" disabled>
            {t("box.printRecovery.backToShifts")}
          </Button>
          <Button size="floor" disabled={retrying} loading={retrying} onClick={() => void floor.retryPrintBlock()}>
            {t(retrying ? "box.printRecovery.pending" : "box.printRecovery.retryRestore")}
          </Button>
        </Card>
      </div>
    </StationScreen>
  );
}

const DefaultWorkScreen = createWorkScreen();
