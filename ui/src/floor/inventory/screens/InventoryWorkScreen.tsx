// The screen of the active inventory: the repack screen for a repack
// inventory, the check screen otherwise. Whoever opens it has entered the
// inventory: the terminal row names that operator from now on (operators
// take turns on one station, and the leave is decided for the last one).
import { useEffect } from "react";
import { enterInventoryTerminal } from "../check/engine";
import { InventoryCheckScreen } from "./InventoryCheckScreen";
import { InventoryRepackWork } from "./InventoryRepackWork";
import type { InventoryWorkScreenProps } from "./workScreenProps";

export const ENTER_LOG = "station: inventory operator could not be recorded";

export function InventoryWorkScreen(props: InventoryWorkScreenProps) {
  const { db, deviceId, operatorId } = props;
  const { inventoryId, snapshotId } = props.inventory;
  useEffect(() => {
    enterInventoryTerminal(db, { inventoryId, snapshotId }, deviceId, operatorId, new Date().toISOString()).catch((error: unknown) =>
      console.error(ENTER_LOG, error),
    );
  }, [db, inventoryId, snapshotId, deviceId, operatorId]);
  if (props.inventory.mode === "repack") return <InventoryRepackWork {...props} />;
  return <InventoryCheckScreen {...props} />;
}
