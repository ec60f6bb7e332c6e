// @vitest-environment node
// Routing, pinned destinations and the print queue with their real parts:
// the hardware settings and destinations in the real database, labels sent
// by the native `print_bytes` of the development host to two loopback TCP
// listeners standing in for two label printers.
import { createServer, type AddressInfo, type Server } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { readHardwareConfig, writeHardwareConfig } from "../hardware/hardwareConfig";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createHardwareBridge } from "../hardware/hardwareBridge";
import type { PrinterProfile, PrintTarget } from "../hardware/printTarget";
import {
  containerDestination,
  INVALID_PRINTER,
  INVALID_SAVED_PRINTER,
  pinAssignedPrinter,
  pinPrinterDestination,
  PRINT_DESTINATION_CHANGED,
  readPrinterDestination,
  replacePrinterDestination,
  type PrinterDestination,
} from "./destinations";
import { createPrinterQueue } from "./printQueue";
import { printerForPurpose } from "./routing";

connectedDevhost();
let db: StationDb;

// A label printer on a TCP port: every connection is one job, kept whole,
// in the order the connections were accepted.
interface ListeningPrinter {
  target: PrintTarget;
  labels: string[];
  received(count: number): Promise<void>;
  close(): Promise<void>;
}

async function listeningPrinter(): Promise<ListeningPrinter> {
  const labels: string[] = [];
  let accepted = 0;
  let whole = 0;
  let waiters: Array<{ count: number; resolve: () => void }> = [];
  const server: Server = createServer((socket) => {
    const index = accepted++;
    const chunks: Buffer[] = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => {
      labels[index] = Buffer.concat(chunks).toString("latin1");
      whole += 1;
      const ready = waiters.filter((w) => whole >= w.count);
      waiters = waiters.filter((w) => whole < w.count);
      ready.forEach((w) => w.resolve());
      socket.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    target: { kind: "tcp", host: "127.0.0.1", port },
    labels,
    received: (count) => (whole >= count ? Promise.resolve() : new Promise<void>((resolve) => waiters.push({ count, resolve }))),
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

let boxPrinter: ListeningPrinter;
let palletPrinter: ListeningPrinter;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  boxPrinter = await listeningPrinter();
  palletPrinter = await listeningPrinter();
});
afterAll(async () => {
  await boxPrinter.close();
  await palletPrinter.close();
});
beforeEach(async () => {
  await db.run("DELETE FROM printer_destinations");
  await db.run("DELETE FROM boxes_mirror");
});

const bytes = (text: string) => Array.from(text, (c) => c.charCodeAt(0));
const label = (name: string) => `^XA^FO20,20^A0N,30,30^FD${name}^FS^XZ`;

function profileOf(id: string, target: PrintTarget, extra: Partial<PrinterProfile> = {}): PrinterProfile {
  return { id, name: `Printer ${id}`, target, language: "zpl", dpi: 203, ...extra };
}

async function routeTo(assignments: Record<string, string | null>, printers: PrinterProfile[]): Promise<void> {
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, { ...config, printerRouting: { printers, assignments: { box: null, duplicate: null, pallet: null, ...assignments } } });
}

describe("labels by purpose", () => {
  it("sends box, duplicate and pallet labels to their printers, one printer's labels in order while both print side by side", async () => {
    await routeTo({ box: "boxes", duplicate: "boxes", pallet: "pallets" }, [profileOf("boxes", boxPrinter.target), profileOf("pallets", palletPrinter.target)]);
    const config = await readHardwareConfig(db);
    const bridge = createHardwareBridge();
    const queue = createPrinterQueue();
    const box = printerForPurpose(config, "box", bridge.print)!;
    const duplicate = printerForPurpose(config, "duplicate", bridge.print)!;
    const pallet = printerForPurpose(config, "pallet", bridge.print)!;
    expect([box.id, duplicate.id, pallet.id]).toEqual(["boxes", "boxes", "pallets"]);

    // The first box job holds its printer until the pallet printer has both
    // of its labels: the pallet jobs must not wait behind it, and the later
    // jobs of the box printer must.
    let releaseFirst!: () => void;
    const firstHeld = new Promise<void>((resolve) => (releaseFirst = resolve));
    const send = (printer: typeof box, text: string, before?: Promise<void>) =>
      queue.queue(printer.target, async () => {
        await before;
        await printer.print(printer.target, bytes(text));
      });

    const jobs = [
      send(box, label("box 1"), firstHeld),
      send(duplicate, label("duplicate 1")),
      send(box, label("box 2")),
      send(pallet, label("pallet 1")),
      send(pallet, label("pallet 2")),
    ];
    await palletPrinter.received(2);
    expect(palletPrinter.labels).toEqual([label("pallet 1"), label("pallet 2")]);
    expect(boxPrinter.labels).toEqual([]);
    releaseFirst();
    await Promise.all(jobs);
    await boxPrinter.received(3);
    expect(boxPrinter.labels).toEqual([label("box 1"), label("duplicate 1"), label("box 2")]);
  });

  it("finds no printer for a purpose without one, and pins nothing for it", async () => {
    await routeTo({ box: "boxes" }, [profileOf("boxes", boxPrinter.target)]);
    const config = await readHardwareConfig(db);
    expect(printerForPurpose(config, "pallet", createHardwareBridge().print)).toBeNull();
    const key = containerDestination("pallet", "shift-1", "terminal-1", "146070012340000018");
    expect(await pinAssignedPrinter(db, config, key)).toBeNull();
    expect(await db.all("SELECT * FROM printer_destinations")).toEqual([]);
  });

  it("passes a printer that refuses the connection to the caller and goes on with the next job", async () => {
    const gone = await listeningPrinter();
    await gone.close();
    const bridge = createHardwareBridge();
    const queue = createPrinterQueue();
    const failed = queue.queue(gone.target, () => bridge.print(gone.target, bytes(label("lost"))));
    const next = queue.queue(gone.target, async () => "next ran");
    await expect(failed).rejects.toBe("Connection refused (os error 111)");
    expect(await next).toBe("next ran");
  });
});

describe("pinned destinations", () => {
  const key: PrinterDestination = { scope: "ownership-1", purpose: "duplicate", jobId: "job-1", attemptId: "attempt-1" };

  it("keeps the printer a job was pinned to when the routing changes", async () => {
    const first = profileOf("boxes", boxPrinter.target);
    await routeTo({ box: "boxes" }, [first]);
    const boxKey = containerDestination("box", "shift-1", "terminal-1", "046070012340000019");
    expect(await pinAssignedPrinter(db, await readHardwareConfig(db), boxKey)).toEqual(first);

    await routeTo({ box: "pallets" }, [profileOf("pallets", palletPrinter.target)]);
    expect(await pinAssignedPrinter(db, await readHardwareConfig(db), boxKey)).toEqual(first);
    // A removed assignment leaves the pin too.
    await routeTo({}, []);
    expect(await pinAssignedPrinter(db, await readHardwareConfig(db), boxKey)).toEqual(first);
  });

  it("stores a profile in its checked form and refuses one that is not a printer", async () => {
    await pinPrinterDestination(db, key, { ...profileOf("p", { kind: "serial", port: " com4 ", baud: 9600 }), name: "  Desk  " });
    expect(await readPrinterDestination(db, key)).toEqual({ ...profileOf("p", { kind: "serial", port: "COM4", baud: 9600 }), name: "Desk" });
    const other = { ...key, jobId: "job-2" };
    for (const bad of [{ ...profileOf("p", boxPrinter.target), dpi: 150 }, { ...profileOf("p", boxPrinter.target), language: "epl" }, null]) {
      await expect(pinPrinterDestination(db, other, bad as PrinterProfile)).rejects.toThrow(INVALID_PRINTER);
    }
    expect(await readPrinterDestination(db, other)).toBeNull();
  });

  it.each([
    ["a profile without its dpi", JSON.stringify({ id: "p", name: "P", target: { kind: "tcp", host: "h", port: 1 }, language: "zpl" })],
    ["a list", "[1,2]"],
    ["a number", "42"],
  ])("refuses to read a saved printer that is %s", async (_name, text) => {
    await db.run("INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, ?, ?, ?, ?)", [
      key.scope,
      key.purpose,
      key.jobId,
      key.attemptId,
      text,
    ]);
    await expect(readPrinterDestination(db, key)).rejects.toThrow(INVALID_SAVED_PRINTER);
  });

  it("replaces a pin only over the profile the caller saw", async () => {
    const a = profileOf("a", boxPrinter.target);
    const b = profileOf("b", palletPrinter.target);
    await replacePrinterDestination(db, key, null, a);
    await expect(replacePrinterDestination(db, key, null, b)).rejects.toThrow(PRINT_DESTINATION_CHANGED);
    await expect(replacePrinterDestination(db, key, b, b)).rejects.toThrow(PRINT_DESTINATION_CHANGED);
    expect(await readPrinterDestination(db, key)).toEqual(a);
    await replacePrinterDestination(db, key, a, b);
    expect(await readPrinterDestination(db, key)).toEqual(b);
    await expect(replacePrinterDestination(db, key, b, { ...a, dpi: 7 as never })).rejects.toThrow(INVALID_PRINTER);
    expect(await readPrinterDestination(db, key)).toEqual(b);
  });

  it("lets only one of two replacements that saw the same pin land", async () => {
    const a = profileOf("a", boxPrinter.target);
    await pinPrinterDestination(db, key, a);
    const outcomes = await Promise.allSettled([
      replacePrinterDestination(db, key, a, profileOf("b", palletPrinter.target)),
      replacePrinterDestination(db, key, a, profileOf("c", { kind: "usb", printer: "Zebra" })),
    ]);
    expect(outcomes.filter((o) => o.status === "fulfilled")).toHaveLength(1);
    expect(outcomes.filter((o) => o.status === "rejected").map((o) => (o as PromiseRejectedResult).reason.message)).toEqual([PRINT_DESTINATION_CHANGED]);
  });

  it("goes with its box when the box is deleted; other purposes stay", async () => {
    const sscc = "046070012340000019";
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, sscc, opened_at) VALUES (?, ?, ?, ?, ?)", [
      "box-1",
      "shift-1",
      "terminal-1",
      sscc,
      "2026-01-01T00:00:00.000Z",
    ]);
    const profile = profileOf("a", boxPrinter.target);
    await pinPrinterDestination(db, containerDestination("box", "shift-1", "terminal-1", sscc), profile);
    await pinPrinterDestination(db, containerDestination("pallet", "shift-1", "terminal-1", sscc), profile);
    await db.run("DELETE FROM boxes_mirror WHERE box_id = ?", ["box-1"]);
    expect(await db.all("SELECT purpose FROM printer_destinations")).toEqual([{ purpose: "pallet" }]);
  });
});
