// A test page of the end-to-end tests, never part of the packed interface:
// the pairing screen for a saved owner given in the address, with the real
// database and enrolment file of the development host that serves it, the
// data sealed for that owner.
import { createRoot } from "react-dom/client";
import { TextsProvider } from "../../src/foundation/texts";
import "../../src/foundation/widgets";
import { EnrollmentScreen } from "../../src/host/screens";
import { configCommands } from "../../src/link/stationConfig";
import { parseStationOwner, stationOwnerKey } from "../../src/link/pairing";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";

const params = new URLSearchParams(location.search);
const owner = parseStationOwner(JSON.parse(params.get("owner") ?? "null"));
const noScans = { start: () => () => undefined };
const db = createStationDb();

// The station's schema first, as the application root applies it at start.
await applyMigrations(db);
const { machineId } = await configCommands().readConfig();
// The station as a retired key leaves it: its data sealed for the saved owner.
if (owner) {
  await db.run(
    "INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, ?, ?, 'sealed', 'retired') ON CONFLICT(id) DO NOTHING",
    [machineId, stationOwnerKey(owner)],
  );
}
createRoot(document.getElementById("root")!).render(
  <TextsProvider>
    <EnrollmentScreen
      machineId={machineId}
      expectedDeviceId={owner?.deviceId}
      expectedOwner={owner ?? undefined}
      pairingServerUrl={params.get("server")}
      scanSource={noScans}
      exec={db}
      onEnrolled={() => document.body.setAttribute("data-enrolled", "true")}
    />
  </TextsProvider>,
);
