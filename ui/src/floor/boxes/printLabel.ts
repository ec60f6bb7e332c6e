// The label of a closed box or pallet: template from the shift, printer
// pinned for the container, rendered in that printer's language and sent
// through that printer's queue. Every failure is an outcome code, never a
// thrown error.
import type { PrintTarget } from "../../devices/hardware/printTarget";
import {
  boxLabelFields,
  palletLabelFields,
  parseLabelTemplate,
  rasterizeTextOnCanvas,
  renderLabel,
  type LabelFieldValues,
  type LabelTemplate,
  type RasterizeText,
} from "../../devices/labels";
import { pinAssignedPrinter, type PrinterDestination, type PrinterDestinationDb } from "../../devices/printers/destinations";
import { printerQueue, type PrinterQueue } from "../../devices/printers/printQueue";
import type { RoutingSettings } from "../../devices/printers/routing";
import type { ShiftContext } from "../../store/ingest";
import type { PrintOutcome } from "./records";

export const DESTINATION_NOT_SAVED_LOG = "station: print destination could not be saved";

export interface LabelPrinting {
  db: PrinterDestinationDb;
  /** The hardware settings, read when the label is prepared. */
  settings(): Promise<RoutingSettings>;
  /** Sends bytes to a printer; null when the station has no way to print. */
  print: ((target: PrintTarget, bytes: ArrayLike<number>) => Promise<void>) | null;
  queue?: PrinterQueue;
  /** Draws label text outside printable ASCII; the page's canvas unless given. */
  rasterizeText?: RasterizeText;
  log?(message: string, error: unknown): void;
}

/** A stored template as the label code can use it; a damaged one reads as none. */
export function containerTemplate(spec: unknown): LabelTemplate | null {
  if (spec === null || spec === undefined) return null;
  try {
    return parseLabelTemplate(spec);
  } catch {
    return null;
  }
}

export async function printContainerLabel(
  template: LabelTemplate | null,
  fields: LabelFieldValues,
  destination: PrinterDestination,
  printing: LabelPrinting,
): Promise<PrintOutcome> {
  const log = printing.log ?? ((m, e) => console.error(m, e));
  if (!template) return { kind: "failed", code: "template_missing", printer: null };
  let printer;
  try {
    printer = await pinAssignedPrinter(printing.db, await printing.settings(), destination);
  } catch (error) {
    log(DESTINATION_NOT_SAVED_LOG, error);
    return { kind: "failed", code: "persistence_failed", printer: null };
  }
  const print = printing.print;
  if (!printer || !print) return { kind: "failed", code: "printer_unconfigured", printer };
  let bytes: Uint8Array;
  try {
    bytes = await renderLabel(template, fields, printer.language, printing.rasterizeText ?? rasterizeTextOnCanvas, { dpi: printer.dpi });
  } catch {
    return { kind: "failed", code: "render_failed", printer };
  }
  const target = printer.target;
  try {
    await (printing.queue ?? printerQueue).queue(target, () => print(target, bytes));
  } catch {
    return { kind: "failed", code: "transport_failed", printer };
  }
  return { kind: "printed", bytes, printer };
}

/** Sends bytes already rendered for a container again, through the printer's queue. */
export async function resendLabel(bytes: Uint8Array, printer: { target: PrintTarget }, printing: LabelPrinting): Promise<boolean> {
  const print = printing.print;
  if (!print) return false;
  try {
    await (printing.queue ?? printerQueue).queue(printer.target, () => print(printer.target, bytes));
    return true;
  } catch {
    return false;
  }
}

type LabelShift = Pick<ShiftContext, "productName" | "productPrintName" | "gtin14" | "egaisCode" | "shelfLifeDays" | "counterpartyName" | "number" | "productionDate">;

function productOf(shift: LabelShift) {
  return {
    name: shift.productName ?? "",
    printName: shift.productPrintName,
    gtin14: shift.gtin14 ?? "",
    egaisCode: shift.egaisCode,
    shelfLifeDays: shift.shelfLifeDays,
  };
}

/** The fields of a box label; the operator's name is never printed. */
export function boxLabelValues(shift: LabelShift, box: { sscc: string; itemCount: number; closedAt: string }): LabelFieldValues {
  return boxLabelFields({
    sscc: box.sscc,
    itemCount: box.itemCount,
    closedAt: box.closedAt,
    product: productOf(shift),
    shiftNumber: shift.number,
    productionDate: shift.productionDate,
    counterpartyName: shift.counterpartyName,
    operatorName: null,
  });
}

export function palletLabelValues(shift: LabelShift, pallet: { sscc: string; itemCount: number; boxCount: number; closedAt: string }): LabelFieldValues {
  return palletLabelFields({
    sscc: pallet.sscc,
    itemCount: pallet.itemCount,
    boxCount: pallet.boxCount,
    closedAt: pallet.closedAt,
    product: productOf(shift),
    shiftNumber: shift.number,
    productionDate: shift.productionDate,
    counterpartyName: shift.counterpartyName,
    operatorName: null,
  });
}
