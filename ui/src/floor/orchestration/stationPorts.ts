// The floor's ports over the station's own parts: the mirrored shift reads,
// the queued bundle download and the SSCC top-up loop. The sync engine and
// the box print state are passed in, since they live in their own modules.
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import { awaitShiftBundleDownloads, downloadShiftBundle, readShiftContext, readShiftMirror } from "../../store/ingest";
import type { StationDb } from "../../store/station-db";
import { createSsccTopUp } from "../sscc";
import { noPrintState, type FloorPorts, type PrintStatePort, type SyncControl } from "./ports";

export interface StationPortsInputs {
  db: StationDb;
  /** The current bound client and generation; read at each use, since both change with the credential. */
  link: () => { client: StationApiClient | null; generation: CredentialGeneration | null };
  sync?: SyncControl | null;
  printState?: PrintStatePort;
  onActiveShiftChange: (shiftId: string | null) => void;
  log: (message: string, error?: unknown) => void;
}

export function stationFloorPorts(inputs: StationPortsInputs): FloorPorts {
  const { db } = inputs;
  return {
    reads: {
      readShiftContext: (shiftId) => readShiftContext(db, shiftId),
      readShiftMirror: (shiftId) => readShiftMirror(db, shiftId),
    },
    sync: inputs.sync ?? null,
    printState: inputs.printState ?? noPrintState,
    async downloadShiftBundle(shiftId, isCurrent) {
      const { client, generation } = inputs.link();
      if (client === null || generation === null) return false;
      return downloadShiftBundle(client, db, shiftId, generation, isCurrent);
    },
    startTopUp(shiftId, issuerPrefix, isCurrent) {
      const { client, generation } = inputs.link();
      if (client === null || generation === null) return null;
      return createSsccTopUp(client, db, shiftId, issuerPrefix, generation, awaitShiftBundleDownloads, isCurrent);
    },
    onActiveShiftChange: inputs.onActiveShiftChange,
    log: inputs.log,
  };
}

/** A sync engine seen through the floor's control, when it offers pause and resume. */
export function syncControlOf(engine: unknown): SyncControl | null {
  if (typeof engine !== "object" || engine === null) return null;
  const e = engine as Partial<SyncControl>;
  if (typeof e.pause !== "function" || typeof e.resume !== "function" || typeof e.nudge !== "function") return null;
  const waitForIdle = typeof e.pauseAndWaitForIdle === "function" ? e.pauseAndWaitForIdle.bind(engine) : async () => e.pause!.call(engine);
  return { pause: e.pause.bind(engine), resume: e.resume.bind(engine), nudge: e.nudge.bind(engine), pauseAndWaitForIdle: waitForIdle };
}
