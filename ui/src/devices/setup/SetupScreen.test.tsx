import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { HARDWARE_CONFIG_KEY, type HardwareConfig } from "../hardware/hardwareConfig";
import type { HardwareBridge, ScannerConnection, UsbPrinter } from "../hardware";
import type { PrintTarget } from "../hardware/printTarget";
import { SOUND_SETTINGS_KEY, type SoundSettings } from "../sound";
import { SetupScreen, type SetupScreenProps } from "./SetupScreen";

beforeAll(installLayoutShims);

// The database edge: the one table the screen reads and writes.
function memoryDb(stored: Record<string, unknown> = {}) {
  const meta = new Map<string, string>(Object.entries(stored).map(([k, v]) => [k, JSON.stringify(v)]));
  return {
    meta,
    failWrites: false,
    async all<T>(_sql: string, params: readonly unknown[] = []): Promise<T[]> {
      const value = meta.get(String(params[0]));
      return (value === undefined ? [] : [{ value }]) as T[];
    },
    async run(_sql: string, params: readonly unknown[] = []): Promise<void> {
      if (this.failWrites) throw "database is locked";
      meta.set(String(params[0]), String(params[1]));
    },
    hardware: () => JSON.parse(meta.get(HARDWARE_CONFIG_KEY) ?? "null") as HardwareConfig | null,
  };
}

// The native edge: what the bridge answers and what the screen sent.
function fakeBridge(opts: { ports?: string[]; printers?: UsbPrinter[] } = {}) {
  let scan: ((line: string) => void) | null = null;
  let connections: ((list: ScannerConnection[]) => void) | null = null;
  const printed: Array<{ target: PrintTarget; bytes: string }> = [];
  const bridge: HardwareBridge = {
    listScannerPorts: vi.fn(async () => opts.ports ?? []),
    listUsbPrinters: vi.fn(async () => opts.printers ?? []),
    configureScanners: vi.fn(async () => undefined),
    closeScanner: vi.fn(async () => undefined),
    onScan: vi.fn(async (listener) => {
      scan = listener;
      return () => (scan = null);
    }),
    onScannerStatus: vi.fn(async () => () => undefined),
    onScannerConnections: vi.fn(async (listener) => {
      connections = listener;
      return () => (connections = null);
    }),
    print: vi.fn(async (target, bytes) => {
      printed.push({ target, bytes: String.fromCharCode(...Array.from(bytes as ArrayLike<number>)) });
    }),
  };
  return {
    bridge,
    printed,
    scan: (line: string) => act(() => scan!(line)),
    connections: (list: ScannerConnection[]) => act(() => connections!(list)),
  };
}

const playTone = vi.fn();

function setup(props: Partial<SetupScreenProps> & { stored?: Record<string, unknown>; raw?: string; ports?: string[]; printers?: UsbPrinter[] } = {}) {
  const db = memoryDb(props.stored);
  if (props.raw !== undefined) db.meta.set(HARDWARE_CONFIG_KEY, props.raw);
  const device = fakeBridge({ ports: props.ports, printers: props.printers });
  const calls = { onDone: vi.fn(), onHardwareChange: vi.fn(), onSoundChange: vi.fn() };
  let bytes = 0;
  const view = render(
    <SetupScreen
      hardwareBridge={device.bridge}
      db={db}
      sound={{ muted: false, volume: 1 }}
      {...calls}
      {...props}
      services={{ playTone, rasterizeText: () => Promise.reject(new Error("no raster here")), randomBytes: (n) => new Uint8Array(n).map(() => bytes++), ...props.services }}
    />,
  );
  return { db, ...device, ...calls, view, user: userEvent.setup() };
}

const result = () => document.querySelector<HTMLElement>(".workstation-setup__result")!;
const loaded = () => waitFor(() => expect(result()).not.toHaveTextContent(t("setup.loading")));
const button = (name: string) => screen.getByRole("button", { name });
const tab = (name: string) => screen.getByRole("tab", { name });

const tcpProfile = (id: string, name: string, host: string, port = 9100) => ({ id, name, target: { kind: "tcp", host, port }, language: "zpl", dpi: 203 });

describe("the frame", () => {
  it("goes round the tabs with the arrow keys, Home and End, one tab in the keyboard order", async () => {
    const s = setup();
    await loaded();
    tab(t("setup.scanner")).focus();
    const steps: Array<[string, string]> = [
      ["{ArrowRight}", "setup.printer"],
      ["{ArrowDown}", "setup.sound"],
      ["{ArrowRight}", "setup.scanner"],
      ["{ArrowLeft}", "setup.sound"],
      ["{ArrowUp}", "setup.printer"],
      ["{Home}", "setup.scanner"],
      ["{End}", "setup.sound"],
    ];
    for (const [key, name] of steps) {
      await s.user.keyboard(key);
      const selected = tab(t(name as "setup.sound"));
      expect(selected).toHaveAttribute("aria-selected", "true");
      expect(selected).toHaveFocus();
      expect(screen.getAllByRole("tab").filter((b) => b.tabIndex === 0)).toEqual([selected]);
      expect(screen.getByRole("tabpanel")).toHaveAttribute("id", `setup-panel-${name.slice(6)}`);
    }
  });

  it("opens on the tab it is given and goes forward with Next, not past sound", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    expect(tab(t("setup.printer"))).toHaveAttribute("aria-selected", "true");
    await s.user.click(button(t("setup.next")));
    expect(tab(t("setup.sound"))).toHaveAttribute("aria-selected", "true");
    expect(screen.queryByRole("button", { name: t("setup.next") })).toBeNull();
  });

  it("shows loading until the stored configuration is read, with Done disabled", async () => {
    let release: () => void = () => undefined;
    const db = memoryDb();
    const slow = { ...db, all: <T,>(sql: string, params?: readonly unknown[]) => new Promise<T[]>((r) => (release = () => void db.all<T>(sql, params).then(r))) };
    setup({ db: slow });
    expect(result()).toHaveTextContent(t("setup.loading"));
    expect(button(t("setup.done"))).toBeDisabled();
    act(() => release());
    await loaded();
    expect(button(t("setup.done"))).toBeEnabled();
  });

  it("shows a failed listing as an alert, the native message when there is one", async () => {
    const s = setup();
    vi.mocked(s.bridge.listUsbPrinters).mockRejectedValueOnce("EnumPrintersW failed: no scheduler (os error 111)");
    s.view.unmount();
    const again = setup({ hardwareBridge: s.bridge });
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("EnumPrintersW failed: no scheduler (os error 111)"));
    again.view.unmount();
  });

  it.each([
    ["text that is not JSON", "{not json"],
    ["deeply nested arrays", "[".repeat(100_000) + "]".repeat(100_000)],
    ["an object of wrong types", JSON.stringify({ scanners: "COM1", printerRouting: { printers: [{ id: 5 }], assignments: [] }, verifyPrintedLabel: "yes" })],
    ["invalid UTF-8 read back as replacement characters", "{\"scanners\":[{\"port\":\"\ufffd\ufffd\",\"baud\":9600}]}"],
  ])("opens without an error and without printers when the stored settings are %s", async (_, raw) => {
    const s = setup({ raw, initialTab: "printer" });
    await loaded();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(t("setup.printersEmpty"))).toBeInTheDocument();
    await s.user.click(button(t("setup.done")));
    expect(s.onDone).toHaveBeenCalled();
  });

  it("Back reports done and stores nothing", async () => {
    const s = setup();
    await loaded();
    await s.user.click(button(t("setup.back")));
    expect(s.onDone).toHaveBeenCalledTimes(1);
    expect(s.db.meta.size).toBe(0);
    expect(s.onHardwareChange).not.toHaveBeenCalled();
  });
});

describe("the scanner tab", () => {
  const stored = { [HARDWARE_CONFIG_KEY]: { scanners: [{ port: "/tmp/pty-scanner", baud: 9600 }] } };

  it("shows a stored port the system does not list as configured, not detected, and its status from the connections", async () => {
    const s = setup({ stored, ports: ["/dev/ttyUSB0"] });
    await loaded();
    const port = screen.getByLabelText(t("setup.port"));
    expect(port).toHaveValue("/tmp/pty-scanner");
    expect(within(port).getAllByRole("option").map((o) => o.textContent)).toEqual([
      t("setup.noScanner"),
      t("setup.portNotDetected", { port: "/tmp/pty-scanner" }),
      "/dev/ttyUSB0",
    ]);
    const status = () => screen.getByRole("status", { name: t("setup.scannerPortStatus", { port: "/tmp/pty-scanner" }) });
    expect(status()).toHaveTextContent(t("setup.scannerWaiting"));
    s.connections([{ port: "/tmp/pty-scanner", baud: 9600, status: "disconnected" }]);
    expect(status()).toHaveTextContent(t("setup.scannerReconnecting"));
    s.connections([{ port: "/tmp/pty-scanner", baud: 9600, status: "connected" }]);
    expect(status()).toHaveTextContent(t("shell.connected"));
    // Another rate is not what is running.
    await s.user.clear(screen.getByLabelText(t("setup.baud")));
    await s.user.type(screen.getByLabelText(t("setup.baud")), "19200");
    expect(status()).toHaveTextContent(t("setup.scannerWaiting"));
  });

  it.each([
    ["a doubled port", ["com3", "COM3"], "9600", t("setup.duplicateScannerPort", { port: "COM3" })],
    ["baud 0", ["/dev/ttyUSB0"], "0", t("setup.invalidNumber")],
    ["baud 4294967296", ["/dev/ttyUSB0"], "4294967296", t("setup.invalidNumber")],
    ["baud 12a", ["/dev/ttyUSB0"], "12a", t("setup.invalidNumber")],
  ])("Connect scanner refuses %s and configures nothing", async (_, ports, baud, text) => {
    const s = setup({ ports });
    await loaded();
    await s.user.selectOptions(screen.getByLabelText(t("setup.port")), ports[0]!);
    await s.user.clear(screen.getByLabelText(t("setup.baud")));
    await s.user.type(screen.getByLabelText(t("setup.baud")), baud);
    if (ports.length > 1) {
      await s.user.click(button(t("setup.addScanner")));
      await s.user.selectOptions(screen.getByLabelText(t("setup.scannerPortNumber", { number: 2 })), ports[1]!);
    }
    await s.user.click(button(t("setup.openScanner")));
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(s.bridge.configureScanners).not.toHaveBeenCalled();
    await s.user.click(button(t("setup.done")));
    expect(s.db.meta.has(HARDWARE_CONFIG_KEY)).toBe(false);
  });

  it("refuses a stored row whose port is only blanks", async () => {
    const s = setup({ stored: { [HARDWARE_CONFIG_KEY]: { scanners: [{ port: "/dev/ttyUSB0", baud: 9600 }] } } });
    await loaded();
    await s.user.click(button(t("setup.addScanner")));
    // A port of blanks can only come from the list; put one there.
    s.view.unmount();
    const again = setup({ ports: ["   "] });
    await loaded();
    await again.user.selectOptions(screen.getByLabelText(t("setup.port")), "   ");
    await again.user.click(button(t("setup.openScanner")));
    expect(screen.getByRole("alert")).toHaveTextContent(t("setup.invalidNumber"));
  });

  it("Connect scanner applies the list without storing it and says so", async () => {
    const s = setup({ ports: ["/dev/ttyACM0", "com2"] });
    await loaded();
    expect(button(t("setup.openScanner"))).toBeDisabled();
    await s.user.selectOptions(screen.getByLabelText(t("setup.port")), "com2");
    await s.user.click(button(t("setup.addScanner")));
    await s.user.selectOptions(screen.getByLabelText(t("setup.scannerPortNumber", { number: 2 })), "/dev/ttyACM0");
    await s.user.click(button(t("setup.openScanner")));
    expect(s.bridge.configureScanners).toHaveBeenCalledWith([
      { port: "COM2", baud: 9600 },
      { port: "/dev/ttyACM0", baud: 9600 },
    ]);
    expect(result()).toHaveTextContent(t("setup.scannerConnected"));
    expect(s.db.meta.size).toBe(0);
  });

  it("removes a further scanner", async () => {
    const s = setup({ stored: { [HARDWARE_CONFIG_KEY]: { scanners: [{ port: "/dev/a", baud: 9600 }, { port: "/dev/b", baud: 9600 }] } } });
    await loaded();
    await s.user.click(button(t("setup.removeScanner", { number: 2 })));
    await s.user.click(button(t("setup.done")));
    expect(s.db.hardware()?.scanners).toEqual([{ port: "/dev/a", baud: 9600 }]);
  });

  it("checks a scan against the shown code; a new code clears the verdict", async () => {
    const s = setup();
    await loaded();
    const code = document.querySelector(".setup-card__code")!.textContent!;
    expect(code).toBe("DRV-34789A");
    expect(screen.getByRole("img", { name: code })).toBeInTheDocument();
    expect(screen.getByText(t("setup.scannerCheckWaiting"))).toBeInTheDocument();
    s.scan(code);
    expect(document.querySelector(".setup-verdict")).toHaveAttribute("data-tone", "ok");
    expect(document.querySelector(".setup-verdict")).toHaveTextContent(t("setup.scannerCheckOk"));
    s.scan(code.toLowerCase());
    expect(document.querySelector(".setup-verdict")).toHaveAttribute("data-tone", "error");
    expect(document.querySelector(".setup-verdict")).toHaveTextContent(t("setup.scannerCheckMismatch", { received: code.toLowerCase() }));
    await s.user.click(button(t("setup.newCode")));
    expect(document.querySelector(".setup-verdict")).toBeNull();
    expect(document.querySelector(".setup-card__code")!.textContent).not.toBe(code);
  });

  it.each([
    ["a huge line", "X".repeat(200_000)],
    ["a line with NUL and lone surrogates", "DRV-\u0000\ud800\udfff\ud800"],
    ["markup", "<img src=x onerror=alert(1)>"],
  ])("shows %s as a mismatch, as text", (_, line) => {
    const s = setup();
    s.scan(line);
    const verdict = document.querySelector(".setup-verdict")!;
    expect(verdict).toHaveAttribute("data-tone", "error");
    expect(verdict.textContent).toContain(line);
    expect(verdict.querySelector("img")).toBeNull();
  });
});

describe("the printer tab", () => {
  async function addTcpPrinter(s: ReturnType<typeof setup>, host: string, port = "9100") {
    await s.user.click(button(t("setup.addPrinter")));
    await s.user.click(screen.getByLabelText(t("setup.transportTcp")));
    await s.user.type(screen.getByLabelText(t("setup.host")), host);
    await s.user.clear(screen.getByLabelText(t("setup.printerTcpPort")));
    await s.user.type(screen.getByLabelText(t("setup.printerTcpPort")), port);
    await s.user.click(button(t("setup.savePrinter")));
  }
  const assignment = (purpose: "box" | "duplicate" | "pallet") => screen.getByLabelText(t(`setup.printPurpose.${purpose}`)) as HTMLSelectElement;
  const verification = () => screen.getByLabelText(t("setup.verifyPrintedLabel")) as HTMLInputElement;

  it("gives the first printer every label, and a second printer none", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    expect(screen.getByText(t("setup.printersEmpty"))).toBeInTheDocument();
    await addTcpPrinter(s, "10.0.0.5");
    for (const p of ["box", "duplicate", "pallet"] as const) expect(assignment(p).selectedOptions[0]!.textContent).toBe(t("setup.defaultPrinterName", { number: 1 }));
    await s.user.selectOptions(assignment("duplicate"), "");
    await addTcpPrinter(s, "10.0.0.6");
    expect(assignment("box").selectedOptions[0]!.textContent).toBe(t("setup.defaultPrinterName", { number: 1 }));
    expect(assignment("duplicate").value).toBe("");
    const rows = document.querySelectorAll(".setup-printer-row");
    expect(rows[1]!.querySelector(".setup-printer-row__purposes")).toHaveTextContent(t("setup.printerUnassigned"));
    expect(rows[0]!.querySelector(".setup-printer-row__connection")).toHaveTextContent(`10.0.0.5:9100 · ZPL · ${t("setup.printerResolutionUnknown")}`);
  });

  it.each([
    ["the same port", "9100", t("setup.duplicatePrinter", { name: "Line A" })],
    ["another port", "9101", null],
  ])("a TCP printer on printer.local at %s beside Printer.Local.", async (_, port, refusal) => {
    const s = setup({ initialTab: "printer", stored: { [HARDWARE_CONFIG_KEY]: { printerRouting: { printers: [tcpProfile("a", "Line A", "Printer.Local.")], assignments: { box: "a" } } } } });
    await loaded();
    await addTcpPrinter(s, "printer.local", port);
    if (refusal) {
      expect(screen.getByRole("alert")).toHaveTextContent(refusal);
      expect(button(t("setup.savePrinter"))).toBeInTheDocument();
    } else {
      expect(document.querySelectorAll(".setup-printer-row")).toHaveLength(2);
    }
  });

  it("saves a serial printer on com4 as COM4 and refuses a second one on COM4 at another baud", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    for (const [port, baud] of [
      ["com4", "9600"],
      ["COM4", "19200"],
    ]) {
      await s.user.click(button(t("setup.addPrinter")));
      await s.user.click(screen.getByLabelText(t("setup.transportSerial")));
      await s.user.type(screen.getByLabelText(t("setup.printerPort")), port!);
      await s.user.clear(screen.getByLabelText(t("setup.printerBaud")));
      await s.user.type(screen.getByLabelText(t("setup.printerBaud")), baud!);
      await s.user.click(button(t("setup.savePrinter")));
    }
    expect(screen.getByRole("alert")).toHaveTextContent(t("setup.duplicatePrinter", { name: t("setup.defaultPrinterName", { number: 1 }) }));
    await s.user.click(button(t("setup.cancel")));
    expect(document.querySelector(".setup-printer-row__connection")).toHaveTextContent("COM4 · 9600");
  });

  it.each([
    ["an empty name", async (u: ReturnType<typeof userEvent.setup>) => u.clear(screen.getByLabelText(t("setup.printerName"))), t("setup.printerNameRequired")],
    ["no host", async () => undefined, t("setup.printerFieldRequired")],
    [
      "a port out of range",
      async (u: ReturnType<typeof userEvent.setup>) => {
        await u.type(screen.getByLabelText(t("setup.host")), "h");
        await u.clear(screen.getByLabelText(t("setup.printerTcpPort")));
        await u.type(screen.getByLabelText(t("setup.printerTcpPort")), "99999");
      },
      t("setup.invalidNumber"),
    ],
  ])("Save printer refuses %s and keeps the editor open", async (_, arrange, text) => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    await s.user.click(button(t("setup.addPrinter")));
    await s.user.click(screen.getByLabelText(t("setup.transportTcp")));
    await arrange(s.user);
    await s.user.click(button(t("setup.savePrinter")));
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(screen.getByLabelText(t("setup.printerName"))).toBeInTheDocument();
  });

  it("a new printer left without a connection is not saved", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    await s.user.click(button(t("setup.addPrinter")));
    expect(screen.getByLabelText(t("setup.printerResolution"))).toBeDisabled();
    expect(button(t("setup.testPrint"))).toBeDisabled();
    await s.user.click(button(t("setup.savePrinter")));
    expect(screen.getByRole("alert")).toHaveTextContent(t("setup.printerFieldRequired"));
  });

  it("removing the box printer unchecks and disables the verification", async () => {
    const s = setup({
      initialTab: "printer",
      stored: { [HARDWARE_CONFIG_KEY]: { verifyPrintedLabel: true, printerRouting: { printers: [tcpProfile("a", "Line A", "10.0.0.5")], assignments: { box: "a", duplicate: "a" } } } },
    });
    await loaded();
    expect(verification()).toBeChecked();
    expect(verification()).toBeEnabled();
    await s.user.click(button(t("setup.editNamedPrinter", { name: "Line A" })));
    expect(screen.queryByLabelText(t("setup.verifyPrintedLabel"))).toBeNull();
    await s.user.click(button(t("setup.removePrinter")));
    const dialog = screen.getByRole("dialog", { name: t("setup.removePrinterTitle") });
    expect(dialog).toHaveTextContent(t("setup.removePrinterDetail", { name: "Line A" }));
    await s.user.click(within(dialog).getByRole("button", { name: t("setup.removePrinter") }));
    expect(verification()).not.toBeChecked();
    expect(verification()).toBeDisabled();
    await s.user.click(button(t("setup.done")));
    expect(s.db.hardware()).toMatchObject({ printer: null, verifyPrintedLabel: false, printerRouting: { printers: [], assignments: { box: null, duplicate: null, pallet: null } } });
  });

  it("Done without a box printer stores no printer and no verification, whatever the flag was", async () => {
    const s = setup({
      initialTab: "printer",
      stored: { [HARDWARE_CONFIG_KEY]: { verifyPrintedLabel: true, printerRouting: { printers: [tcpProfile("a", "Line A", "10.0.0.5")], assignments: { box: "a", pallet: "a" } } } },
    });
    await loaded();
    await s.user.selectOptions(assignment("box"), "");
    await s.user.click(button(t("setup.done")));
    const saved = s.db.hardware()!;
    expect(saved.printer).toBeNull();
    expect(saved.verifyPrintedLabel).toBe(false);
    expect(saved.printerRouting!.assignments).toEqual({ box: null, duplicate: null, pallet: "a" });
    expect(s.onHardwareChange).toHaveBeenCalledWith(saved);
    expect(s.onDone).toHaveBeenCalledTimes(1);
  });

  it("Done while editing a valid printer saves that printer with the box members", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    await s.user.click(button(t("setup.addPrinter")));
    await s.user.click(screen.getByLabelText(t("setup.transportTcp")));
    await s.user.type(screen.getByLabelText(t("setup.host")), "10.1.1.1");
    await s.user.selectOptions(screen.getByLabelText(t("setup.printerResolution")), "300");
    await s.user.click(screen.getByLabelText(t("setup.languageTspl")));
    await s.user.click(button(t("setup.done")));
    const saved = s.db.hardware()!;
    expect(saved).toMatchObject({ printer: { kind: "tcp", host: "10.1.1.1", port: 9100 }, printerLanguage: "tspl", printerDpi: 300, scanner: null, scanners: [] });
    expect(saved.printerRouting!.printers).toHaveLength(1);
    expect(s.onDone).toHaveBeenCalled();
  });

  it("a storage failure keeps the screen open with the message", async () => {
    const s = setup();
    await loaded();
    s.db.failWrites = true;
    await s.user.click(button(t("setup.done")));
    expect(screen.getByRole("alert")).toHaveTextContent("database is locked");
    expect(s.onDone).not.toHaveBeenCalled();
    expect(button(t("setup.done"))).toBeEnabled();
  });

  it("offers the Windows printers by name and device, and keeps a saved one that is gone", async () => {
    const s = setup({
      initialTab: "printer",
      printers: [{ name: "zebra", port: "socket://127.0.0.1:9101" }],
      stored: { [HARDWARE_CONFIG_KEY]: { printerRouting: { printers: [{ id: "u", name: "Old", target: { kind: "usb", printer: "gone" }, language: "zpl", dpi: null }], assignments: {} } } },
    });
    await loaded();
    await s.user.click(button(t("setup.editNamedPrinter", { name: "Old" })));
    const list = screen.getByLabelText(t("setup.usbPrinterList")) as HTMLSelectElement;
    expect(list.value).toBe("gone");
    expect(Array.from(list.options).map((o) => [o.textContent, o.disabled])).toEqual([
      [t("setup.usbNotFound"), true],
      [t("setup.usbMissingSaved", { name: "gone" }), false],
      ["zebra · socket://127.0.0.1:9101", false],
    ]);
    vi.mocked(s.bridge.listUsbPrinters).mockResolvedValueOnce([]);
    await s.user.click(button(t("setup.usbRefresh")));
    await waitFor(() => expect(list.options).toHaveLength(2));
    expect(list.value).toBe("gone");
  });

  it("Test print sends the rendered test label through the queue, then checks the scanned label", async () => {
    const queued: PrintTarget[] = [];
    const s = setup({ initialTab: "printer", services: { queueJob: async (target, job) => (queued.push(target), job()) } });
    await loaded();
    const scannerCode = "DRV-34789A";
    await s.user.click(button(t("setup.addPrinter")));
    await s.user.click(screen.getByLabelText(t("setup.transportTcp")));
    await s.user.type(screen.getByLabelText(t("setup.host")), "127.0.0.1");
    await s.user.click(button(t("setup.testPrint")));
    await waitFor(() => expect(s.printed).toHaveLength(1));
    const printedCode = document.querySelector(".setup-label-preview .setup-card__code")!.textContent!;
    expect(printedCode).toMatch(/^DRV-/);
    expect(printedCode).not.toBe(scannerCode);
    expect(queued).toEqual([{ kind: "tcp", host: "127.0.0.1", port: 9100 }]);
    expect(s.printed[0]!.bytes).toContain("^XA");
    expect(s.printed[0]!.bytes).toContain(printedCode);
    expect(result()).toHaveTextContent(t("setup.testPrintSentTo", { name: t("setup.defaultPrinterName", { number: 1 }) }));
    expect(screen.getByText(t("setup.printerCheckAwait"))).toBeInTheDocument();
    s.scan(printedCode);
    expect(document.querySelector(".setup-label-preview .setup-verdict")).toHaveTextContent(t("setup.printerCheckOk"));
    s.scan(scannerCode);
    expect(document.querySelector(".setup-label-preview .setup-verdict")).toHaveTextContent(t("setup.printerCheckMismatch", { received: scannerCode }));
    // The scanner tab's check saw none of it.
    await s.user.click(tab(t("setup.scanner")));
    expect(screen.getByText(t("setup.scannerCheckWaiting"))).toBeInTheDocument();
  });

  it("a failed print shows the native message", async () => {
    const s = setup({ initialTab: "printer" });
    await loaded();
    vi.mocked(s.bridge.print).mockRejectedValueOnce("connect to 127.0.0.1:9 failed");
    await s.user.click(button(t("setup.addPrinter")));
    await s.user.click(screen.getByLabelText(t("setup.transportTcp")));
    await s.user.type(screen.getByLabelText(t("setup.host")), "127.0.0.1");
    await s.user.click(button(t("setup.testPrint")));
    expect(await screen.findByRole("alert")).toHaveTextContent("connect to 127.0.0.1:9 failed");
    expect(document.querySelector(".setup-label-preview")).toBeNull();
  });
});

describe("the sound tab", () => {
  function soundSetup(sound: SoundSettings) {
    return setup({ initialTab: "sound", sound });
  }

  it("moves the volume by steps with the keys, stops at 1 and stores every change", async () => {
    const s = soundSetup({ muted: false, volume: 0.7 });
    await loaded();
    const range = screen.getByRole("slider", { name: t("setup.volume") });
    range.focus();
    await s.user.keyboard("{ArrowRight}");
    expect(range).toHaveValue("0.8");
    await s.user.keyboard("{ArrowUp}{ArrowRight}{ArrowRight}");
    expect(range).toHaveValue("1");
    expect(s.onSoundChange.mock.calls.map(([v]) => v.volume)).toEqual([0.8, 0.9, 1]);
    expect(JSON.parse(s.db.meta.get(SOUND_SETTINGS_KEY)!)).toEqual({ muted: false, volume: 1 });
    await s.user.keyboard("{Home}");
    expect(range).toHaveValue("0");
    expect(button(t("setup.testSound"))).toBeDisabled();
    expect(result()).toHaveTextContent(t("setup.soundTestUnavailable"));
  });

  it("plays the test tone and says so; muting hides that and says why no test plays", async () => {
    playTone.mockClear();
    const s = soundSetup({ muted: false, volume: 0.5 });
    await loaded();
    await s.user.click(button(t("setup.testSound")));
    expect(playTone).toHaveBeenCalledWith({ muted: false, volume: 0.5 });
    expect(result()).toHaveTextContent(t("setup.soundTestRequested"));
    await s.user.click(screen.getByLabelText(t("setup.mute")));
    expect(result()).toHaveTextContent(t("setup.soundTestUnavailable"));
    expect(button(t("setup.testSound"))).toBeDisabled();
    expect(s.onSoundChange).toHaveBeenLastCalledWith({ muted: true, volume: 0.5 });
  });
});

describe("the credential reset", () => {
  it.each([
    ["without a message", () => Promise.reject(new Error("")), t("setup.resetCredentialFailed")],
    ["with its own message", () => Promise.reject(new Error("Credential unavailable")), "Credential unavailable"],
  ])("a reset failing %s shows the text and stays", async (_, resetCredential, text) => {
    const s = setup({ resetCredential: vi.fn(resetCredential) });
    await loaded();
    expect(result()).toHaveTextContent(t("setup.repairHint"));
    await s.user.click(button(t("setup.repairAction")));
    const dialog = screen.getByRole("dialog", { name: t("setup.resetCredentialConfirmTitle") });
    expect(dialog).toHaveTextContent(t("setup.resetCredentialConfirmDetail"));
    await s.user.click(within(dialog).getByRole("button", { name: t("setup.resetCredentialConfirmAction") }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(s.onDone).not.toHaveBeenCalled();
  });

  it("Cancel in the confirmation resets nothing; a blocked reset shows its reason and no action", async () => {
    const resetCredential = vi.fn(async () => undefined);
    const s = setup({ resetCredential });
    await loaded();
    await s.user.click(button(t("setup.repairAction")));
    await s.user.click(within(screen.getByRole("dialog")).getByRole("button", { name: t("setup.cancel") }));
    expect(resetCredential).not.toHaveBeenCalled();
    s.view.unmount();
    setup({ repairBlockedText: t("setup.legacyRepairBlocked") });
    await loaded();
    expect(result()).toHaveTextContent(t("setup.legacyRepairBlocked"));
    expect(screen.queryByRole("button", { name: t("setup.repairAction") })).toBeNull();
  });
});
