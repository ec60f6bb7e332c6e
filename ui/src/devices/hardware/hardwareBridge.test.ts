// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import type { EventHandler } from "../../bridge";
import { encodePrintPayload } from "./base64";
import {
  createHardwareBridge,
  subscribeScannerStatus,
  summarizeScanners,
  type BridgeTransport,
  type ScannerConnection,
  type ScannerStatusSnapshot,
} from "./hardwareBridge";
import { patience } from "../../../test/patience";

const scanner = (port: string, status: ScannerConnection["status"]): ScannerConnection => ({ port, baud: 9600, status });
const snapshot = (revision: number, ...scanners: ScannerConnection[]): ScannerStatusSnapshot => ({ revision, scanners });

// A native side the test drives: events are emitted by hand, command
// answers are set per command.
function fakeNative(answers: Record<string, () => Promise<unknown>> = {}) {
  const handlers = new Map<string, Set<EventHandler>>();
  const invoked: [string, Record<string, unknown> | undefined][] = [];
  const transport: BridgeTransport = {
    async invoke<T>(command: string, args?: Record<string, unknown>) {
      invoked.push([command, args]);
      const answer = answers[command];
      return (answer ? await answer() : null) as T;
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      const set = handlers.get(event) ?? new Set();
      set.add(handler as EventHandler);
      handlers.set(event, set);
      return () => {
        set.delete(handler as EventHandler);
      };
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.get(event) ?? []) h({ event, id: 1, payload });
  };
  const listening = (event: string) => handlers.get(event)?.size ?? 0;
  return { transport, invoked, emit, listening };
}

describe("scanner status by revision", () => {
  it("applies 3 and 5 and drops 4 and a repeat of 5", async () => {
    const native = fakeNative({ get_scanner_connections: async () => snapshot(2, scanner("COM1", "disconnected")) });
    const seen: ScannerConnection[][] = [];
    await subscribeScannerStatus((s) => seen.push(s), native.transport);
    for (const revision of [3, 5, 4, 5]) native.emit("station://scanner-status", snapshot(revision, scanner(`R${revision}`, "connected")));
    expect(seen.map((s) => s[0]!.port)).toEqual(["COM1", "R3", "R5"]);
  });

  it("applies a first snapshot of revision 0", async () => {
    const native = fakeNative({ get_scanner_connections: async () => snapshot(0) });
    const seen: ScannerConnection[][] = [];
    await subscribeScannerStatus((s) => seen.push(s), native.transport);
    expect(seen).toEqual([[]]);
  });

  it("listens before asking, and ignores an answer older than an event that overtook it", async () => {
    let answer!: (s: ScannerStatusSnapshot) => void;
    const native = fakeNative({ get_scanner_connections: () => new Promise((r) => (answer = r)) });
    const seen: ScannerConnection[][] = [];
    const subscribed = subscribeScannerStatus((s) => seen.push(s), native.transport);
    await vi.waitFor(() => expect(native.invoked.map(([c]) => c)).toEqual(["get_scanner_connections"]), patience);
    expect(native.listening("station://scanner-status")).toBe(1);
    native.emit("station://scanner-status", snapshot(7, scanner("COM1", "connected")));
    answer(snapshot(6, scanner("COM1", "disconnected")));
    await subscribed;
    expect(seen).toEqual([[scanner("COM1", "connected")]]);
  });

  it("undoes the event subscription and rejects when the current state cannot be read", async () => {
    const native = fakeNative({ get_scanner_connections: () => Promise.reject("scanner registry unavailable") });
    const listener = vi.fn();
    await expect(subscribeScannerStatus(listener, native.transport)).rejects.toBe("scanner registry unavailable");
    expect(native.listening("station://scanner-status")).toBe(0);
    expect(listener).not.toHaveBeenCalled();
  });

  it("delivers nothing after unsubscribe, and two subscriptions filter independently", async () => {
    const native = fakeNative({ get_scanner_connections: async () => snapshot(1) });
    const bridge = createHardwareBridge(native.transport);
    const summaries: string[] = [];
    const lists: number[] = [];
    const stopSummary = await bridge.onScannerStatus((s) => summaries.push(s));
    native.emit("station://scanner-status", snapshot(2, scanner("COM1", "connected"), scanner("COM2", "disconnected")));
    await bridge.onScannerConnections((s) => lists.push(s.length));
    stopSummary();
    native.emit("station://scanner-status", snapshot(3, scanner("COM1", "connected")));
    expect(summaries).toEqual(["disconnected", "partial"]);
    expect(lists).toEqual([0, 1]);
  });
});

describe("the scanner summary", () => {
  it.each([
    [[], "disconnected"],
    [[scanner("A", "disconnected")], "disconnected"],
    [[scanner("A", "connected"), scanner("B", "disconnected")], "partial"],
    [[scanner("A", "connected"), scanner("B", "connected")], "connected"],
  ] as const)("%j is %s", (list, summary) => {
    expect(summarizeScanners(list)).toBe(summary);
  });
});

describe("the device commands", () => {
  it("sends label bytes unchanged as standard base64", async () => {
    const native = fakeNative();
    const target = { kind: "tcp" as const, host: "10.0.0.9", port: 9100 };
    await createHardwareBridge(native.transport).print(target, [0x00, 0xff, 0x41]);
    expect(native.invoked).toEqual([["print_bytes", { target, payloadBase64: "AP9B" }]]);
  });

  it("encodes a label far beyond one call's argument limit, byte for byte", () => {
    const bytes = new Uint8Array(3_000_001);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) & 0xff;
    expect(encodePrintPayload(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    expect(encodePrintPayload([])).toBe("");
  });

  it("passes native error texts on as the rejection", async () => {
    const native = fakeNative({
      print_bytes: () => Promise.reject("connect failed: Connection refused (os error 111)"),
      configure_scanners: () => Promise.reject("scanner port must not be empty"),
    });
    const bridge = createHardwareBridge(native.transport);
    await expect(bridge.print({ kind: "usb", printer: "Zebra" }, [1])).rejects.toBe("connect failed: Connection refused (os error 111)");
    await expect(bridge.configureScanners([{ port: "", baud: 9600 }])).rejects.toBe("scanner port must not be empty");
  });

  it("maps each member to its command", async () => {
    const native = fakeNative({ list_serial_ports: async () => ["COM1"], list_usb_printers: async () => [{ name: "Zebra", port: "USB001" }] });
    const bridge = createHardwareBridge(native.transport);
    expect(await bridge.listScannerPorts()).toEqual(["COM1"]);
    expect(await bridge.listUsbPrinters()).toEqual([{ name: "Zebra", port: "USB001" }]);
    await bridge.configureScanners([{ port: "COM1", baud: 9600, status: "connected" } as never]);
    await bridge.closeScanner();
    expect(native.invoked.slice(2)).toEqual([
      ["configure_scanners", { scanners: [{ port: "COM1", baud: 9600 }] }],
      ["close_scanner", undefined],
    ]);
    const lines: string[] = [];
    const stop = await bridge.onScan((line) => lines.push(line));
    native.emit("station://scan", "ABC");
    stop();
    native.emit("station://scan", "DEF");
    expect(lines).toEqual(["ABC"]);
  });
});
