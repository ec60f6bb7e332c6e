// Where a label goes, and the checks applied to printer settings read back
// from the local database. Stored settings may come from an older version
// or a hand edit, so every reader here drops what it cannot trust instead
// of failing.

export type PrintTarget =
  | { kind: "tcp"; host: string; port: number }
  | { kind: "usb"; printer: string }
  | { kind: "serial"; port: string; baud: number };

export type PrinterLanguage = "zpl" | "tspl";
export type PrinterDpi = 203 | 300;

export interface PrinterProfile {
  id: string;
  name: string;
  target: PrintTarget;
  language: PrinterLanguage;
  dpi: PrinterDpi | null;
}

export const printerPurposes = ["box", "duplicate", "pallet"] as const;
export type PrinterPurpose = (typeof printerPurposes)[number];

export interface PrinterRouting {
  printers: PrinterProfile[];
  assignments: Record<PrinterPurpose, string | null>;
}

export function asPlainObject(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function nonEmptyText(value: unknown): string | null {
  if (typeof value !== "string" || value.includes("\u0000")) return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

const COM_PORT = /^com\d+$/i;

/** Trims a serial port name; Windows COM names are written upper-case whatever the input. */
export function normalizeSerialPort(port: string): string {
  const trimmed = port.trim();
  return COM_PORT.test(trimmed) ? trimmed.toUpperCase() : trimmed;
}

const isIntegerIn = (value: unknown, min: number, max: number): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;

export const MAX_BAUD = 4_294_967_295;

export function normalizePrintTarget(value: unknown): PrintTarget | null {
  const v = asPlainObject(value);
  if (!v) return null;
  switch (v.kind) {
    case "tcp": {
      const host = nonEmptyText(v.host);
      return host !== null && isIntegerIn(v.port, 1, 65535) ? { kind: "tcp", host, port: v.port } : null;
    }
    case "usb": {
      const printer = nonEmptyText(v.printer);
      return printer !== null ? { kind: "usb", printer } : null;
    }
    case "serial": {
      const port = nonEmptyText(v.port);
      return port !== null && isIntegerIn(v.baud, 1, MAX_BAUD) ? { kind: "serial", port: normalizeSerialPort(port), baud: v.baud } : null;
    }
    default:
      return null;
  }
}

/** Two targets with the same key address the same physical printer. */
export function printerIdentityKey(target: PrintTarget): string {
  switch (target.kind) {
    case "tcp":
      return JSON.stringify(["tcp", target.host.trim().toLowerCase().replace(/\.$/, ""), target.port]);
    case "serial":
      return JSON.stringify(["serial", normalizeSerialPort(target.port)]);
    case "usb":
      return JSON.stringify(["usb", target.printer.trim().toLowerCase()]);
  }
}

export function normalizePrinterProfile(value: unknown): PrinterProfile | null {
  const v = asPlainObject(value);
  if (!v) return null;
  const id = nonEmptyText(v.id);
  const name = nonEmptyText(v.name);
  const target = normalizePrintTarget(v.target);
  const language = v.language === "zpl" || v.language === "tspl" ? v.language : null;
  // The key must be there: a missing dpi is a damaged profile, null is "not set".
  const dpiOk = "dpi" in v && (v.dpi === null || v.dpi === 203 || v.dpi === 300);
  if (id === null || name === null || target === null || language === null || !dpiOk) return null;
  return { id, name, target, language, dpi: v.dpi as PrinterDpi | null };
}

export function emptyPrinterRouting(): PrinterRouting {
  return { printers: [], assignments: { box: null, duplicate: null, pallet: null } };
}

/**
 * Builds a routing from any stored value. Bad profiles are dropped, a
 * second profile for the same printer merges into the first (its
 * assignments follow), and an assignment to an unknown id becomes null.
 */
export function normalizePrinterRouting(value: unknown): PrinterRouting {
  const v = asPlainObject(value);
  const items = v && Array.isArray(v.printers) ? (v.printers as unknown[]) : [];
  const printers: PrinterProfile[] = [];
  const keptByKey = new Map<string, string>();
  const standsFor = new Map<string, string>();
  for (const item of items) {
    const profile = normalizePrinterProfile(item);
    if (!profile || standsFor.has(profile.id)) continue;
    const key = printerIdentityKey(profile.target);
    const kept = keptByKey.get(key);
    if (kept !== undefined) {
      standsFor.set(profile.id, kept);
      continue;
    }
    printers.push(profile);
    keptByKey.set(key, profile.id);
    standsFor.set(profile.id, profile.id);
  }
  const stored = v ? asPlainObject(v.assignments) : null;
  const assignments = emptyPrinterRouting().assignments;
  for (const purpose of printerPurposes) {
    const id = stored?.[purpose];
    assignments[purpose] = typeof id === "string" ? (standsFor.get(id) ?? null) : null;
  }
  return { printers, assignments };
}
