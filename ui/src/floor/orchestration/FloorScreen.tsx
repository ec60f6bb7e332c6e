// The floor content of a signed-in operator: the task screen while no shift
// is active; once one is, its preparation, the print block dialog, or its
// work screen. The orchestrator outlives this component (see floorFor), so
// an operator change keeps the shift.
import { useEffect, useMemo, useRef, useSyncExternalStore, type ComponentType } from "react";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, Card } from "../../foundation/widgets";
import { StationScreen } from "../../host/shell";
import type { FloorProps } from "../../host/root/slots";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { TaskSelectionScreen } from "../tasks/TaskSelectionScreen";
import { createWorkScreen } from "../work/WorkScreen";
import type { ShiftSummary } from "../tasks/shiftList";
import { createFloorOrchestrator, type FloorOrchestrator, type FloorState } from "./orchestrator";
import type { PrintStatePort, SyncControl } from "./ports";
import { boxPrintState, stationFloorPorts, syncControlOf } from "./stationPorts";

export interface ProductionWorkProps {
  floor: FloorOrchestrator;
  state: FloorState;
  shift: ShiftSummary;
  props: FloorProps;
}

export interface FloorScreenOptions {
  /** The box print state; the station's box mirror unless given. */
  printState?: (props: FloorProps) => PrintStatePort;
  /** The sync engine's floor control, when the root's engine does not offer one. */
  sync?: (props: FloorProps) => SyncControl | null;
  WorkScreen?: ComponentType<ProductionWorkProps>;
}

interface Held {
  floor: FloorOrchestrator;
  /** The generation the active shift was entered under. */
  generation: CredentialGeneration | null;
  /** What the current mount gives; the ports read it at each use. */
  props: FloorProps | null;
  reportActive: (shiftId: string | null) => void;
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
  };
  const link = () => ({ client: entry.props?.client ?? null, generation: entry.props?.generation ?? null });
  entry.floor = createFloorOrchestrator(
    stationFloorPorts({
      db: props.db,
      link,
      sync: lazySync(entry, options),
      printState: options.printState?.(props) ?? boxPrintState(props.db, props.record.deviceId ?? null, link),
      onActiveShiftChange: (id) => entry.reportActive(id),
      log: (message, error) => (error === undefined ? console.error(message) : console.error(message, error)),
    }),
  );
  held.set(props.db, entry);
  return entry;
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

export function createFloorScreen(options: FloorScreenOptions = {}): ComponentType<FloorProps> {
  return function FloorScreen(props: FloorProps) {
    const entry = useMemo(() => floorFor(props, options), [props.db]);
    entry.props = props;
    entry.reportActive = (id) => {
      entry.generation = id === null ? null : props.generation;
      props.onActiveTaskChange(id === null ? null : { kind: "shift", taskId: id, shiftLabel: entry.floor.getState().activeShift?.number ?? null });
    };
    const { floor } = entry;
    const state = useSyncExternalStore(floor.subscribe, floor.getState);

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

    const shift = state.activeShift;
    if (shift === null) {
      return (
        <TaskSelectionScreen
          client={props.client}
          db={props.db}
          scanSource={props.scanSource}
          acquireShiftEntry={() => floor.acquireShiftEntry()}
          onShiftChosen={(chosen, lease, offline) => floor.enterShift(chosen, lease, { offline })}
          isCurrent={() => held.get(props.db) === entry}
          onSetup={() => props.onOpenSetup("scanner")}
          log={(message, error) => console.error(message, error)}
        />
      );
    }
    if (state.printBlock !== null) return <BlockDialog floor={floor} state={state} />;
    if (state.preparation === "failed") return <PreparationFailed floor={floor} />;
    if (state.preparation !== "ready") return <Preparing />;
    const Work = options.WorkScreen ?? DefaultWorkScreen;
    return <Work floor={floor} state={state} shift={shift} props={props} />;
  };
}

function Preparing() {
  const { t } = useTexts();
  return (
    <StationScreen className="floor-preparing" title={t("shifts.title")}>
      <p role="status">{t("shifts.preparing")}</p>
    </StationScreen>
  );
}

function PreparationFailed({ floor }: { floor: FloorOrchestrator }) {
  const { t } = useTexts();
  return (
    <StationScreen className="floor-preparing" title={t("shifts.title")}>
      <Banner tone="error">{t("shifts.preparationFailed")}</Banner>
      <Button variant="secondary" size="floor" onClick={() => floor.leaveShift()}>
        {t("box.printRecovery.backToShifts")}
      </Button>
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
