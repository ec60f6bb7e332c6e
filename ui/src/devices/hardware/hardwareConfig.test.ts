// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  configuredScanners,
  defaultHardwareConfig,
  normalizeSerialPort,
  readHardwareConfig,
  writeHardwareConfig,
  type HardwareConfig,
  type HardwareConfigDb,
} from "./hardwareConfig";

// `station_meta` as the two statements of this module use it.
function metaDb(initial?: string, failing = false): HardwareConfigDb & { stored(): string | undefined; calls: unknown[][] } {
  const rows = new Map<string, string>();
  if (initial !== undefined) rows.set("hardware_config", initial);
  const calls: unknown[][] = [];
  return {
    calls,
    stored: () => rows.get("hardware_config"),
    async all<Row>(sql: string, values: readonly unknown[] = []) {
      if (failing) throw new Error("no such table: station_meta");
      expect(sql).toBe("SELECT value FROM station_meta WHERE key = ?");
      const value = rows.get(String(values[0]));
      return (value === undefined ? [] : [{ value }]) as Row[];
    },
    async run(sql: string, values: readonly unknown[] = []) {
      calls.push([sql, ...values]);
      rows.set(String(values[0]), String(values[1]));
    },
  };
}

const defaults = defaultHardwareConfig();

describe("reading the hardware settings", () => {
  const cases: Array<[string, string | undefined, Partial<HardwareConfig> | "defaults"]> = [
    ["no row", undefined, "defaults"],
    ["an empty value", "", "defaults"],
    ["a value that is not JSON", "{scanner:", "defaults"],
    ["JSON that is not an object", "[1,2]", "defaults"],
    [
      "a blank-padded lower-case COM port, then the same port at another baud: the first wins, with the default baud",
      JSON.stringify({ scanners: [{ port: " com7 " }, { port: "COM7", baud: 115200 }] }),
      { scanner: { port: "COM7", baud: 9600 }, scanners: [{ port: "COM7", baud: 9600 }] },
    ],
    [
      "bauds that are zero, fractional or beyond 32 bits, and a port holding a NUL, are dropped",
      JSON.stringify({
        scanners: [
          { port: "COM1", baud: 0 },
          { port: "COM2", baud: 9600.5 },
          { port: "COM3", baud: 4294967296 },
          { port: "COM4\u0000", baud: 9600 },
          { port: "   " },
          { port: "/dev/ttyACM0", baud: 4294967295 },
        ],
      }),
      { scanner: { port: "/dev/ttyACM0", baud: 4294967295 }, scanners: [{ port: "/dev/ttyACM0", baud: 4294967295 }] },
    ],
    ["a list with nothing valid leaves no scanner", JSON.stringify({ scanners: [{ port: "" }], scanner: { port: "COM1" } }), { scanner: null, scanners: [] }],
    ["the single older scanner member when there is no list", JSON.stringify({ scanner: { port: "com2", baud: 19200 } }), { scanner: { port: "COM2", baud: 19200 } }],
    ["a tcp printer without a port gets 9100", JSON.stringify({ printer: { kind: "tcp", host: "10.0.0.5" } }), { printer: { kind: "tcp", host: "10.0.0.5", port: 9100 } }],
    ["a serial printer without a baud gets 9600", JSON.stringify({ printer: { kind: "serial", port: "COM5" } }), { printer: { kind: "serial", port: "COM5", baud: 9600 } }],
    ["a usb printer name is kept untrimmed", JSON.stringify({ printer: { kind: "usb", printer: " Zebra " } }), { printer: { kind: "usb", printer: " Zebra " } }],
    ["a usb printer whose name is only blanks", JSON.stringify({ printer: { kind: "usb", printer: "   " } }), { printer: null }],
    ["a printer of an unknown kind", JSON.stringify({ printer: { kind: "lpt", port: "LPT1" } }), { printer: null }],
    [
      "language, dpi and verification only when stored exactly",
      JSON.stringify({ printerLanguage: "TSPL", printerDpi: "300", verifyPrintedLabel: "true" }),
      { printerLanguage: "zpl", printerDpi: null, verifyPrintedLabel: false },
    ],
    [
      "language, dpi and verification as stored",
      JSON.stringify({ printerLanguage: "tspl", printerDpi: 300, verifyPrintedLabel: true }),
      { printerLanguage: "tspl", printerDpi: 300, verifyPrintedLabel: true },
    ],
    [
      "a stored routing null reads as the empty routing",
      JSON.stringify({ printerRouting: null }),
      { printerRouting: { printers: [], assignments: { box: null, duplicate: null, pallet: null } } },
    ],
  ];

  it.each(cases)("%s", async (_name, stored, expected) => {
    const config = await readHardwareConfig(metaDb(stored));
    expect(config).toEqual(expected === "defaults" ? defaults : { ...defaults, ...expected });
  });

  it("answers the defaults when the read itself fails, as a fresh copy each time", async () => {
    const first = await readHardwareConfig(metaDb(undefined, true));
    expect(first).toEqual(defaults);
    first.verifyPrintedLabel = true;
    expect(defaultHardwareConfig().verifyPrintedLabel).toBe(false);
  });

  it("keeps a stored routing's valid profiles and maps an assignment of a merged duplicate to the kept one", async () => {
    const tcp = (host: string) => ({ kind: "tcp", host, port: 9100 });
    const stored = {
      printerRouting: {
        printers: [
          { id: "p1", name: " Box ", target: tcp("Printer-1."), language: "zpl", dpi: 203 },
          { id: "p2", name: "Same", target: tcp("printer-1"), language: "zpl", dpi: null },
          { id: "p3", name: "No dpi", target: tcp("other"), language: "zpl" },
        ],
        assignments: { box: "p1", duplicate: "p2", pallet: "p3" },
      },
    };
    const config = await readHardwareConfig(metaDb(JSON.stringify(stored)));
    expect(config.printerRouting).toEqual({
      printers: [{ id: "p1", name: "Box", target: tcp("Printer-1."), language: "zpl", dpi: 203 }],
      assignments: { box: "p1", duplicate: "p1", pallet: null },
    });
  });
});

describe("writing the hardware settings", () => {
  it("stores scanner as the first of the list, as an upsert that a later read gives back", async () => {
    const db = metaDb(JSON.stringify({ verifyPrintedLabel: true }));
    const config: HardwareConfig = {
      ...defaultHardwareConfig(),
      scanner: null,
      scanners: [
        { port: "COM3", baud: 9600 },
        { port: "COM4", baud: 115200 },
      ],
    };
    await writeHardwareConfig(db, config);
    expect(db.calls).toEqual([
      [
        "INSERT INTO station_meta (key, value) VALUES (?,?)\n     ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        "hardware_config",
        db.stored(),
      ],
    ]);
    expect(JSON.parse(db.stored()!).scanner).toEqual({ port: "COM3", baud: 9600 });
    expect(await readHardwareConfig(db)).toEqual({ ...config, scanner: { port: "COM3", baud: 9600 } });
  });

  it("stores scanner null when no scanner is configured", async () => {
    const db = metaDb();
    await writeHardwareConfig(db, { ...defaultHardwareConfig(), scanner: { port: "COM1", baud: 9600 }, scanners: [] });
    expect(JSON.parse(db.stored()!).scanner).toBeNull();
  });

  it("passes a database failure on", async () => {
    const db = metaDb();
    db.run = async () => {
      throw "database is locked";
    };
    await expect(writeHardwareConfig(db, defaultHardwareConfig())).rejects.toBe("database is locked");
  });
});

describe("configured scanners and port names", () => {
  it.each([
    [{ scanner: null }, []],
    [{ scanner: { port: "COM1", baud: 9600 } }, [{ port: "COM1", baud: 9600 }]],
    [{ scanner: { port: "COM1", baud: 9600 }, scanners: [] }, []],
  ])("%j gives %j", (members, expected) => {
    expect(configuredScanners({ ...defaultHardwareConfig(), ...members })).toEqual(expected);
  });

  it.each([
    [" com3 ", "COM3"],
    ["Com12", "COM12"],
    ["COM", "COM"],
    ["com3a", "com3a"],
    ["/dev/ttyUSB0", "/dev/ttyUSB0"],
  ])("normalizeSerialPort(%j) is %j", (input, output) => {
    expect(normalizeSerialPort(input)).toBe(output);
  });
});
