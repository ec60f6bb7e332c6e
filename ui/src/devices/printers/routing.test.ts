// @vitest-environment node
import { describe, expect, it } from "vitest";
import { defaultHardwareConfig, hardwareConfigFromStored, type HardwareConfig } from "../hardware/hardwareConfig";
import { normalizePrinterRouting, printerIdentityKey, type PrinterProfile, type PrintTarget } from "../hardware/printTarget";
import { createPrinterQueue } from "./printQueue";
import { assignedPrinter, printerForPurpose, printingProfile, resolvePrinterRouting } from "./routing";

const tcp = (host: string, port = 9100): PrintTarget => ({ kind: "tcp", host, port });
const profile = (id: string, target: unknown, extra: Record<string, unknown> = {}) => ({ id, name: `Printer ${id}`, target, language: "zpl", dpi: 203, ...extra });
const empty = { printers: [], assignments: { box: null, duplicate: null, pallet: null } };

// Settings as the station reads them back from `hardware_config`.
const stored = (value: Record<string, unknown>): HardwareConfig => hardwareConfigFromStored(value);

describe("printer identity", () => {
  it.each<[PrintTarget, string]>([
    [tcp(" Printer-1. "), '["tcp","printer-1",9100]'],
    [tcp("printer-1", 9101), '["tcp","printer-1",9101]'],
    [{ kind: "serial", port: " com3 ", baud: 9600 }, '["serial","COM3"]'],
    [{ kind: "serial", port: "/dev/ttyUSB0", baud: 115200 }, '["serial","/dev/ttyUSB0"]'],
    [{ kind: "usb", printer: " Zebra ZD420 " }, '["usb","zebra zd420"]'],
  ])("of %j is %s", (target, key) => {
    expect(printerIdentityKey(target)).toBe(key);
  });
});

describe("reading a stored routing", () => {
  it("merges a printer listed twice into the first, and its assignment follows", () => {
    const routing = normalizePrinterRouting({
      printers: [profile("a", tcp("Printer-1.")), profile("b", tcp("printer-1"))],
      assignments: { box: "b", duplicate: "a", pallet: "b" },
    });
    expect(routing.printers.map((p) => p.id)).toEqual(["a"]);
    expect(routing.assignments).toEqual({ box: "a", duplicate: "a", pallet: "a" });
  });

  it("takes serial com3 at 9600 and COM3 at 19200 as one printer that keeps the first baud", () => {
    const routing = normalizePrinterRouting({
      printers: [profile("a", { kind: "serial", port: "com3", baud: 9600 }), profile("b", { kind: "serial", port: "COM3", baud: 19200 })],
      assignments: { box: "b" },
    });
    expect(routing.printers).toEqual([{ ...profile("a", { kind: "serial", port: "COM3", baud: 9600 }) }]);
    expect(routing.assignments.box).toBe("a");
  });

  it.each([
    ["no dpi key", { id: "x", name: "No dpi", target: tcp("h"), language: "zpl" }, false],
    ["dpi null", profile("x", tcp("h"), { dpi: null }), true],
    ["dpi 600", profile("x", tcp("h"), { dpi: 600 }), false],
    ["TCP port 0", profile("x", tcp("h", 0)), false],
    ["TCP port 65536", profile("x", tcp("h", 65536)), false],
    ["an id of blanks", profile(" ", tcp("h")), false],
    ["a name with a NUL", profile("x", tcp("h"), { name: "a\u0000b" }), false],
    ["language ZPL in capitals", profile("x", tcp("h"), { language: "ZPL" }), false],
    ["an unknown kind", profile("x", { kind: "lpt", port: "LPT1" }), false],
    ["a list in place of a profile", [profile("x", tcp("h"))], false],
  ])("keeps a profile with %s: %s, and its assignment only with it", (_name, item, kept) => {
    const routing = normalizePrinterRouting({ printers: [item], assignments: { box: "x", duplicate: 42, pallet: "missing" } });
    expect(routing.printers).toHaveLength(kept ? 1 : 0);
    expect(routing.assignments).toEqual({ box: kept ? "x" : null, duplicate: null, pallet: null });
  });

  it.each([null, "routing", [], { printers: {} }, { printers: [null, 1, "x"] }])("gives the empty routing for %j", (value) => {
    expect(normalizePrinterRouting(value)).toEqual(empty);
  });
});

describe("the routing in effect", () => {
  it("derives one legacy profile for every purpose from the older printer settings", () => {
    const config = stored({ printer: { kind: "serial", port: "com1" }, printerLanguage: "tspl", printerDpi: 300 });
    const legacy: PrinterProfile = {
      id: 'legacy:["serial","COM1"]',
      name: "COM1",
      target: { kind: "serial", port: "COM1", baud: 9600 },
      language: "tspl",
      dpi: 300,
    };
    expect(resolvePrinterRouting(config)).toEqual({ printers: [legacy], assignments: { box: legacy.id, duplicate: legacy.id, pallet: legacy.id } });
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ["a TCP printer named by its host", { printer: { kind: "tcp", host: " Label-7 ", port: 9100 } }, 'legacy:["tcp","label-7",9100]', "Label-7"],
    ["a USB printer named by its queue", { printer: { kind: "usb", printer: " Zebra " } }, 'legacy:["usb","zebra"]', "Zebra"],
  ])("names %s", (_name, value, id, name) => {
    const [only] = resolvePrinterRouting(stored(value)).printers;
    expect(only).toMatchObject({ id, name, language: "zpl", dpi: null });
  });

  it.each([
    ["a routing stored as null, beside an older printer", { printerRouting: null, printer: { kind: "tcp", host: "h", port: 9100 } }],
    ["no printer at all", {}],
    ["an older printer that cannot be used", { printer: { kind: "tcp", host: "h", port: 70000 } }],
  ])("is empty for %s", (_name, value) => {
    expect(resolvePrinterRouting(stored(value))).toEqual(empty);
  });

  it("is read from the settings given, not remembered", () => {
    const config: HardwareConfig = { ...defaultHardwareConfig(), printer: tcp("a") };
    expect(assignedPrinter(config, "box")?.name).toBe("a");
    config.printer = tcp("b");
    expect(assignedPrinter(config, "box")?.name).toBe("b");
  });
});

describe("printers by purpose", () => {
  const config = stored({
    printerRouting: {
      printers: [profile("box-1", tcp("10.0.0.1")), profile("dup-1", tcp("10.0.0.2"), { language: "tspl", dpi: 300 })],
      assignments: { box: "box-1", duplicate: "dup-1", pallet: null },
    },
  });
  const print = async () => undefined;

  it("answers the assigned profile per purpose and null for a purpose without one", () => {
    expect(assignedPrinter(config, "box")?.id).toBe("box-1");
    expect(assignedPrinter(config, "duplicate")?.id).toBe("dup-1");
    expect(assignedPrinter(config, "pallet")).toBeNull();
    expect(printerForPurpose(config, "pallet", print)).toBeNull();
  });

  it("hands out the profile's fields with the profile itself and the print function", () => {
    const printer = printerForPurpose(config, "duplicate", print)!;
    const dup = config.printerRouting!.printers[1]!;
    expect(printer).toEqual({ ...dup, profile: dup, print });
    expect(printer.print).toBe(print);
  });
});

describe("the profile of a printing context", () => {
  const saved = profile("p", tcp("h")) as PrinterProfile;
  it.each<[string, Parameters<typeof printingProfile>[0], PrinterProfile | null]>([
    ["its own profile", { profile: saved, target: tcp("other") }, saved],
    ["its profile null, even beside a target", { profile: null, target: tcp("other") }, null],
    ["no target", { language: "zpl" }, null],
    [
      "an older context without dpi",
      { target: tcp("Old-Host"), language: "tspl" },
      { id: 'legacy:["tcp","old-host",9100]', name: "Old-Host", target: tcp("Old-Host"), language: "tspl", dpi: null },
    ],
    ["an older context whose target is unusable", { target: { kind: "tcp", host: "", port: 1 }, language: "zpl", dpi: 203 }, null],
  ])("with %s", (_name, context, expected) => {
    expect(printingProfile(context)).toEqual(expected);
  });
});

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("the print queue", () => {
  it("runs two jobs of one printer one after the other even when the first fails, and another printer's job at once", async () => {
    const queue = createPrinterQueue();
    const events: string[] = [];
    const first = deferred();
    const a1 = queue.queue(tcp("Printer-1."), async () => {
      events.push("a1 start");
      await first.promise;
    });
    const a2 = queue.queue(tcp("printer-1"), async () => {
      events.push("a2 start");
      return "a2 done";
    });
    const b1 = queue.queue(tcp("printer-2"), async () => {
      events.push("b1 start");
      return "b1 done";
    });
    expect(await b1).toBe("b1 done");
    expect(events).toEqual(["a1 start", "b1 start"]);
    expect(queue.pendingPrinters()).toEqual(['["tcp","printer-1",9100]']);

    first.reject(new Error("printer offline"));
    await expect(a1).rejects.toThrow("printer offline");
    expect(await a2).toBe("a2 done");
    expect(events).toEqual(["a1 start", "b1 start", "a2 start"]);
    expect(queue.pendingPrinters()).toEqual([]);
  });

  it("takes a serial port at another baud as the same printer", async () => {
    const queue = createPrinterQueue();
    const gate = deferred();
    const order: string[] = [];
    const one = queue.queue({ kind: "serial", port: "com3", baud: 9600 }, async () => {
      await gate.promise;
      order.push("9600");
    });
    const two = queue.queue({ kind: "serial", port: "COM3", baud: 19200 }, async () => {
      order.push("19200");
    });
    gate.resolve();
    await Promise.all([one, two]);
    expect(order).toEqual(["9600", "19200"]);
  });

  it("passes a job that throws at once to its caller and still runs the next", async () => {
    const queue = createPrinterQueue();
    const failing = queue.queue(tcp("h"), () => {
      throw new Error("bad label");
    });
    const next = queue.queue(tcp("h"), async () => "printed");
    await expect(failing).rejects.toThrow("bad label");
    expect(await next).toBe("printed");
  });

  it("keeps the order of many jobs queued for one printer", async () => {
    const queue = createPrinterQueue();
    const done: number[] = [];
    const gates = Array.from({ length: 20 }, () => deferred());
    const jobs = gates.map((gate, i) =>
      queue.queue(tcp("h"), async () => {
        await gate.promise;
        done.push(i);
      }),
    );
    // Opened in reverse: still each waits for the one before.
    for (const gate of [...gates].reverse()) gate.resolve();
    await Promise.all(jobs);
    expect(done).toEqual(Array.from({ length: 20 }, (_, i) => i));
  });
});
