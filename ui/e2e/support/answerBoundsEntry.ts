// Two strict answers for the window-engine table of the length gates: the
// inventory task list and the product-label receipt.
export { InventoryTaskListSchema } from "../../src/floor/inventory/protocol/records";
export { ProductLabelReceiptSchema } from "../../src/devices/productLabels/contract";
