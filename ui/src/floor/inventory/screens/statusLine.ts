// The status line of the inventory screens: the events still to deliver,
// marked as not going out while the delivery keeps failing (as the shell's
// sync pill marks a stuck production sync), or the failed leave.
import type { Translate } from "../../../foundation/texts";

export interface InventoryStatus {
  leaveFailed: boolean;
  pending: number;
  /** The delivery's last attempt failed (its error is still the loop's last one). */
  deliveryFailing: boolean;
}

export function inventoryStatusLine(t: Translate, status: InventoryStatus): string {
  if (status.leaveFailed) return t("inventory.work.leaveFailed");
  const pending = t("inventory.work.pendingSync", { count: status.pending });
  return status.deliveryFailing && status.pending > 0 ? `${pending} — ${t("shell.syncStuck")}` : pending;
}
