// The work screen in the floor's slot: reads what the session needs beyond
// the floor state (the shift mirror's templates, the sound settings), makes
// the session for the entered shift and ends it when the screen goes.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { playFeedbackTone, readSoundSettings, defaultSoundSettings, type SoundSettings } from "../../devices/sound";
import { resolvePrinterRouting } from "../../devices/printers/routing";
import { Isolated, useTexts } from "../../foundation/texts";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { StationScreen } from "../../foundation/frame";
import { readShiftMirror, type ShiftRecord } from "../../store/ingest";
import { ShiftCloseFlow, type OpenPalletAtClose, type PalletCloseAtClose } from "../close/ShiftCloseFlow";
import { readOpenPallet, type BoxWorkSnapshot } from "../boxes";
import type { StationDb } from "../../store/station-db";
import type { ProductionWorkProps } from "../orchestration/screenProps";
import type { GrantPathOptions } from "../journal/grantPath";
import type { SyncEngine } from "../../link/sync/enginePort";
import type { ShiftProgressSnapshot } from "../../link/sync/shiftProgress";
import type { ProductLabelPort } from "./productLabelPort";
import { ProductionWorkScreen } from "./ProductionWorkScreen";
import { useProductLabelWork } from "./productLabelWork";
import { readSyncState } from "../../link/sync/state";
import { createNudgeGate, type NudgeTimers } from "../../link/sync/nudgeGate";
import { WORK_LOG } from "./workLog";
import { createWorkSession } from "./workSession";
import type { WorkSession, WorkSessionDeps } from "./workSessionApi";

export interface WorkScreenOptions {
  /** The printing shift's label work; the station's own controller unless given. */
  productLabels?: (props: ProductionWorkProps) => ProductLabelPort | null;
  /** The audit before leaving on pause. */
  onPause?: (props: ProductionWorkProps) => Promise<void>;
  /** Closing the shift; the button is disabled without it. */
  onCloseShift?: (props: ProductionWorkProps) => void;
  playTone?: WorkSessionDeps["playTone"];
  /** The clock and fences of the grant-aware writes; the station's own unless given. */
  grantOptions?: GrantPathOptions;
  /** The timers that gather the scans' nudges of the sync engine; the real ones unless given. */
  nudgeTimers?: NudgeTimers;
}

const noEngine = () => () => undefined;

/** Watches the shift's progress in the sync engine while the screen is up, and answers what the engine publishes of it. */
function useShiftProgress(engine: SyncEngine | null, shiftId: string): ShiftProgressSnapshot | null {
  useEffect(() => {
    if (!engine?.watchShiftProgress) return;
    engine.watchShiftProgress(shiftId);
    return () => engine.watchShiftProgress?.(null);
  }, [engine, shiftId]);
  const subscribe = useMemo(() => (engine ? (listener: () => void) => engine.subscribe(listener) : noEngine), [engine]);
  const read = () => engine?.getState().shiftProgress ?? null;
  return useSyncExternalStore(subscribe, read, read);
}

export function createWorkScreen(options: WorkScreenOptions = {}): ComponentType<ProductionWorkProps> {
  return function WorkScreen(work: ProductionWorkProps) {
    const { t } = useTexts();
    const { floor, state, shift, props } = work;
    // The mirror as read when the screen opened, with the bundle revision it was read at.
    const [loaded, setLoaded] = useState<{ record: ShiftRecord | null; sound: SoundSettings; bundleRevision: number } | null>(null);
    const revision = useRef(state.bundleRevision);
    revision.current = state.bundleRevision;
    const [session, setSession] = useState<WorkSession | null>(null);
    // Bumped for each close the operator starts; 0 while none is running.
    const [closeRun, setCloseRun] = useState(0);
    const closeRuns = useRef(0);
    const latest = useRef(work);
    latest.current = work;
    const shiftProgress = useShiftProgress(props.syncEngine, shift.id);

    useEffect(() => {
      let live = true;
      const bundleRevision = revision.current;
      Promise.all([
        readShiftMirror(props.db, shift.id).catch((e: unknown) => {
          console.error("station: failed to read the shift mirror for the box label spec", e);
          return null;
        }),
        readSoundSettings(props.db).catch(() => defaultSoundSettings()),
      ]).then(([record, sound]) => live && setLoaded({ record, sound, bundleRevision }));
      return () => {
        live = false;
      };
    }, [props.db, shift.id]);

    // The station's label work, once the mirror read shows the shift prints duplicates.
    const stationLabels = useProductLabelWork({
      db: props.db,
      shiftId: shift.id,
      generation: options.productLabels ? null : props.generation,
      printsLabels: loaded?.record?.validationPrint?.mode === "duplicate_dm",
      deviceId: props.record.deviceId ?? null,
      operatorId: props.operator.operatorId,
      operatorName: props.operator.name,
      settings: () => readHardwareConfig(props.db),
      print: (target, bytes) => latest.current.props.hardwareBridge.print(target, bytes),
      floorWork: props.floorWork,
      ...(options.grantOptions ? { grantOptions: options.grantOptions } : {}),
    });

    const hasContext = state.context !== null;
    // What the session was made from or last given; a fresh read of the
    // shift (a new bundle) that differs is handed to the running session.
    const referenceReads = useRef(0);
    const given = useRef<{ context: unknown; boxCapacity: number | null; palletBoxCapacity: number | null; bundleRevision: number } | null>(null);
    useEffect(() => {
      if (!loaded || !state.context) return;
      given.current = { context: state.context, boxCapacity: state.boxCapacity, palletBoxCapacity: state.palletBoxCapacity, bundleRevision: loaded.bundleRevision };
      const sound = loaded.sound;
      const scanNudges = createNudgeGate(() => latest.current.props.syncEngine?.nudge(), undefined, options.nudgeTimers);
      const made = createWorkSession({
        db: props.db,
        shiftId: shift.id,
        terminalId: props.record.deviceId ?? null,
        currentOperatorId: () => latest.current.props.operator.operatorId,
        context: state.context,
        record: loaded.record,
        issuerPrefix: state.issuerPrefix,
        boxCapacity: state.boxCapacity,
        palletBoxCapacity: state.palletBoxCapacity,
        verificationRequired: props.hardware.verifyPrintedLabel,
        printing: { db: props.db, settings: () => readHardwareConfig(props.db), print: (target, bytes) => latest.current.props.hardwareBridge.print(target, bytes) },
        productLabels: options.productLabels ? options.productLabels(work) : stationLabels,
        // The generation the shift was entered under: scans and closes go the grant-aware way.
        grants: props.generation ? { generation: props.generation, ...(options.grantOptions ? { options: options.grantOptions } : {}) } : null,
        playTone: options.playTone ?? ((tone) => playFeedbackTone(tone, sound)),
        // Counted from the database when asked: the engine's published count
        // trails a scan recorded a moment ago until its next run has read it.
        pendingDeliveries: async () => {
          const engine = latest.current.props.syncEngine;
          if (!engine) return 0;
          const stored = await readSyncState(latest.current.props.db, { now: Date.now(), lastSuccessAt: null, stuckMarker: false }).then(
            (s) => s.pending,
            () => 0,
          );
          return Math.max(engine.getState().pending, stored);
        },
        // A recorded scan nudges the engine at once when none went within the
        // last second; a stream of scans by one run a second. The pause reads
        // the database's count, so a gathered nudge leaves it nothing behind.
        onScanRecorded: () => scanNudges.nudge(),
        // The engine's writes wait for the gaps between scans.
        scanDue: () => latest.current.props.syncEngine?.scanDue?.() ?? null,
        onBoxClosed: () => floor.nudgeTopUp(),
        onPause: options.onPause
          ? () => options.onPause!(latest.current)
          : work.pause
            ? async () => {
                await latest.current.pause?.();
              }
            : undefined,
        onPrintBlockChange: (blocked, restored) => floor.reportPrintRecovery(blocked, restored),
        onLeave: () => floor.leaveShift(),
        registerWork: (w) => latest.current.props.floorWork.register(w),
      });
      made.start();
      setSession(made);
      return () => {
        made.dispose();
        scanNudges.dispose();
        setSession(null);
      };
      // One session per entered shift: a refreshed bundle or context keeps
      // it, so its queue, its box and the plan notice's once stay as they are.
    }, [loaded, hasContext, shift.id, stationLabels]);

    const { context: readContext, boxCapacity, palletBoxCapacity, bundleRevision } = state;
    useEffect(() => {
      const last = given.current;
      if (!session || !readContext || last === null) return;
      if (last.context === readContext && last.boxCapacity === boxCapacity && last.palletBoxCapacity === palletBoxCapacity && last.bundleRevision === bundleRevision) return;
      given.current = { context: readContext, boxCapacity, palletBoxCapacity, bundleRevision };
      // Only the newest read is handed on; a disposed session ignores it.
      const mine = ++referenceReads.current;
      readShiftMirror(props.db, shift.id)
        .catch((e: unknown) => {
          console.error("station: failed to read the shift mirror for the box label spec", e);
          return null;
        })
        .then((record) => {
          if (record !== null && mine === referenceReads.current) session.updateReference({ context: readContext, record, boxCapacity, palletBoxCapacity });
        });
    }, [session, readContext, boxCapacity, palletBoxCapacity, bundleRevision, props.db, shift.id]);

    const printers = useMemo(() => resolvePrinterRouting(props.hardware).printers, [props.hardware]);
    const title = shift.number ?? shift.id;
    if (!session || !state.context) {
      return (
        <StationScreen className="production-work" title={<Isolated>{title}</Isolated>}>
          <p role="status">{t("shifts.preparing")}</p>
        </StationScreen>
      );
    }
    const context = state.context;
    const close = work.close;
    const onCloseShift = options.onCloseShift
      ? () => options.onCloseShift!(latest.current)
      : close
        ? () => {
            session.beginShiftClose();
            setCloseRun((n) => (n === 0 ? ++closeRuns.current : n));
          }
        : undefined;
    return (
      <>
        <ProductionWorkScreen
          session={session}
          db={props.db}
          shiftId={shift.id}
          terminalId={props.record.deviceId ?? null}
          title={title}
          productName={context.productPrintName ?? context.productName}
          gtin14={context.gtin14}
          counterparty={context.counterpartyName}
          productId={context.productId}
          image={context.image}
          plannedQty={context.plannedQty}
          shiftProgress={shiftProgress}
          boxCapacity={state.boxCapacity}
          palletBoxCapacity={state.palletBoxCapacity}
          scanSource={props.scanSource}
          printers={printers}
          onSetUpPrinter={() => {
            // Setup takes this screen's place and ends its session; the floor
            // stays blocked until the screen is back and has reported.
            floor.markAwaitingRemount();
            props.onOpenSetup("printer");
          }}
          onBackToShifts={() => floor.leaveShift()}
          onCloseShift={onCloseShift}
        />
        {close && closeRun !== 0 && (
          <ShiftCloseFlow
            key={closeRun}
            openPallet={() => openPalletAtClose(session, props.db, shift.id, props.record.deviceId ?? null, state.palletBoxCapacity)}
            closePallet={() => closePalletAtClose(session)}
            // The pause audit and the close are one job of the scan queue;
            // the repeat with a reason only closes.
            close={(reasonCode, first) =>
              session.runShiftClose(async () => {
                if (first) await floor.auditShift();
                await close(reasonCode);
              })
            }
            onClosed={() => floor.leaveShift()}
            onDone={() => {
              session.endShiftClose();
              setCloseRun(0);
            }}
          />
        )}
      </>
    );
  };
}

/** The terminal's open pallet with boxes, once no scan or close is under way; none in shifts without pallets. */
async function openPalletAtClose(
  session: WorkSession,
  db: StationDb,
  shiftId: string,
  terminalId: string | null,
  capacity: number | null,
): Promise<OpenPalletAtClose | null> {
  if (capacity === null || !session.boxWork) return null;
  await session.queue.idle();
  const pallet = await readOpenPallet(db, shiftId, terminalId);
  return pallet && pallet.boxCount > 0 ? { count: pallet.boxCount, capacity } : null;
}

/** Closes the open pallet; resolves once its label dialog is done with (printed, or settled by the operator). */
async function closePalletAtClose(session: WorkSession): Promise<PalletCloseAtClose> {
  const boxWork = session.boxWork!;
  const result = await boxWork.closePallet();
  session.refreshPallet();
  if (result === null || result.kind === "invalid-serial") throw new Error(WORK_LOG.palletCloseNotAdmitted);
  if (result.kind === "no-serials") return "noSerials";
  // Emptied or closed meanwhile: nothing to print, the shift close goes on.
  if (result.kind !== "closed") return "closed";
  await new Promise<void>((resolve) => {
    let done = false;
    let stop: () => void = () => undefined;
    const check = (snapshot: BoxWorkSnapshot) => {
      if (done || snapshot.notice !== null) return;
      done = true;
      stop();
      resolve();
    };
    stop = boxWork.subscribe(check);
    check(boxWork.snapshot());
  });
  return "closed";
}
