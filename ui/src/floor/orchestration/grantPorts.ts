// The station's own grant installation and grant engine behind a shift
// entry's grant step. The credential and identity are read when the step
// runs, so an entry always installs for the key it works under; without a
// key or an identity the steps fail, which the entry treats as "nothing new
// installed" and goes on with what is stored.
import { normalizeStationOrigin } from "../../link/api";
import { admitTaskWork, OfflineGrantEngine } from "../../link/grants/engine";
import { ensureTaskGrants, installOfflineGrantConfiguration, type GrantInstallContext } from "../../link/grants/install";
import type { GrantOwner } from "../../link/grants/schemas";
import type { FloorProps } from "./floorProps";
import type { StationDb } from "../../store/station-db";
import type { EntryGrantSteps, TaskAdmissionEngine } from "./admission";

export const GRANT_LINK_UNAVAILABLE = "offline grant installation needs the station's credential and identity";

function installContext(props: FloorProps): GrantInstallContext {
  const { client, generation, record } = props;
  if (!client || !generation || !record.tenantId || !record.deviceId || !record.serverUrl) throw new Error(GRANT_LINK_UNAVAILABLE);
  return {
    db: props.db,
    client,
    configuredOrigin: normalizeStationOrigin(record.serverUrl),
    generation,
    expectedDevice: { tenantId: record.tenantId, deviceId: record.deviceId, kind: "station" },
  };
}

export function stationGrantSteps(current: () => FloorProps): EntryGrantSteps {
  return {
    async installOfflineGrantConfiguration() {
      await installOfflineGrantConfiguration(installContext(current()));
    },
    ensureTaskGrants: (task) => ensureTaskGrants(installContext(current()), task),
  };
}

export function stationAdmissionEngine(db: StationDb): TaskAdmissionEngine {
  return {
    admitTaskWork: (input) =>
      admitTaskWork({
        ...input,
        engine: new OfflineGrantEngine(db),
        owner: input.owner as GrantOwner,
      }),
  };
}

