import { describe, expect, it } from "vitest";
import { translate as t } from "../../foundation/texts";
import { defaultHardwareConfig } from "../hardware/hardwareConfig";
import { emptyPrinterRouting, type PrinterProfile, type PrinterRouting } from "../hardware/printTarget";
import {
  applyProfile,
  buildHardwareConfig,
  newTestCode,
  parseBaud,
  parseTcpPort,
  printerTargetLabel,
  removeProfile,
  resultLine,
  scannerPortOptions,
  scannerRowsFrom,
  scannerStatusText,
  startEditing,
  stepRangeValue,
  validateEditor,
  validateScannerRows,
  type EditorFields,
  type PrinterEditing,
  type ResultInputs,
  type ScannerRow,
} from "./model";

const row = (port: string, baud = "9600", storedPort = ""): ScannerRow => ({ id: port + baud, port, storedPort, baud });

describe("number fields", () => {
  it.each([
    ["9600", 9600],
    [" 115200 ", 115200],
    ["1", 1],
    ["4294967295", 4294967295],
    ["", null],
    ["   ", null],
    ["0", null],
    ["4294967296", null],
    ["12a", null],
    ["-5", null],
    ["9600.0", null],
    ["1e3", null],
    ["9".repeat(400), null],
  ])("parseBaud(%j) is %j", (text, expected) => expect(parseBaud(text)).toBe(expected));

  it.each([
    ["9100", 9100],
    ["65535", 65535],
    ["65536", null],
    ["0", null],
    ["", null],
  ])("parseTcpPort(%j) is %j", (text, expected) => expect(parseTcpPort(text)).toBe(expected));

  it.each([
    [0.7, 1, 0.8],
    [0.9, 1, 1],
    [1, 1, 1],
    [0.1, -1, 0],
    [0, -1, 0],
    [0.30000000000000004, 1, 0.4],
  ] as const)("stepRangeValue(%f, %i) over 0..1 by 0.1 is %f", (value, direction, expected) =>
    expect(stepRangeValue(value, direction, 0, 1, 0.1)).toBe(expected),
  );
});

describe("the test code", () => {
  it("takes each character at its random byte modulo 20", () => {
    expect(newTestCode(() => new Uint8Array([0, 19, 20, 255, 39, 7]))).toBe("DRV-3Y3RYD");
  });

  it("asks for six bytes and gives DRV- and six characters of the alphabet", () => {
    let asked = 0;
    const code = newTestCode((n) => {
      asked = n;
      return crypto.getRandomValues(new Uint8Array(n));
    });
    expect(asked).toBe(6);
    expect(code).toMatch(/^DRV-[34789ACDEFHKMNPRTWXY]{6}$/);
  });
});

describe("the scanner list", () => {
  it.each([
    ["two rows on com3 and COM3", [row("com3"), row("COM3", "19200")], t("setup.duplicateScannerPort", { port: "COM3" })],
    ["a port of blanks", [row("   ")], t("setup.invalidNumber")],
    ["a port with NUL", [row("/dev/ttyUSB0\u0000")], t("setup.invalidNumber")],
    ["baud 0", [row("/dev/ttyUSB0", "0")], t("setup.invalidNumber")],
    ["baud 4294967296", [row("/dev/ttyUSB0", "4294967296")], t("setup.invalidNumber")],
    ["baud 12a", [row("/dev/ttyUSB0", "12a")], t("setup.invalidNumber")],
    ["a bad row after a duplicate", [row("COM1"), row("com1"), row("x", "0")], t("setup.duplicateScannerPort", { port: "COM1" })],
  ])("refuses %s", (_, rows, error) => expect(validateScannerRows(rows, t)).toEqual({ ok: false, error }));

  it("skips empty rows, upper-cases COM names only and keeps device paths as written", () => {
    expect(validateScannerRows([row(""), row(" com4 ", "115200"), row("/dev/ttyACM0"), row("", "junk")], t)).toEqual({
      ok: true,
      value: [
        { port: "COM4", baud: 115200 },
        { port: "/dev/ttyACM0", baud: 9600 },
      ],
    });
    // Linux device names are case-sensitive: two different devices.
    expect(validateScannerRows([row("/dev/ttyUSB0"), row("/dev/TTYUSB0")], t).ok).toBe(true);
  });

  it("makes one row per stored scanner, the first with the fixed id", () => {
    const rows = scannerRowsFrom(
      { ...defaultHardwareConfig(), scanners: [{ port: "/dev/ttyUSB0", baud: 9600 }, { port: "/tmp/pty1", baud: 115200 }] },
      () => "n1",
    );
    expect(rows).toEqual([
      { id: "first", port: "/dev/ttyUSB0", storedPort: "/dev/ttyUSB0", baud: "9600" },
      { id: "n1", port: "/tmp/pty1", storedPort: "/tmp/pty1", baud: "115200" },
    ]);
    expect(scannerRowsFrom(defaultHardwareConfig(), () => "x")).toEqual([{ id: "first", port: "", storedPort: "", baud: "9600" }]);
  });

  it.each([
    ["connected at the same rate", [{ port: "COM9", baud: 9600, status: "connected" as const }], t("shell.connected")],
    ["disconnected", [{ port: "COM9", baud: 9600, status: "disconnected" as const }], t("setup.scannerReconnecting")],
    ["at another rate", [{ port: "COM9", baud: 19200, status: "connected" as const }], t("setup.scannerWaiting")],
    ["absent", [], t("setup.scannerWaiting")],
  ])("the status of a row on com9 with its port %s", (_, connections, text) => {
    expect(scannerStatusText(row("com9"), connections, t)).toBe(text);
  });

  it("shows no status for a row without a port", () => expect(scannerStatusText(row(""), [], t)).toBeNull());

  it("offers the stored and current ports the system does not list, once, before the detected ones", () => {
    const options = scannerPortOptions(row("/tmp/new", "9600", "/tmp/pty-stored"), ["/dev/ttyUSB0", "/dev/ttyACM0"], t);
    expect(options.map((o) => o.label)).toEqual([
      t("setup.noScanner"),
      t("setup.portNotDetected", { port: "/tmp/pty-stored" }),
      t("setup.portNotDetected", { port: "/tmp/new" }),
      "/dev/ttyUSB0",
      "/dev/ttyACM0",
    ]);
    expect(scannerPortOptions(row("/dev/ttyUSB0", "9600", "/dev/ttyUSB0"), ["/dev/ttyUSB0"], t).map((o) => o.value)).toEqual(["", "/dev/ttyUSB0"]);
  });
});

const profile = (id: string, name: string, target: PrinterProfile["target"]): PrinterProfile => ({ id, name, target, language: "zpl", dpi: null });
const tcpA = profile("a", "Line A", { kind: "tcp", host: "Printer.Local.", port: 9100 });
const routingWith = (...printers: PrinterProfile[]): PrinterRouting => ({ printers, assignments: { box: printers[0]?.id ?? null, duplicate: null, pallet: null } });

function editing(fields: Partial<EditorFields>, id = "new"): PrinterEditing {
  return {
    id,
    fields: { name: "Printer", kind: "tcp", host: "10.0.0.5", tcpPort: "9100", serialPort: "", serialBaud: "9600", usbPrinter: "", language: "zpl", dpi: null, ...fields },
  };
}

describe("the printer editor", () => {
  it("starts a new printer with the defaults and the next number", () => {
    const started = startEditing(null, routingWith(tcpA), () => "uuid-1", t);
    expect(started).toEqual({
      id: "uuid-1",
      fields: { name: t("setup.defaultPrinterName", { number: 2 }), kind: "none", host: "", tcpPort: "9100", serialPort: "", serialBaud: "9600", usbPrinter: "", language: "zpl", dpi: null },
    });
  });

  it("starts an existing printer from its profile", () => {
    const serial = { ...profile("s", "Serial", { kind: "serial", port: "COM4", baud: 19200 }), language: "tspl" as const, dpi: 300 as const };
    expect(startEditing(serial, routingWith(serial), () => "unused", t)).toEqual({
      id: "s",
      fields: { name: "Serial", kind: "serial", host: "", tcpPort: "9100", serialPort: "COM4", serialBaud: "19200", usbPrinter: "", language: "tspl", dpi: 300 },
    });
  });

  it.each([
    ["an existing printer set to no connection", editing({ kind: "none" }, "a"), t("setup.printerFieldRequired")],
    ["an empty name", editing({ name: "   " }), t("setup.printerNameRequired")],
    ["a TCP printer without a host", editing({ host: " " }), t("setup.printerFieldRequired")],
    ["a TCP port out of range", editing({ tcpPort: "70000" }), t("setup.invalidNumber")],
    ["a serial printer without a port", editing({ kind: "serial", serialPort: "" }), t("setup.printerFieldRequired")],
    ["a serial baud that is not a number", editing({ kind: "serial", serialPort: "COM1", serialBaud: "fast" }), t("setup.invalidNumber")],
    ["a Windows printer not chosen", editing({ kind: "usb", usbPrinter: "  " }), t("setup.printerFieldRequired")],
    ["the host of another printer in other case with a final dot", editing({ host: "printer.local" }), t("setup.duplicatePrinter", { name: "Line A" })],
    ["a port with NUL", editing({ kind: "serial", serialPort: "COM1\u0000" }), t("setup.printerFieldRequired")],
  ])("refuses %s", (_, edited, error) => {
    expect(validateEditor(edited, routingWith(tcpA), t)).toEqual({ ok: false, error });
  });

  it("checks the name before the connection, and the connection before duplicates", () => {
    expect(validateEditor(editing({ name: "", host: "" }), routingWith(tcpA), t)).toEqual({ ok: false, error: t("setup.printerNameRequired") });
    expect(validateEditor(editing({ host: "printer.local", tcpPort: "0" }), routingWith(tcpA), t)).toEqual({ ok: false, error: t("setup.invalidNumber") });
  });

  it("accepts a new printer left without a connection as no printer", () => {
    expect(validateEditor(editing({ kind: "none" }), routingWith(tcpA), t)).toEqual({ ok: true, value: null });
  });

  it("accepts the same host on another port, and the edited printer's own connection", () => {
    expect(validateEditor(editing({ host: "printer.local", tcpPort: "9101" }), routingWith(tcpA), t).ok).toBe(true);
    expect(validateEditor(editing({ host: "printer.local" }, "a"), routingWith(tcpA), t).ok).toBe(true);
  });

  it("saves com4 as COM4 and refuses a second printer on COM4 at another baud", () => {
    const first = validateEditor(editing({ kind: "serial", serialPort: " com4 ", serialBaud: "9600" }, "s1"), emptyPrinterRouting(), t);
    expect(first).toEqual({ ok: true, value: { id: "s1", name: "Printer", target: { kind: "serial", port: "COM4", baud: 9600 }, language: "zpl", dpi: null } });
    const routing = applyProfile(emptyPrinterRouting(), (first as { value: PrinterProfile }).value);
    expect(validateEditor(editing({ name: "Other", kind: "serial", serialPort: "COM4", serialBaud: "19200" }, "s2"), routing, t)).toEqual({
      ok: false,
      error: t("setup.duplicatePrinter", { name: "Printer" }),
    });
  });

  it("gives the first printer every purpose and leaves them with the second", () => {
    const one = applyProfile(emptyPrinterRouting(), tcpA);
    expect(one.assignments).toEqual({ box: "a", duplicate: "a", pallet: "a" });
    const second = profile("b", "B", { kind: "usb", printer: "Zebra" });
    const two = applyProfile({ ...one, assignments: { box: "a", duplicate: null, pallet: "a" } }, second);
    expect(two.printers.map((p) => p.id)).toEqual(["a", "b"]);
    expect(two.assignments).toEqual({ box: "a", duplicate: null, pallet: "a" });
    const renamed = applyProfile(two, { ...tcpA, name: "Renamed" });
    expect(renamed.printers.map((p) => p.name)).toEqual(["Renamed", "B"]);
  });

  it("removing a printer leaves its purposes unassigned", () => {
    const routing: PrinterRouting = { printers: [tcpA, profile("b", "B", { kind: "usb", printer: "Z" })], assignments: { box: "a", duplicate: "b", pallet: "a" } };
    expect(removeProfile(routing, "a")).toEqual({ printers: [routing.printers[1]], assignments: { box: null, duplicate: "b", pallet: null } });
  });

  it.each([
    [tcpA, "Printer.Local.:9100"],
    [profile("s", "S", { kind: "serial", port: "/dev/ttyUSB1", baud: 19200 }), "/dev/ttyUSB1 · 19200"],
    [profile("u", "U", { kind: "usb", printer: "Zebra_ZD420" }), "Zebra_ZD420"],
  ])("labels the connection of %j as %s", (p, label) => expect(printerTargetLabel(p)).toBe(label));
});

describe("the stored configuration", () => {
  it("takes the older printer members from the box printer and verification only with one", () => {
    const withBox = buildHardwareConfig([{ port: "COM1", baud: 9600 }], { printers: [{ ...tcpA, dpi: 300, language: "tspl" }], assignments: { box: "a", duplicate: null, pallet: null } }, true);
    expect(withBox).toEqual({
      scanner: { port: "COM1", baud: 9600 },
      scanners: [{ port: "COM1", baud: 9600 }],
      printer: tcpA.target,
      printerLanguage: "tspl",
      printerDpi: 300,
      printerRouting: withBox.printerRouting,
      verifyPrintedLabel: true,
    });
    const noBox = buildHardwareConfig([], { printers: [tcpA], assignments: { box: null, duplicate: "a", pallet: null } }, true);
    expect(noBox).toMatchObject({ scanner: null, scanners: [], printer: null, printerLanguage: "zpl", printerDpi: null, verifyPrintedLabel: false });
  });
});

describe("the result line", () => {
  const base: ResultInputs = { error: null, loading: false, notice: null, tab: "scanner", editing: false, soundOff: false, blockedText: undefined, canReset: false };
  it.each<[string, Partial<ResultInputs>, string, boolean]>([
    ["an error above all", { error: "boom", loading: true, notice: { tab: "scanner", text: "n" } }, "boom", true],
    ["loading", { loading: true, notice: { tab: "scanner", text: "n" } }, t("setup.loading"), false],
    ["the notice of the active tab", { notice: { tab: "scanner", text: "n" }, blockedText: "blocked" }, "n", false],
    ["not the notice of another tab", { notice: { tab: "printer", text: "n" } }, t("setup.testScanHint"), false],
    ["not a sound notice while muted", { tab: "sound", notice: { tab: "sound", text: "n" }, soundOff: true }, t("setup.soundTestUnavailable"), false],
    ["the blocked-reset text", { blockedText: "blocked", tab: "printer" }, "blocked", false],
    ["the routing hint", { tab: "printer", canReset: true }, t("setup.printerRoutingHint"), false],
    ["the test-print hint while editing", { tab: "printer", editing: true }, t("setup.testPrintHint"), false],
    ["the repair hint with a reset", { canReset: true }, t("setup.repairHint"), false],
    ["the sound hint", { tab: "sound" }, t("setup.soundHint"), false],
  ])("shows %s", (_, inputs, text, error) => expect(resultLine({ ...base, ...inputs }, t)).toEqual({ text, error }));
});
