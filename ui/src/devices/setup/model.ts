// The rules of the workstation setup screen, free of React: number fields,
// the scanner list, the printer editor and the routing it edits, the
// configuration "Done" stores and the text of the result line.
import type { Translate } from "../../foundation/texts";
import { configuredScanners, type HardwareConfig, type ScannerConfig } from "../hardware/hardwareConfig";
import type { ScannerConnection } from "../hardware";
import {
  MAX_BAUD,
  normalizePrinterProfile,
  normalizeSerialPort,
  printerIdentityKey,
  printerPurposes,
  type PrinterDpi,
  type PrinterLanguage,
  type PrinterProfile,
  type PrinterRouting,
  type PrintTarget,
} from "../hardware/printTarget";
import { parseLabelTemplate, type LabelTemplate } from "../labels";

export const setupTabs = ["scanner", "printer", "sound"] as const;
export type SetupTab = (typeof setupTabs)[number];

export const DEFAULT_BAUD = 9600;
export const DEFAULT_TCP_PORT = 9100;

function parseWhole(text: string, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) && value >= 1 && value <= max ? value : null;
}

/** A baud rate typed by hand: a whole number from 1 to 4294967295, else null. */
export function parseBaud(text: string): number | null {
  return parseWhole(text, MAX_BAUD);
}

export function parseTcpPort(text: string): number | null {
  return parseWhole(text, 65535);
}

/** One step of a range control, kept inside min..max and rounded to the step's decimals. */
export function stepRangeValue(value: number, direction: 1 | -1, min: number, max: number, step: number): number {
  const fraction = String(step).split(".")[1] ?? "";
  const decimals = fraction.length;
  const next = Math.min(max, Math.max(min, value + direction * step));
  return Number(next.toFixed(decimals));
}

const TEST_CODE_ALPHABET = "34789ACDEFHKMNPRTWXY";

export type RandomBytes = (count: number) => Uint8Array;
export const cryptoRandomBytes: RandomBytes = (count) => crypto.getRandomValues(new Uint8Array(count));

/** A code an operator cannot mistake for a product code: "DRV-" and six unambiguous characters. */
export function newTestCode(randomBytes: RandomBytes = cryptoRandomBytes): string {
  const bytes = randomBytes(6);
  let code = "DRV-";
  for (let i = 0; i < 6; i++) code += TEST_CODE_ALPHABET[bytes[i]! % TEST_CODE_ALPHABET.length];
  return code;
}

// ---- scanners -------------------------------------------------------------

export interface ScannerRow {
  id: string;
  port: string;
  /** The port the stored configuration had for this row when the screen opened. */
  storedPort: string;
  baud: string;
}

export const FIRST_SCANNER_ID = "first";

export function scannerRowsFrom(config: HardwareConfig, newId: () => string): ScannerRow[] {
  const [first, ...more] = configuredScanners(config);
  const rows: ScannerRow[] = [
    { id: FIRST_SCANNER_ID, port: first?.port ?? "", storedPort: first?.port ?? "", baud: String(first?.baud ?? DEFAULT_BAUD) },
  ];
  for (const scanner of more) rows.push({ id: newId(), port: scanner.port, storedPort: scanner.port, baud: String(scanner.baud) });
  return rows;
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

/** The scanner list of the rows, in their order; the first bad row ends the walk. */
export function validateScannerRows(rows: ReadonlyArray<ScannerRow>, t: Translate): Checked<ScannerConfig[]> {
  const list: ScannerConfig[] = [];
  const seen = new Set<string>();
  for (const row of rows) {
    if (row.port === "") continue;
    const port = normalizeSerialPort(row.port);
    const baud = parseBaud(row.baud);
    if (port === "" || port.includes("\u0000") || baud === null) return { ok: false, error: t("setup.invalidNumber") };
    if (seen.has(port)) return { ok: false, error: t("setup.duplicateScannerPort", { port }) };
    seen.add(port);
    list.push({ port, baud });
  }
  return { ok: true, value: list };
}

/** The status line of a row, or null when the row has no port. */
export function scannerStatusText(row: ScannerRow, connections: ReadonlyArray<ScannerConnection>, t: Translate): string | null {
  if (row.port === "") return null;
  const port = normalizeSerialPort(row.port);
  const baud = Number(row.baud.trim());
  const entry = connections.find((c) => c.port === port && c.baud === baud);
  if (!entry) return t("setup.scannerWaiting");
  return entry.status === "connected" ? t("shell.connected") : t("setup.scannerReconnecting");
}

export interface PortOption {
  value: string;
  label: string;
}

/** "No scanner", then the row's ports the system does not list, then the detected ports. */
export function scannerPortOptions(row: ScannerRow, detected: ReadonlyArray<string>, t: Translate): PortOption[] {
  const options: PortOption[] = [{ value: "", label: t("setup.noScanner") }];
  for (const port of [row.storedPort, row.port]) {
    if (port === "" || detected.includes(port) || options.some((o) => o.value === port)) continue;
    options.push({ value: port, label: t("setup.portNotDetected", { port }) });
  }
  for (const port of detected) options.push({ value: port, label: port });
  return options;
}

// ---- printers -------------------------------------------------------------

export type PrinterKind = "none" | PrintTarget["kind"];

export interface EditorFields {
  name: string;
  kind: PrinterKind;
  host: string;
  tcpPort: string;
  serialPort: string;
  serialBaud: string;
  usbPrinter: string;
  language: PrinterLanguage;
  dpi: PrinterDpi | null;
}

export interface PrinterEditing {
  id: string;
  fields: EditorFields;
}

export function startEditing(profile: PrinterProfile | null, routing: PrinterRouting, newId: () => string, t: Translate): PrinterEditing {
  const target = profile?.target;
  return {
    id: profile?.id ?? newId(),
    fields: {
      name: profile?.name ?? t("setup.defaultPrinterName", { number: routing.printers.length + 1 }),
      kind: target?.kind ?? "none",
      host: target?.kind === "tcp" ? target.host : "",
      tcpPort: String(target?.kind === "tcp" ? target.port : DEFAULT_TCP_PORT),
      serialPort: target?.kind === "serial" ? target.port : "",
      serialBaud: String(target?.kind === "serial" ? target.baud : DEFAULT_BAUD),
      usbPrinter: target?.kind === "usb" ? target.printer : "",
      language: profile?.language ?? "zpl",
      dpi: profile?.dpi ?? null,
    },
  };
}

/** The target the fields describe, or the refusal; kind `none` has no target. */
function editorTarget(fields: EditorFields, t: Translate): Checked<PrintTarget> {
  const required = { ok: false as const, error: t("setup.printerFieldRequired") };
  switch (fields.kind) {
    case "tcp": {
      const host = fields.host.trim();
      if (host === "") return required;
      const port = parseTcpPort(fields.tcpPort);
      return port === null ? { ok: false, error: t("setup.invalidNumber") } : { ok: true, value: { kind: "tcp", host, port } };
    }
    case "serial": {
      if (fields.serialPort.trim() === "") return required;
      const baud = parseBaud(fields.serialBaud);
      return baud === null
        ? { ok: false, error: t("setup.invalidNumber") }
        : { ok: true, value: { kind: "serial", port: normalizeSerialPort(fields.serialPort), baud } };
    }
    case "usb": {
      const printer = fields.usbPrinter.trim();
      return printer === "" ? required : { ok: true, value: { kind: "usb", printer } };
    }
    case "none":
      return required;
  }
}

/** The profile the editor would save: null for a new printer left without a connection. */
export function validateEditor(editing: PrinterEditing | null, routing: PrinterRouting, t: Translate): Checked<PrinterProfile | null> {
  const { fields } = editing ?? { fields: null };
  if (editing && fields?.kind === "none") {
    return routing.printers.some((p) => p.id === editing.id) ? { ok: false, error: t("setup.printerFieldRequired") } : { ok: true, value: null };
  }
  const name = fields?.name.trim() ?? "";
  if (!editing || !fields || name === "") return { ok: false, error: t("setup.printerNameRequired") };
  const target = editorTarget(fields, t);
  if (!target.ok) return target;
  const key = printerIdentityKey(target.value);
  const other = routing.printers.find((p) => p.id !== editing.id && printerIdentityKey(p.target) === key);
  if (other) return { ok: false, error: t("setup.duplicatePrinter", { name: other.name }) };
  const profile = normalizePrinterProfile({ id: editing.id, name, target: target.value, language: fields.language, dpi: fields.dpi });
  return profile ? { ok: true, value: profile } : { ok: false, error: t("setup.printerFieldRequired") };
}

/** Puts a profile into the routing; the first printer of a station prints every kind of label. */
export function applyProfile(routing: PrinterRouting, profile: PrinterProfile): PrinterRouting {
  const exists = routing.printers.some((p) => p.id === profile.id);
  const printers = exists ? routing.printers.map((p) => (p.id === profile.id ? profile : p)) : [...routing.printers, profile];
  const assignments =
    routing.printers.length === 0 ? { box: profile.id, duplicate: profile.id, pallet: profile.id } : { ...routing.assignments };
  return { printers, assignments };
}

export function removeProfile(routing: PrinterRouting, id: string): PrinterRouting {
  const assignments = { ...routing.assignments };
  for (const purpose of printerPurposes) if (assignments[purpose] === id) assignments[purpose] = null;
  return { printers: routing.printers.filter((p) => p.id !== id), assignments };
}

export function boxPrinter(routing: PrinterRouting): PrinterProfile | null {
  const id = routing.assignments.box;
  return id === null ? null : (routing.printers.find((p) => p.id === id) ?? null);
}

export function printerTargetLabel(profile: PrinterProfile): string {
  const { target } = profile;
  switch (target.kind) {
    case "tcp":
      return `${target.host}:${target.port}`;
    case "serial":
      return `${target.port} · ${target.baud}`;
    case "usb":
      return target.printer;
  }
}

/** The configuration "Done" stores: the older single-printer members follow the box printer. */
export function buildHardwareConfig(scanners: ScannerConfig[], routing: PrinterRouting, verify: boolean): HardwareConfig {
  const box = boxPrinter(routing);
  return {
    scanner: scanners[0] ?? null,
    scanners,
    printer: box?.target ?? null,
    printerLanguage: box?.language ?? "zpl",
    printerDpi: box?.dpi ?? null,
    printerRouting: routing,
    verifyPrintedLabel: box !== null && verify,
  };
}

/** The 58 × 40 mm test label: a title, the code as Code 128 and as text. */
export function testLabelTemplate(code: string, language: PrinterLanguage): LabelTemplate {
  return parseLabelTemplate({
    widthMm: 58,
    heightMm: 40,
    dpi: 203,
    language,
    elements: [
      { kind: "text", id: "t", text: "DORVANE TEST", xMm: 4, yMm: 4, fontSizePt: 10 },
      { kind: "barcode", id: "b", format: "code128", data: { literal: code }, xMm: 4, yMm: 11, sizeMm: 16 },
      { kind: "text", id: "c", text: code, xMm: 4, yMm: 30, fontSizePt: 10 },
    ],
  });
}

// ---- the result line ------------------------------------------------------

export interface Notice {
  tab: SetupTab;
  text: string;
}

export interface ResultInputs {
  error: string | null;
  loading: boolean;
  notice: Notice | null;
  tab: SetupTab;
  editing: boolean;
  soundOff: boolean;
  blockedText: string | undefined;
  canReset: boolean;
}

/** What the line under the tabs says: an error first, then progress, news, and the tab's hint. */
export function resultLine(s: ResultInputs, t: Translate): { text: string; error: boolean } {
  if (s.error !== null) return { text: s.error, error: true };
  const plain = (text: string) => ({ text, error: false });
  if (s.loading) return plain(t("setup.loading"));
  if (s.notice && s.notice.tab === s.tab && !(s.notice.tab === "sound" && s.soundOff)) return plain(s.notice.text);
  if (s.blockedText) return plain(s.blockedText);
  if (s.tab === "printer") return plain(t(s.editing ? "setup.testPrintHint" : "setup.printerRoutingHint"));
  if (s.tab === "sound" && s.soundOff) return plain(t("setup.soundTestUnavailable"));
  if (s.canReset) return plain(t("setup.repairHint"));
  return plain(t(s.tab === "sound" ? "setup.soundHint" : "setup.testScanHint"));
}

/** The text of a failure: its own message when it has one. */
export function failureText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() === "" ? fallback : message;
}
