// What the repack screen asks of the station: the workflow's writes and
// reads for one station in one inventory snapshot, with new ids and times
// made here, so the screen holds no rules of its own and its tests can
// stand in a port whose answers they set.
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import {
  PRINT_DESTINATION_CHANGED,
  readPrinterDestination,
  replacePrinterDestination,
} from "../../../devices/printers/destinations";
import { resolvePrinterRouting } from "../../../devices/printers/routing";
import type { CredentialGeneration } from "../../../link/credentialGeneration";
import type { StationDb } from "../../../store/station-db";
import type { LabelPrinting } from "../../boxes/printLabel";
import { readInventoryProductionDate, setInventoryProductionDate } from "../check/engine";
import type { InventoryManifest } from "../protocol/records";
import { applyRepackAction, resolveRepackConflict, scanRepack, type RepackActionInput, type RepackAnswer, type RepackInput } from "./repack";
import { liveRepackBlock } from "./repackPool";
import { failStuckRepackPrint, printRemoteReprint, printRepackBox, repackBoxDestination, type RepackPrintResult } from "./repackPrint";
import {
  findReprintBoxes,
  readOldestRemoteReprint,
  readRepackView,
  readUnfinishedReprint,
  type PrintAttemptRow,
  type ReprintMatch,
  type RepackView,
} from "../store/repackStore";

export const PRINT_RECOVERY_UNAVAILABLE = "Print recovery unavailable";

export interface RepackScreenFacts extends RepackView {
  unfinishedReprint: PrintAttemptRow | null;
  remoteReprintWaiting: boolean;
  activeDate: string | null;
}

export interface RepackPort {
  read(): Promise<RepackScreenFacts>;
  scan(raw: string, acceptSourceDateMismatch?: boolean): Promise<RepackAnswer>;
  act(action: RepackActionInput): Promise<RepackAnswer>;
  resolveConflict(): Promise<RepackAnswer>;
  print(boxId: string, kind: "initial" | "reprint", recoveredAttemptId?: string | null): Promise<RepackPrintResult>;
  failStuck(boxId: string): Promise<RepackPrintResult | null>;
  printRemoteReprint(): Promise<RepackPrintResult | null>;
  findReprints(fragment: string): Promise<ReprintMatch[]>;
  setDate(date: string): Promise<void>;
  /** The configured printers, and the one pinned for a box's label (null: none yet). */
  printers(): Promise<PrinterProfile[]>;
  pinnedPrinter(boxId: string): Promise<PrinterProfile | null>;
  /** Moves a failed label to another configured printer, only over the pin the caller saw. */
  changePrinter(boxId: string, seen: PrinterProfile | null, printerId: string): Promise<void>;
}

export interface RepackPortDeps {
  db: StationDb;
  manifest: InventoryManifest;
  deviceId: string;
  operatorId: string;
  generation: CredentialGeneration | null;
  printing: LabelPrinting;
  newId?: () => string;
  now?: () => string;
}

export function createRepackPort(deps: RepackPortDeps): RepackPort {
  const { db, manifest, deviceId, operatorId, generation } = deps;
  const key = { inventoryId: manifest.inventoryId, snapshotId: manifest.snapshotId };
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? (() => new Date().toISOString());
  const input = (): RepackInput => ({
    ...key,
    deviceId,
    operatorId,
    taskGtin14: manifest.gtin14,
    issuerPrefix: manifest.sscc?.issuerPrefix ?? "",
    boxCapacity: manifest.boxCapacity,
    ssccBlock: liveRepackBlock(manifest),
  });
  const printInput = (boxId: string) => ({ ...key, deviceId, operatorId, boxId, attemptId: newId().toLowerCase(), manifest, printing: deps.printing, generation, now });
  const label = (boxId: string) => repackBoxDestination(key.inventoryId, key.snapshotId, deviceId, boxId);
  return {
    async read() {
      const view = await readRepackView(db, key, deviceId);
      return {
        ...view,
        unfinishedReprint: await readUnfinishedReprint(db, key, deviceId),
        remoteReprintWaiting: (await readOldestRemoteReprint(db, key, deviceId)) !== null,
        activeDate: await readInventoryProductionDate(db, key, deviceId),
      };
    },
    scan: (raw, accept = false) =>
      scanRepack(db, { ...input(), raw, eventId: newId().toLowerCase(), scannedAt: now(), acceptSourceDateMismatch: accept }, generation),
    act: (action) => applyRepackAction(db, { ...input(), eventId: newId().toLowerCase(), changedAt: now() }, action, generation),
    resolveConflict: () => resolveRepackConflict(db, { ...input(), eventId: newId().toLowerCase(), changedAt: now(), reason: "claim-lost" }, generation),
    print: (boxId, kind, recovered = null) => printRepackBox(printInput(boxId), kind, recovered),
    failStuck: (boxId) => failStuckRepackPrint({ db, ...key, deviceId, operatorId, boxId, now }),
    printRemoteReprint: () => printRemoteReprint({ ...key, deviceId, operatorId, manifest, printing: deps.printing, generation, now }),
    findReprints: (fragment) => findReprintBoxes(db, key, deviceId, fragment),
    setDate: (date) => setInventoryProductionDate(db, key, deviceId, operatorId, date, now()),
    async printers() {
      return resolvePrinterRouting(await deps.printing.settings()).printers;
    },
    pinnedPrinter: (boxId) => readPrinterDestination(db, label(boxId)),
    async changePrinter(boxId, seen, printerId) {
      const chosen = resolvePrinterRouting(await deps.printing.settings()).printers.find((p) => p.id === printerId);
      if (!chosen) throw new Error(PRINT_RECOVERY_UNAVAILABLE);
      await replacePrinterDestination(db, label(boxId), seen, chosen);
    },
  };
}

export { PRINT_DESTINATION_CHANGED };
