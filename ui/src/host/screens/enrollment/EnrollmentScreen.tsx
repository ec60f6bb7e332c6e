// The pairing screen: a station without a usable credential connects here
// with a pairing code from the cabinet, or by a service connection.
import "./enrollment.css";
import { useEffect, useMemo, useRef } from "react";
import type { ScanSource } from "../../../devices/hardware";
import type { RunTransition } from "../../../link/configTransitions";
import { stationOwnerKey, type StationOwner } from "../../../link/pairing";
import type { RosterDb } from "../../../store/roster";
import type { RecoverySummary } from "../../root/recoveryPort";
import type { StationConfigRecord } from "../../../link/stationConfig";
import { BrandPanel } from "./BrandPanel";
import { AttentionView, PairingView, RedeemingView, ServiceView, SuccessView } from "./EnrollmentViews";
import { stationEnrollmentServices, type EnrollmentServices } from "./services";
import { useEnrollment } from "./useEnrollment";

export interface EnrollmentScreenProps {
  machineId: string;
  expectedDeviceId?: string;
  expectedOwner?: StationOwner;
  sealedWork?: RecoverySummary;
  /** Called 900 ms after the station connected, with the enrolment it now has. */
  onEnrolled: (record: StationConfigRecord) => void;
  pairingServerUrl: string | null;
  onSetup?: () => void;
  scanSource: ScanSource;
  runConfigTransition?: RunTransition;
  /** The station database the roster is installed into. */
  exec: RosterDb;
  services?: EnrollmentServices;
}

const runDirectly: RunTransition = async (transition, publish) => {
  const result = await transition();
  publish?.(result);
  return result;
};

// A number that changes whenever one of the screen's identity properties
// does; the screen below starts afresh for each.
function useIdentityEpoch(values: readonly unknown[]): number {
  const previous = useRef<readonly unknown[]>(values);
  const epoch = useRef(0);
  if (values.length !== previous.current.length || values.some((v, i) => !Object.is(v, previous.current[i]))) {
    epoch.current += 1;
    previous.current = values;
  }
  return epoch.current;
}

export function EnrollmentScreen(props: EnrollmentScreenProps) {
  const runTransition = props.runConfigTransition ?? runDirectly;
  const ownerKey = props.expectedOwner ? stationOwnerKey(props.expectedOwner) : null;
  const epoch = useIdentityEpoch([props.machineId, props.expectedDeviceId, ownerKey, props.pairingServerUrl, runTransition]);
  return <EnrollmentBody key={epoch} {...props} runConfigTransition={runTransition} />;
}

function EnrollmentBody(props: EnrollmentScreenProps & { runConfigTransition: RunTransition }) {
  const services = useMemo(() => props.services ?? stationEnrollmentServices(), [props.services]);
  const e = useEnrollment({
    machineId: props.machineId,
    expectedDeviceId: props.expectedDeviceId,
    expectedOwner: props.expectedOwner,
    hasSealedWork: props.sealedWork !== undefined,
    pairingServerUrl: props.pairingServerUrl,
    exec: props.exec,
    runTransition: props.runConfigTransition,
    services,
    onEnrolled: props.onEnrolled,
  });

  const takeScan = useRef(e.takeScan);
  takeScan.current = e.takeScan;
  useEffect(() => props.scanSource.start((text) => takeScan.current(text)), [props.scanSource]);

  let view;
  if (e.stage === "success") view = <SuccessView e={e} sealedWork={props.sealedWork} />;
  else if (e.stage === "redeeming") view = <RedeemingView />;
  else if (e.stage === "service" && e.serviceAllowed) view = <ServiceView e={e} />;
  else if (e.error) view = <AttentionView e={e} error={e.error} />;
  else {
    view = (
      <PairingView
        e={e}
        expectedOwner={props.expectedOwner}
        sealedWork={props.sealedWork}
        canPair={e.code.length === 8 && props.pairingServerUrl !== null && !e.redeeming}
        showService={props.expectedDeviceId === undefined}
        onSetup={props.onSetup}
      />
    );
  }
  return (
    <main className="enrollment-screen" data-screen="pairing" data-server-url={props.pairingServerUrl ?? ""}>
      <BrandPanel />
      <div className="enrollment-screen__entry">{view}</div>
    </main>
  );
}
