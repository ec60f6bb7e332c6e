// The pairing, sign-in and setup screens in the application root's slots: the
// root's names for what it hands over, mapped onto the screens' own.
import { parseStationOwner } from "../../link/pairing";
import type { StationDb } from "../../store/station-db";
import { LegacyIdentityScreen } from "../root/screens/LegacyIdentityScreen";
import { usePreload } from "../root/floorChunk";
import { SetupScreen } from "../../devices/setup";
import type { LoginScreenProps as LoginSlotProps, PairingScreenProps, RootScreens, SetupScreenProps as SetupSlotProps } from "../root/slots";
import { EnrollmentScreen } from "./enrollment/EnrollmentScreen";
import { LoginScreen } from "./login/LoginScreen";

// `preloadFloor`: asked once the sign-in screen is up, for the screens
// that come after it.
function loginSlot(preloadFloor?: () => void) {
  return function LoginSlot({ db, scanSource, online, rosterRefresh, onSignedIn, notice }: LoginSlotProps) {
    usePreload(preloadFloor);
    return <LoginScreen exec={db} source={scanSource} online={online} refreshRoster={rosterRefresh} onAuthed={onSignedIn} notice={notice} />;
  };
}

function SetupSlot({ tab, db, hardwareBridge, sound, onSoundChange, onHardwareChange, resetCredential, repairBlockedReason, onClose }: SetupSlotProps) {
  return (
    <SetupScreen
      initialTab={tab}
      db={db}
      hardwareBridge={hardwareBridge}
      sound={sound}
      onSoundChange={onSoundChange}
      onHardwareChange={onHardwareChange}
      resetCredential={resetCredential}
      repairBlockedText={repairBlockedReason}
      onDone={onClose}
    />
  );
}

/** The root's screens with pairing and sign-in filled in; the database is the station's one handle. */
export function stationScreens(db: StationDb, base: Pick<RootScreens, "Floor">, options: { preloadFloor?: () => void } = {}): RootScreens {
  function PairingSlot(props: PairingScreenProps) {
    // An owner the recovery store cannot vouch for in full is no owner: the
    // screen then asks for support rather than pairing anything.
    const owner = props.expectedOwner ? parseStationOwner(props.expectedOwner) : null;
    const onSetup = props.onSetup;
    return (
      <EnrollmentScreen
        machineId={props.machineId}
        expectedDeviceId={props.expectedDeviceId}
        expectedOwner={owner ?? undefined}
        sealedWork={props.sealedWork}
        pairingServerUrl={props.pairingServerUrl}
        onSetup={onSetup ? () => onSetup("scanner") : undefined}
        scanSource={props.scanSource}
        runConfigTransition={props.runTransition}
        onEnrolled={() => props.onEnrolled()}
        exec={db}
      />
    );
  }
  return { ...base, Pairing: PairingSlot, Login: loginSlot(options.preloadFloor), Setup: SetupSlot, LegacyIdentity: LegacyIdentityScreen };
}
