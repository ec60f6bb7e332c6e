// The screen of the active inventory: the repack screen for a repack
// inventory, the check screen otherwise.
import { InventoryCheckScreen } from "./InventoryCheckScreen";
import { InventoryRepackWork } from "./InventoryRepackWork";
import type { InventoryWorkScreenProps } from "./workScreenProps";

export function InventoryWorkScreen(props: InventoryWorkScreenProps) {
  if (props.inventory.mode === "repack") return <InventoryRepackWork {...props} />;
  return <InventoryCheckScreen {...props} />;
}
