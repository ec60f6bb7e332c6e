// What the floor hands to the screen of an inventory, check or repack.
import type { HardwareBridge, ScanSource } from "../../../devices/hardware";
import type { HardwareConfig } from "../../../devices/hardware/hardwareConfig";
import type { StationApiClient } from "../../../link/api";
import type { CredentialGeneration, FloorWorkRegistry } from "../../../link/credentialGeneration";
import type { StationDb } from "../../../store/station-db";
import type { InventoryManifest } from "../protocol/records";

export interface InventoryWorkScreenProps {
  db: StationDb;
  /** The published manifest of the inventory's active snapshot. */
  inventory: InventoryManifest;
  deviceId: string;
  operatorId: string;
  scanSource: ScanSource;
  client: StationApiClient | null;
  generation: CredentialGeneration | null;
  /** The floor's offline-grant notice (observation mode), shown above the content. */
  offlineGrantNotice: string | null;
  /** The floor-task pointer's stored text. */
  pointerValue: string;
  /** The inventory was left: the floor goes back to task selection. */
  onLeft: () => void;
  /** Where the screen registers its scan queue and other floor work. */
  floorWork: FloorWorkRegistry;
  /** Printing of new box labels (repack): the workstation's settings and its printers. */
  hardware: HardwareConfig;
  hardwareBridge: HardwareBridge;
  /** Opens the printer setup. */
  onOpenPrinterSetup: () => void;
  /** Reports whether a print of the screen's own blocks the floor. */
  onPrintRecovery: (active: boolean, restored?: boolean) => void;
}
