// The top of the interface: runs the start-up, owns the top-level state,
// makes the services the screens share and chooses the screen.
import "./root.css";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { playFeedbackTone } from "../../devices/sound";
import { ConfigTransitionQueue, type RunTransition } from "../../link/configTransitions";
import { createFloorWorkRegistry } from "../../link/credentialGeneration";
import { WindowModeControl } from "../WindowModeControl";
import type { RootDeps } from "./deps";
import { legacyIdentityOrigin, pairingServerUrl, scannerState, setupRepair, updateIndicator } from "./derived";
import { FloorFrame } from "./FloorFrame";
import { resetCredentialFromSetup } from "./credentialReset";
import { chooseScreen, type CredentialRecoveryPhase } from "./screenChoice";
import { CredentialRecoveryCard } from "./screens/CredentialRecoveryCard";
import { FatalScreen } from "./screens/FatalScreen";
import { LegacyIdentityNotice } from "./screens/LegacyIdentityScreen";
import { BootScreen, WindowFrame } from "./screens/WindowFrame";
import { SyncDetails } from "./SyncDetails";
import { OperatorSwitchCard } from "./screens/OperatorSwitchCard";
import { UpdateCenterScreen, useStationUpdater } from "../../updater";
import { ConflictsScreen } from "../screens/conflicts";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { ActiveTask, FloorOperatorHold, PairingScreenProps } from "./slots";
import { useConnectivity } from "./useConnectivity";
import { useCredentialRecovery } from "./useCredentialRecovery";
import { useKeepAwake } from "./useKeepAwake";
import { useLegacyIdentity } from "./useLegacyIdentity";
import { useOperatorSession } from "./useOperatorSession";
import { useServerServices } from "./useServerServices";
import { refreshGrantConfiguration, useServerTimers } from "./useServerTimers";
import { useStartup } from "./useStartup";
import { useWindowModeSnapshot } from "./useWindowModeSnapshot";
import { useDeviceReplacement } from "./useDeviceReplacement";
import { replacementClientBuild } from "../../link/replacement";

export function ApplicationRoot({ deps }: { deps: RootDeps }) {
  const { t } = useTexts();
  const queue = useMemo(() => new ConfigTransitionQueue(), []);
  useEffect(() => () => queue.seal(), [queue]);
  const floorWork = useMemo(() => createFloorWorkRegistry(), []);
  const runTransition: RunTransition = useCallback((transition, publish) => queue.run(transition, publish), [queue]);

  const [scannerCounter, setScannerCounter] = useState(0);
  const [setupTab, setSetupTab] = useState<"scanner" | "printer" | null>(null);
  const [activeTask, setActiveTask] = useState<ActiveTask | null>(null);
  // Raised to drop the floor's task: the floor content is made anew.
  const [floorEpoch, setFloorEpoch] = useState(0);
  const [grantTrigger, setGrantTrigger] = useState(0);
  const [grantRestart, setGrantRestart] = useState(0);
  const [updateCenterOpen, setUpdateCenterOpen] = useState(false);
  const [conflictsOpen, setConflictsOpen] = useState(false);
  const [syncDetailsOpen, setSyncDetailsOpen] = useState(false);
  // A shift entry under way, as the floor reports it; the update guards read it.
  const shiftEntry = useRef(false);
  const activeTaskRef = useRef<ActiveTask | null>(null);
  activeTaskRef.current = activeTask;

  const startup = useStartup(deps, scannerCounter);
  const record = startup.enrolment?.record ?? null;
  // The floor's own reasons to keep the operator, asked at each sign-out
  // and shown as the shell's disabled actions.
  const operatorHolds = useRef(new Set<FloorOperatorHold>());
  const floorHolds = useCallback(() => [...operatorHolds.current].some((hold) => hold.holds()), []);
  const [floorHeld, setFloorHeld] = useState(false);
  const registerOperatorHold = useCallback(
    (hold: FloorOperatorHold) => {
      if (operatorHolds.current.has(hold)) return () => undefined;
      operatorHolds.current.add(hold);
      const stop = hold.subscribe(() => setFloorHeld(floorHolds()));
      setFloorHeld(floorHolds());
      return () => {
        stop();
        operatorHolds.current.delete(hold);
        setFloorHeld(floorHolds());
      };
    },
    [floorHolds],
  );
  const mayChangeOperator = useCallback(() => activeTaskRef.current?.kind !== "inventory" && !floorHolds(), [floorHolds]);
  const [footerNotice, setFooterNotice] = useState<string | null>(null);
  // Signed out: the floor goes back to its task list unless a production shift stays for the next operator.
  const floorSignedOut = useCallback(() => {
    for (const hold of operatorHolds.current) hold.signedOut();
  }, []);
  // A scanner line no screen takes (a dialog that does not listen, a screen
  // on its way) is refused out loud, so the operator scans it again.
  const refuseUnclaimedScan = useCallback(() => playFeedbackTone("error", startup.sound), [startup.sound]);
  const session = useOperatorSession(deps.window, floorWork, deps.hardwareBridge, startup.hardware, deps.log, mayChangeOperator, floorSignedOut, refuseUnclaimedScan);

  const onlineWork = useRef(() => {});
  const connectivity = useConnectivity(deps.window, () => onlineWork.current());

  const leaveFloor = useCallback(() => {
    session.dropOperator();
    // The floor's own state outlives its mount: its task is dropped there too.
    for (const hold of operatorHolds.current) hold.dropTask();
    setActiveTask(null);
    setFloorEpoch((e) => e + 1);
    setSetupTab(null);
    setUpdateCenterOpen(false);
    setConflictsOpen(false);
  }, [session]);

  const [recoveryPhase, setRecoveryPhase] = useState<CredentialRecoveryPhase | null>(null);
  const rejection = useRef<(event: Parameters<typeof recovery.onCredentialRejected>[0]) => void>(() => {});
  const services = useServerServices(deps, {
    record,
    recovery: startup.enrolment?.recovery ?? null,
    credentialRecoveryRunning: recoveryPhase !== null,
    setReachability: connectivity.setReachability,
    onCredentialRejected: (event) => rejection.current(event),
  });
  const recovery = useCredentialRecovery(deps, {
    phase: recoveryPhase,
    setPhase: setRecoveryPhase,
    queue,
    runTransition,
    enrolment: startup.enrolment,
    setEnrolment: startup.setEnrolment,
    generation: services.generation,
    floorWork,
    leaveFloor,
    log: deps.log,
  });
  rejection.current = recovery.onCredentialRejected;

  onlineWork.current = () => {
    if (services.rosterRefresh) void services.rosterRefresh().catch(() => undefined);
    services.syncEngine?.nudge();
    setGrantTrigger((n) => n + 1);
  };

  // A drain that begins drops the floor's task (the floor goes back to its
  // list); a settled cancellation lets the offline grants be fetched again.
  const [replacementDrops, setReplacementDrops] = useState(0);
  const replacementTask = activeTask === null ? null : { taskId: activeTask.taskId, kind: activeTask.kind };
  const replacementView = useDeviceReplacement({
    exec: deps.db,
    client: services.boundClient,
    generation: services.generation,
    expectedDevice: record?.tenantId && record.deviceId ? { tenantId: record.tenantId, deviceId: record.deviceId } : null,
    clientBuild: () =>
      deps.invoke("plugin:app|version").then(
        (v) => replacementClientBuild(typeof v === "string" ? v : null),
        () => replacementClientBuild(null),
      ),
    activeTask: replacementTask,
    onCancelled: () => setGrantRestart((n) => n + 1),
    onDrain: () => setReplacementDrops((n) => n + 1),
    refreshBoundary: () => refreshGrantConfiguration(deps, { record, boundClient: services.boundClient, generation: services.generation }),
    window: deps.window,
    log: deps.log,
  });

  useServerTimers(deps, {
    record,
    boundClient: services.boundClient,
    generation: services.generation,
    rosterRefresh: services.rosterRefresh,
    grantRefreshTrigger: grantTrigger,
    grantRefreshRestart: grantRestart,
  });
  // Signing out, by hand or when idle, closes the setup opened on the floor.
  useEffect(() => {
    if (!session.operator) {
      setSetupTab(null);
      setUpdateCenterOpen(false);
      setConflictsOpen(false);
      setSyncDetailsOpen(false);
    }
  }, [session.operator]);
  useKeepAwake(deps.invoke, activeTask?.kind === "shift" ? activeTask.taskId : null, deps.log);
  const updater = useStationUpdater({
    enabled: deps.updater !== null && startup.enrolment !== null,
    updateCenterVisible: updateCenterOpen && session.operator !== null,
    db: deps.db,
    activeShift: activeTask !== null,
    pendingOutbox: services.syncState.pending,
    port: deps.updater,
    updateOperationBlocked: () => shiftEntry.current,
    activeShiftGuard: () => activeTaskRef.current !== null,
  });
  const onShiftEntryChange = useCallback(
    (inProgress: boolean) => {
      shiftEntry.current = inProgress;
      if (inProgress) void updater.cancel();
    },
    [updater.cancel],
  );
  const openUpdates = () => {
    if (shiftEntry.current || activeTaskRef.current?.kind === "inventory") return;
    setUpdateCenterOpen(true);
  };

  const legacyOrigin = legacyIdentityOrigin(record, deps.defaultServerOrigin);
  const legacyIdentity = useLegacyIdentity(deps, {
    record,
    client: services.plainClient,
    origin: legacyOrigin,
    queue,
    setEnrolment: startup.setEnrolment,
    dropOperator: session.dropOperator,
    setFatal: startup.setFatal,
  });
  const windowMode = useWindowModeSnapshot(deps.windowMode);
  const windowControl = (compact: boolean) => (
    <WindowModeControl
      snapshot={windowMode}
      compact={compact}
      activeShift={activeTask !== null}
      disabled={session.switchState !== "idle"}
      onEnter={() => void deps.windowMode.enter()}
      onExit={() => void deps.windowMode.exit()}
      onDismissError={() => deps.windowMode.clearError()}
    />
  );

  const screen = chooseScreen({
    fatal: startup.fatal,
    recoveryPhase: startup.enrolment?.recovery.phase ?? null,
    record,
    legacyIdentityOrigin: legacyOrigin,
    legacyIdentity: legacyIdentity.state,
    credentialRecovery: recovery.phase,
    setupOpen: setupTab !== null && deps.screens.Setup !== undefined,
    signedIn: session.operator !== null,
  });
  const { Pairing, Login, Floor, LegacyIdentity, Setup } = deps.screens;
  // After the reset the floor starts over: no operator, no task, setup closed.
  const resetFromSetup = async () => {
    await resetCredentialFromSetup({
      db: deps.db,
      enrolment: startup.enrolment,
      generation: services.generation,
      config: deps.config,
      recovery: deps.recovery,
      floorWork: () => floorWork.current(),
      runTransition,
      publish: startup.setEnrolment,
      log: deps.log,
    });
    leaveFloor();
  };
  const closeSetup = () => {
    setSetupTab(null);
    setScannerCounter((n) => n + 1);
  };
  const setupProps = {
    db: deps.db,
    hardwareBridge: deps.hardwareBridge,
    sound: startup.sound,
    onSoundChange: startup.setSound,
    onHardwareChange: startup.setHardware,
    onClose: closeSetup,
  };
  const openSetup = deps.screens.Setup ? (tab: "scanner" | "printer") => setSetupTab(tab) : undefined;
  // The shell's printer action: only without an active task and with setup
  // closed, and not while the floor is busy (a switch, a block, an entry).
  const openPrinters = () => {
    if (activeTaskRef.current !== null || setupTab !== null || session.switchState !== "idle" || floorHolds() || shiftEntry.current) return;
    setSetupTab("printer");
  };
  // The saved device and owner go to pairing whenever they are known, so
  // only a pairing for the same owner can continue their work.
  const pairingProps = (current: StationConfigRecord, onEnrolled: () => void): PairingScreenProps => ({
    machineId: current.machineId,
    expectedDeviceId: current.deviceId,
    expectedOwner: startup.enrolment?.recovery.owner ?? undefined,
    sealedWork: startup.enrolment?.summary ?? undefined,
    pairingServerUrl: pairingServerUrl(current, deps.defaultServerOrigin),
    scanSource: session.scanSource,
    runTransition,
    onEnrolled,
  });

  let content;
  switch (screen.kind) {
    case "fatal":
      content = <FatalScreen reason={screen.reason} summary={startup.enrolment?.summary ?? null} />;
      break;
    case "booting":
      content = <BootScreen text={t("app.booting")} />;
      break;
    case "legacy":
      content = <LegacyIdentity view={screen.view} onRetry={screen.view === "degraded" ? legacyIdentity.retry : undefined} />;
      break;
    case "credential-recovery":
      content =
        screen.phase === "ready" && record ? (
          <Pairing {...pairingProps(record, recovery.onRecoveryPaired)} />
        ) : (
          <CredentialRecoveryCard failed={screen.phase === "failed"} onRetry={recovery.retry} />
        );
      break;
    case "setup":
      content = Setup ? <Setup tab={setupTab ?? "scanner"} {...setupProps} /> : null;
      break;
    case "pairing":
      content = (
        <Pairing {...pairingProps(record!, recovery.onEnrolled)} onSetup={openSetup} />
      );
      break;
    case "login":
      content = (
        <Login
          db={deps.db}
          scanSource={session.scanSource}
          online={connectivity.online}
          rosterRefresh={services.rosterRefresh ?? undefined}
          onSignedIn={session.signIn}
          notice={
            legacyIdentity.state === "resolving" || legacyIdentity.state === "degraded" ? (
              <LegacyIdentityNotice state={legacyIdentity.state} onRetry={legacyIdentity.retry} />
            ) : undefined
          }
        />
      );
      break;
    case "floor":
      return (
        <div className="station-app" data-screen-kind="floor">
          <FloorFrame
            db={deps.db}
            record={record!}
            operatorName={session.operator!.name}
            hardware={startup.hardware}
            scanner={scannerState(startup.hardware, startup.scannerStatus)}
            reachability={connectivity.reachability}
            syncState={services.syncState}
            readReconciliationIssues={deps.readReconciliationIssues}
            activeTask={activeTask}
            switchState={session.switchState}
            onSwitch={session.signOutOperator}
            onDismissSwitchError={session.dismissSwitchError}
            update={deps.updater ? updateIndicator({ severity: updater.severity, availableVersion: updater.persisted?.available?.version ?? null }, t) : null}
            onOpenUpdates={deps.updater ? openUpdates : undefined}
            onOpenPrinters={openSetup && activeTask === null ? openPrinters : undefined}
            floorBusy={floorHeld}
            onOpenSyncDetails={() => setSyncDetailsOpen(true)}
            windowControl={windowControl(true)}
            footerNotice={footerNotice}
          >
            {activeTask !== null && replacementView.drain ? (
              <p className="replacement-status-line" role="status">
                {t("replacement.title")} — {t("replacement.hint")}
              </p>
            ) : null}
            {session.switchState !== "idle" ? (
              <OperatorSwitchCard failed={session.switchState === "failed"} />
            ) : updateCenterOpen ? (
              <UpdateCenterScreen
                controller={updater}
                activeShift={activeTask !== null}
                pendingOutbox={services.syncState.pending}
                onBack={() => setUpdateCenterOpen(false)}
              />
            ) : setupTab !== null && Setup ? (
              <Setup tab={setupTab} {...setupProps} {...setupRepair(record!, deps.resetCredentialFromSetup ?? resetFromSetup, closeSetup, t("setup.legacyRepairBlocked"))} />
            ) : conflictsOpen ? (
              <ConflictsScreen exec={deps.db} onBack={() => setConflictsOpen(false)} />
            ) : (
            <Floor
              key={floorEpoch}
              db={deps.db}
              record={record!}
              operator={session.operator!}
              hardware={startup.hardware}
              hardwareBridge={deps.hardwareBridge}
              scanSource={session.scanSource}
              client={services.boundClient}
              generation={services.generation}
              syncEngine={services.syncEngine}
              floorWork={floorWork}
              online={connectivity.online}
              onActiveTaskChange={setActiveTask}
              onShiftEntryChange={onShiftEntryChange}
              onOpenSetup={openSetup ?? (() => undefined)}
              onOpenConflicts={() => setConflictsOpen(true)}
              registerOperatorHold={registerOperatorHold}
              onSignOut={() => void session.signOutOperator().catch(() => undefined)}
              onFooterNoticeChange={setFooterNotice}
              replacement={{ view: replacementView, drops: replacementDrops }}
            />
            )}
            <SyncDetails
              open={syncDetailsOpen}
              onClose={() => setSyncDetailsOpen(false)}
              db={deps.db}
              syncEngine={services.syncEngine}
              activeShiftId={activeTask?.kind === "shift" ? activeTask.taskId : null}
              serverReachable={connectivity.reachability !== "unreachable"}
            />
          </FloorFrame>
        </div>
      );
  }
  return (
    <div className="station-app" data-screen-kind={screen.kind}>
      <WindowFrame chrome={windowControl(false)}>{content}</WindowFrame>
    </div>
  );
}
