// The signed-in operator and the switch to the next one. Signing out closes
// the floor's work and waits for what is under way to come to rest, so
// nothing recorded by one operator lands after the next one signed in; the
// idle timer signs out after ten minutes without activity.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createKeyboardWedgeScanSource, hardwareScanSource, selectScanSource, withScanActivity, type HardwareBridge, type ScanSource } from "../../devices/hardware";
import { quiesceFloorWork, type FloorWorkRegistry } from "../../link/credentialGeneration";
import type { Operator } from "../../store/roster";
import type { HardwareConfig } from "../hardwareConfig";
import { createIdleTimer } from "../idleTimer";
import type { Log } from "./startup";

export type OperatorSwitchState = "idle" | "settling" | "failed";

export const SIGN_OUT_FAILED_LOG = "station: operator sign-out failed";

export interface OperatorSession {
  operator: Operator | null;
  signIn: (operator: Operator) => void;
  /** Drops the operator at once (a rejected key); no waiting. */
  dropOperator: () => void;
  signOutOperator: () => Promise<boolean>;
  switchState: OperatorSwitchState;
  dismissSwitchError: () => void;
  scanSource: ScanSource;
}

export function useOperatorSession(
  target: Window,
  floorWork: FloorWorkRegistry,
  bridge: HardwareBridge,
  hardware: HardwareConfig,
  log: Log,
  /** False while the floor must keep its operator (a print block, an entry under way, an inventory task). */
  mayChangeOperator: () => boolean = () => true,
): OperatorSession {
  const [operator, setOperator] = useState<Operator | null>(null);
  const [switchState, setSwitchState] = useState<OperatorSwitchState>("idle");
  const running = useRef(false);
  const mayChange = useRef(mayChangeOperator);
  mayChange.current = mayChangeOperator;

  const signOutOperator = useCallback(async () => {
    // Refused quietly: the floor shows why it is held (its block dialog or entry).
    if (running.current || !mayChange.current()) return false;
    running.current = true;
    setSwitchState("settling");
    try {
      // Closing first stops new floor work from starting while the rest settles.
      await quiesceFloorWork(floorWork.current()).wait();
      setOperator(null);
      setSwitchState("idle");
      return true;
    } catch (error) {
      log(SIGN_OUT_FAILED_LOG, error);
      setSwitchState("failed");
      return false;
    } finally {
      running.current = false;
    }
  }, [floorWork, log]);

  const signOutRef = useRef(signOutOperator);
  signOutRef.current = signOutOperator;
  const idle = useMemo(() => createIdleTimer(target, () => signOutRef.current()), [target]);
  useEffect(() => {
    if (operator && switchState === "idle") idle.start();
    else idle.stop();
    return () => idle.stop();
  }, [idle, operator, switchState]);

  const wedge = useMemo(() => createKeyboardWedgeScanSource(target), [target]);
  const serial = useMemo(() => hardwareScanSource(bridge), [bridge]);
  const kind = selectScanSource(hardware);
  const scanSource = useMemo(() => withScanActivity(kind === "hardware" ? serial : wedge, () => idle.activity()), [kind, serial, wedge, idle]);

  return {
    operator,
    signIn: setOperator,
    dropOperator: () => setOperator(null),
    signOutOperator,
    switchState,
    dismissSwitchError: () => setSwitchState("idle"),
    scanSource,
  };
}
