// The repack screen as the floor shows it: the port on the station's
// database and printers, the inventory's delivery loop, the scan queue
// registered with the floor, and leaving through the delivery.
import { useCallback, useMemo, useRef } from "react";
import { readHardwareConfig } from "../../../devices/hardware/hardwareConfig";
import { InventoryRepackScreen } from "./InventoryRepackScreen";
import { leaveInventory } from "../delivery/leave";
import { createRepackPort } from "../repack/repackPort";
import type { ScanQueue } from "../../work/scanQueue";
import { useInventorySync } from "./useInventorySync";
import type { InventoryWorkScreenProps } from "./workScreenProps";

export const REPACK_SERVER_CLIENT_UNAVAILABLE = "inventory server client is unavailable";
export const REPACK_OWNERSHIP_UNAVAILABLE = "inventory floor task ownership unavailable";

export function InventoryRepackWork(props: InventoryWorkScreenProps) {
  const { db, inventory, deviceId, operatorId, generation, hardwareBridge } = props;
  const refreshRef = useRef<() => void>(() => undefined);
  const port = useMemo(
    () =>
      createRepackPort({
        db,
        manifest: inventory,
        deviceId,
        operatorId,
        generation,
        printing: { db, settings: () => readHardwareConfig(db), print: hardwareBridge.print },
      }),
    [db, inventory, deviceId, operatorId, generation, hardwareBridge],
  );
  const sync = useInventorySync({
    db,
    client: props.client,
    inventoryId: inventory.inventoryId,
    snapshotId: inventory.snapshotId,
    pointerValue: props.pointerValue,
    generation,
    onProgressApplied: () => refreshRef.current(),
  });
  const syncRef = useRef(sync.sync);
  syncRef.current = sync.sync;
  const propsRef = useRef(props);
  propsRef.current = props;

  const leave = useCallback(async (queue: ScanQueue) => {
    const p = propsRef.current;
    const loop = syncRef.current;
    if (p.client === null || loop === null) throw new Error(REPACK_SERVER_CLIENT_UNAVAILABLE);
    if (p.generation === null) throw new Error(REPACK_OWNERSHIP_UNAVAILABLE);
    const outcome = await leaveInventory({
      db: p.db,
      client: p.client,
      inventoryId: p.inventory.inventoryId,
      snapshotId: p.inventory.snapshotId,
      deviceId: p.deviceId,
      operatorId: p.operatorId,
      pointerValue: p.pointerValue,
      generation: p.generation,
      closeScanner: () => void queue.close(),
      scanQueueIdle: () => queue.idle(),
      sync: loop,
    });
    if (!outcome.ok) throw new Error(outcome.error);
    p.onLeft();
    return true;
  }, []);

  const unregister = useRef<(() => void) | null>(null);
  const registerScanQueue = useCallback((queue: ScanQueue | null) => {
    unregister.current?.();
    unregister.current = queue === null ? null : propsRef.current.floorWork.register({ idle: () => queue.idle(), close: () => queue.close() });
  }, []);

  return (
    <InventoryRepackScreen
      port={port}
      manifest={inventory}
      scanSource={props.scanSource}
      offlineGrantNotice={props.offlineGrantNotice}
      pendingCount={sync.view.pending}
      deliveryFailing={sync.view.lastError !== null}
      nudge={() => syncRef.current?.nudge()}
      leave={leave}
      onPrinterSetup={props.onOpenPrinterSetup}
      onPrintRecoveryActive={(active) => propsRef.current.onPrintRecovery(active)}
      registerScanQueue={registerScanQueue}
      onRefreshRequest={(refresh) => (refreshRef.current = refresh)}
    />
  );
}
