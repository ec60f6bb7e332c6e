// The floor's ports over the station's own parts: the mirrored shift reads,
// the queued bundle download and the SSCC top-up loop. The sync engine and
// the box print state are passed in, since they live in their own modules.
import type { StationApiClient } from "../../link/api";
import { findUnfinishedProductLabelJob } from "../../devices/productLabels";
import { generationOwnership, type CredentialGeneration } from "../../link/credentialGeneration";
import { readShiftContext, readShiftMirror } from "../../store/ingest";
import { awaitShiftBundleDownloads, downloadShiftBundle, refreshShiftBundle } from "../../link/shiftBundle";
import { readBlockingBoxPrint, readBoxPrintRecovery } from "../boxes";
import { applyMigrations } from "../../store/migrations";
import type { StationDb } from "../../store/station-db";
import { createSsccTopUp } from "../sscc";
import { RESTORE_INCOMPLETE } from "./orchestrator";
import { ensureShiftExecutionScope } from "../../link/shiftBundle";
import { runInventoryGrantStep } from "../../link/grants/taskEntry";
import { entryAdmission, type EntryGrantSteps, type TaskAdmissionEngine } from "./admission";
import {
  type FloorPorts,
  type InventoryGrantPort,
  type PrintStatePort,
  type ReconciliationAudit,
  type ReplacementPort,
  type ShiftClosePort,
  type SyncControl,
} from "./ports";

export interface StationPortsInputs {
  db: StationDb;
  /** The current bound client and generation; read at each use, since both change with the credential. */
  link: () => { client: StationApiClient | null; generation: CredentialGeneration | null };
  /** The enrolment's identity, read at each entry. */
  identity?: () => { tenantId: string | null; deviceId: string | null; serverUrl: string | null };
  sync?: SyncControl | null;
  printState: PrintStatePort;
  /** The grant installation steps of an entry; none enters without them (the floor on its own, in tests). */
  grantSteps?: EntryGrantSteps | null;
  admissionEngine: TaskAdmissionEngine;
  replacement: ReplacementPort;
  audit?: (shiftId: string) => Promise<ReconciliationAudit>;
  shiftClose: ShiftClosePort;
  onActiveShiftChange: (shiftId: string | null) => void;
  onActiveInventoryChange?: (inventoryId: string | null) => void;
  /** The inventory entry's grant step; the station's own (`runInventoryGrantStep`) unless given. */
  inventoryGrant?: InventoryGrantPort;
  log: (message: string, error?: unknown) => void;
}

export function stationFloorPorts(inputs: StationPortsInputs): FloorPorts {
  const { db } = inputs;
  const { replacement } = inputs;
  const identity = inputs.identity ?? (() => ({ tenantId: null, deviceId: null, serverUrl: null }));
  return {
    replacement,
    admission: entryAdmission({
      db,
      link: () => ({ generation: inputs.link().generation, ...identity() }),
      grants: inputs.grantSteps ?? null,
      engine: inputs.admissionEngine,
      replacement,
      async ensureScope(shiftId, generation, force) {
        const { client } = inputs.link();
        if (client === null) return null;
        return ensureShiftExecutionScope({ exec: db, shiftId, terminalId: identity().deviceId, force, client, generation });
      },
    }),
    inventoryGrant: inputs.inventoryGrant ?? {
      async admitInventory(inventoryId, isCurrent) {
        const { client, generation } = inputs.link();
        const { tenantId, deviceId, serverUrl } = identity();
        if (client === null || generation === null || !tenantId || !deviceId || !serverUrl) return null;
        return runInventoryGrantStep({ db, client, generation, tenantId, deviceId, serverUrl, isCurrent }, inventoryId);
      },
    },
    ...(inputs.onActiveInventoryChange ? { onActiveInventoryChange: inputs.onActiveInventoryChange } : {}),
    currentGeneration: () => inputs.link().generation,
    async findUnfinishedProductLabelJob(generation) {
      const ownership = await generationOwnership(generation);
      if (ownership === undefined) return null;
      const found = await findUnfinishedProductLabelJob(db, ownership);
      return found === null ? null : { jobId: found.job.jobId };
    },
    ...(inputs.audit ? { audit: inputs.audit } : {}),
    shiftClose: inputs.shiftClose,
    reads: {
      readShiftContext: (shiftId) => readShiftContext(db, shiftId),
      readShiftMirror: (shiftId) => readShiftMirror(db, shiftId),
    },
    sync: inputs.sync ?? null,
    applyMigrations: () => applyMigrations(db),
    printState: inputs.printState,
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

type Link = StationPortsInputs["link"];

/** The box print state of the station's own boxes: the blocking box read
 * from the mirror, restored by refreshing the shift's reference bundle. */
export function boxPrintState(db: StationDb, terminalId: string | null, link: Link): PrintStatePort {
  return {
    async readBlockingBox(shiftId) {
      const box = await readBlockingBoxPrint(db, shiftId, terminalId);
      return box ? { boxId: box.boxId, sscc: box.sscc } : null;
    },
    async restoreBlockedBox(shiftId, box) {
      const { client, generation } = link();
      if (client === null || generation === null) throw new Error(RESTORE_INCOMPLETE);
      await refreshShiftBundle(client, db, shiftId, generation);
      const recovered = await readBoxPrintRecovery(db, shiftId, terminalId, false);
      if (recovered === null || recovered.boxId !== box.boxId || recovered.sscc !== box.sscc) throw new Error(RESTORE_INCOMPLETE);
    },
  };
}
