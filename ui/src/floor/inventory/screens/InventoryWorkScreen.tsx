// The screen of the active inventory: the repack screen for a repack
// inventory, the check screen otherwise.
import type { ComponentType } from "react";
import { InventoryCheckScreen } from "./InventoryCheckScreen";
import type { InventoryWorkScreenProps } from "./workScreenProps";

/** The screen of a repack inventory; none shown until one is built. */
const InventoryRepackScreen: ComponentType<InventoryWorkScreenProps> | null = null;

export function InventoryWorkScreen(props: InventoryWorkScreenProps) {
  if (props.inventory.mode === "repack") return InventoryRepackScreen === null ? null : <InventoryRepackScreen {...props} />;
  return <InventoryCheckScreen {...props} />;
}
