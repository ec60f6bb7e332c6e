// Which printer prints which kind of label. The routing is read from the
// workstation hardware settings whenever it is needed and never kept here,
// so a change in the setup screen applies to the next label prepared.
import {
  emptyPrinterRouting,
  normalizePrinterRouting,
  normalizePrintTarget,
  printerIdentityKey,
  type PrinterDpi,
  type PrinterLanguage,
  type PrinterProfile,
  type PrinterPurpose,
  type PrinterRouting,
  type PrintTarget,
} from "../hardware/printTarget";

/** What routing is read from: the hardware settings, or anything stored under their key. */
export interface RoutingSettings {
  printerRouting?: unknown;
  printer?: unknown;
  printerLanguage?: unknown;
  printerDpi?: unknown;
}

/** The printer members of a printing context, of this version or an older one. */
export interface PrintingContextPrinter {
  profile?: PrinterProfile | null;
  target?: unknown;
  language?: unknown;
  dpi?: unknown;
}

export type PrintFunction = (target: PrintTarget, bytes: ArrayLike<number>) => Promise<void>;

export type PurposePrinter = PrinterProfile & { profile: PrinterProfile; print: PrintFunction };

export const LEGACY_PROFILE_PREFIX = "legacy:";

const languageOf = (value: unknown): PrinterLanguage => (value === "tspl" ? "tspl" : "zpl");
const dpiOf = (value: unknown): PrinterDpi | null => (value === 203 || value === 300 ? value : null);

function targetName(target: PrintTarget): string {
  switch (target.kind) {
    case "tcp":
      return target.host;
    case "serial":
      return target.port;
    case "usb":
      return target.printer;
  }
}

/** The profile standing for a printer configured before routing existed; null when the target is unusable. */
export function legacyPrinterProfile(target: unknown, language: unknown, dpi: unknown): PrinterProfile | null {
  const normalized = normalizePrintTarget(target);
  if (!normalized) return null;
  return {
    id: LEGACY_PROFILE_PREFIX + printerIdentityKey(normalized),
    name: targetName(normalized),
    target: normalized,
    language: languageOf(language),
    dpi: dpiOf(dpi),
  };
}

/**
 * The routing in effect: the stored routing when the settings have that
 * member at all (null included, which reads as no printers), else the one
 * older printer serving every purpose.
 */
export function resolvePrinterRouting(settings: RoutingSettings): PrinterRouting {
  if ("printerRouting" in settings) return normalizePrinterRouting(settings.printerRouting);
  const legacy = legacyPrinterProfile(settings.printer, settings.printerLanguage, settings.printerDpi);
  if (!legacy) return emptyPrinterRouting();
  return { printers: [legacy], assignments: { box: legacy.id, duplicate: legacy.id, pallet: legacy.id } };
}

export function assignedPrinter(settings: RoutingSettings, purpose: PrinterPurpose): PrinterProfile | null {
  const routing = resolvePrinterRouting(settings);
  const id = routing.assignments[purpose];
  return id === null ? null : (routing.printers.find((p) => p.id === id) ?? null);
}

/** The printer of a purpose with the function that prints on it, or null when none is assigned. */
export function printerForPurpose(settings: RoutingSettings, purpose: PrinterPurpose, print: PrintFunction): PurposePrinter | null {
  const profile = assignedPrinter(settings, purpose);
  return profile ? { ...profile, profile, print } : null;
}

/**
 * The profile a printing context prints with: its own `profile` when it
 * carries one (null included), else one made from an older context's
 * target, language and resolution, else null.
 */
export function printingProfile(context: PrintingContextPrinter): PrinterProfile | null {
  if ("profile" in context) return context.profile ?? null;
  if (!("target" in context)) return null;
  return legacyPrinterProfile(context.target, context.language, context.dpi);
}
