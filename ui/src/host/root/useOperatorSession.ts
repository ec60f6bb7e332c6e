// The signed-in operator and the switch to the next one. Signing out closes
// the floor's work and waits for what is under way to come to rest, so
// nothing recorded by one operator lands after the next one signed in; the
// idle timer signs out after ten minutes without activity.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createKeyboardWedgeScanSource, hardwareScanSource, selectScanSource, withScanActivity, type HardwareBridge, type ScanSource } from "../../devices/hardware";
import { quiesceFloorWork, type FloorWorkRegistry } from "../../link/credentialGeneration";
import type { Operator } from "../../store/roster";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createIdleTimer } from "../idleTimer";
import type { Log } from "./startup";

export type OperatorSwitchState = "idle" | "settling" | "failed";

export const SIGN_OUT_FAILED_LOG = "station: operator sign-out failed";
export const OPERATOR_SWITCH_UNSETTLED = "operator switch did not settle";

export interface OperatorSession {
  operator: Operator | null;
  signIn: (operator: Operator) => void;
  /** Drops the operator at once (a rejected key); no waiting. */
  dropOperator: () => void;
  /** True once signed out, false when the floor keeps the operator; fails
   * with "operator switch did not settle". A call while one runs joins it. */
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
  /** After the floor's work came to rest, just before the operator is cleared. */
  onSignedOut: () => void = () => undefined,
  /** A scanner line read while no screen listens: answered as a refused scan. */
  onUnclaimedScan: (line: string) => void = () => undefined,
): OperatorSession {
  const [operator, setOperator] = useState<Operator | null>(null);
  const [switchState, setSwitchState] = useState<OperatorSwitchState>("idle");
  const running = useRef<Promise<boolean> | null>(null);
  // Quiescings whose work has not come to rest yet, a timed-out one included.
  const quiescing = useRef(0);
  const mayChange = useRef(mayChangeOperator);
  mayChange.current = mayChangeOperator;
  const signedOut = useRef(onSignedOut);
  signedOut.current = onSignedOut;

  const signOutOperator = useCallback((): Promise<boolean> => {
    if (running.current) return running.current;
    // Refused quietly: the floor shows why it is held (its block dialog or entry).
    if (!mayChange.current()) return Promise.resolve(false);
    const run = (async () => {
      setSwitchState("settling");
      // Closing first stops new floor work from starting while the rest settles.
      const quiescence = quiesceFloorWork(floorWork.current());
      quiescing.current += 1;
      void quiescence.settled.then(() => void (quiescing.current -= 1));
      try {
        await quiescence.wait();
      } catch (error) {
        log(SIGN_OUT_FAILED_LOG, error);
        setSwitchState("failed");
        throw new Error(OPERATOR_SWITCH_UNSETTLED);
      }
      signedOut.current();
      setOperator(null);
      setSwitchState("idle");
      return true;
    })();
    running.current = run;
    run.then(
      () => void (running.current = null),
      () => void (running.current = null),
    );
    return run;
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
  const unclaimed = useRef(onUnclaimedScan);
  unclaimed.current = onUnclaimedScan;
  const serial = useMemo(() => hardwareScanSource(bridge, undefined, { onUnclaimed: (line) => unclaimed.current(line) }), [bridge]);
  const kind = selectScanSource(hardware);
  const scanSource = useMemo(() => withScanActivity(kind === "hardware" ? serial : wedge, () => idle.activity()), [kind, serial, wedge, idle]);

  return {
    operator,
    signIn: setOperator,
    dropOperator: () => setOperator(null),
    signOutOperator,
    switchState,
    // The error stays while the work of the failed switch still has not come to rest.
    dismissSwitchError: () => {
      if (quiescing.current === 0) setSwitchState("idle");
    },
    scanSource,
  };
}
