// Printer profiles, routing by purpose, pinned destinations and the print
// queue. The profile checks live beside the print target they build on.
export {
  asPlainObject,
  emptyPrinterRouting,
  nonEmptyText,
  normalizePrinterProfile,
  normalizePrinterRouting,
  normalizePrintTarget,
  printerIdentityKey,
  printerPurposes,
  type PrinterDpi,
  type PrinterLanguage,
  type PrinterProfile,
  type PrinterPurpose,
  type PrinterRouting,
  type PrintTarget,
} from "../hardware/printTarget";
export {
  assignedPrinter,
  LEGACY_PROFILE_PREFIX,
  legacyPrinterProfile,
  printerForPurpose,
  printingProfile,
  resolvePrinterRouting,
  type PrintFunction,
  type PrintingContextPrinter,
  type PurposePrinter,
  type RoutingSettings,
} from "./routing";
export { createPrinterQueue, printerQueue, queuePrinterJob, type PrinterQueue } from "./printQueue";
export {
  CONTAINER_LABEL_ATTEMPT,
  containerDestination,
  INVALID_PRINTER,
  INVALID_SAVED_PRINTER,
  pinAssignedPrinter,
  pinPrinterDestination,
  PRINT_DESTINATION_CHANGED,
  printerProfileText,
  productLabelDestination,
  readPrinterDestination,
  removeUnusedProductLabelDestination,
  replacePrinterDestination,
  type PrinterDestination,
  type PrinterDestinationDb,
} from "./destinations";
