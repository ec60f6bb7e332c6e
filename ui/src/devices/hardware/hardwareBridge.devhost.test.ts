// @vitest-environment node
// The hardware bridge against the real native scanner runtime: a
// pseudo-terminal stands in for a serial scanner, the development host reads
// it, and its lines and status snapshots reach the page through the bridge.
import { beforeAll, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { ptyScanner, until } from "../../../test/pty-scanner";
import { invoke, listen } from "../../bridge";
import { configuredScanners, readHardwareConfig, writeHardwareConfig } from "./hardwareConfig";
import { applyMigrations } from "../../store/migrations";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createHardwareBridge, subscribeScannerStatus, type ScannerConnection } from "./hardwareBridge";
import { createKeyboardWedgeScanSource, hardwareScanSource, selectScanSource, type ScanSource } from "./scanSources";

connectedDevhost();
const scanner = ptyScanner();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db, migrationStatements.filter((s) => s.object === "station_meta"));
});

it("switches from the wedge to the configured serial scanner, whose lines and status reach the page in revision order", async () => {
  const { port } = scanner();
  const bridge = createHardwareBridge();
  // The source's subscription is a call of its own; the test waits for it,
  // since calls to the development host may be answered out of order.
  let subscribed: Promise<unknown> = Promise.resolve();
  const watched: Pick<typeof bridge, "onScan"> = { onScan: (listener) => (subscribed = bridge.onScan(listener)) };
  const sources: Record<"hardware" | "wedge", ScanSource> = {
    hardware: hardwareScanSource(watched),
    wedge: createKeyboardWedgeScanSource(new EventTarget() as unknown as Window),
  };

  expect(selectScanSource(await readHardwareConfig(db))).toBe("wedge");

  const revisions: number[] = [];
  const lists: ScannerConnection[][] = [];
  const summaries: string[] = [];
  const stopStatus = await subscribeScannerStatus((scanners) => lists.push(scanners));
  const stopSummary = await bridge.onScannerStatus((summary) => summaries.push(summary));
  // A raw listener beside them sees every snapshot, repeats included.
  const stopRaw = await listen<{ revision: number }>("station://scanner-status", (e) => revisions.push(e.payload.revision));

  await writeHardwareConfig(db, { ...(await readHardwareConfig(db)), scanners: [{ port: ` ${port} `, baud: 9600 }] });
  const config = await readHardwareConfig(db);
  expect(selectScanSource(config)).toBe("hardware");
  // The source starts before the readers do, as at start-up, so that its
  // subscription stands before the first line can arrive.
  const scans: string[] = [];
  const stopScans = sources[selectScanSource(config)].start((line) => scans.push(line));
  await subscribed;
  await bridge.configureScanners(configuredScanners(config));
  // Each subscription has its own listener, so each sees the change on its own.
  await until(() => lists.some((l) => l[0]?.status === "connected"), "the scanner to connect");
  await until(() => summaries.at(-1) === "connected", "the summary to follow");

  scanner().send("0104601234567893215ABC\r\n");
  await until(() => scans.length >= 1, "the scan");
  expect(scans).toEqual(["0104601234567893215ABC"]);

  // The current state asked for again carries a revision already applied:
  // a second subscription takes it, the running ones are not shown it twice.
  const lengthBefore = lists.length;
  const current = await invoke<{ revision: number; scanners: ScannerConnection[] }>("get_scanner_connections");
  expect(current.scanners).toEqual([{ port, baud: 9600, status: "connected" }]);
  const fresh: ScannerConnection[][] = [];
  const stopFresh = await subscribeScannerStatus((s) => fresh.push(s));
  expect(fresh).toEqual([current.scanners]);
  expect(lists).toHaveLength(lengthBefore);
  expect([...revisions].sort((a, b) => a - b)).toEqual(revisions);

  stopScans();
  stopFresh();
  stopRaw();
  stopSummary();
  stopStatus();
  // A line read after the source stopped still reaches a listener of its
  // own; once that one has it, the stopped source would have had it too.
  const later: string[] = [];
  const stopLater = await bridge.onScan((line) => later.push(line));
  scanner().send("AFTER-STOP\r\n");
  await until(() => later.length >= 1, "the line after the stop");
  expect(later).toEqual(["AFTER-STOP"]);
  expect(scans).toEqual(["0104601234567893215ABC"]);
  stopLater();
  await bridge.configureScanners([]);
});

it("keeps one native scan subscription while listeners come and go: a line no listener takes is answered as unclaimed, the next listener takes the next line at once", async () => {
  const { port } = scanner();
  const bridge = createHardwareBridge();
  let subscriptions = 0;
  let subscribed: Promise<unknown> = Promise.resolve();
  const watched: Pick<typeof bridge, "onScan"> = { onScan: (listener) => ((subscriptions += 1), (subscribed = bridge.onScan(listener))) };
  const unclaimed: string[] = [];
  const source = hardwareScanSource(watched, () => undefined, { onUnclaimed: (line) => unclaimed.push(line) });
  const first: string[] = [];
  const stopFirst = source.start((line) => first.push(line));
  await subscribed;
  await bridge.configureScanners([{ port, baud: 9600 }]);
  const statuses: string[] = [];
  const stopSummary = await bridge.onScannerStatus((summary) => statuses.push(summary));
  await until(() => statuses.at(-1) === "connected", "the scanner to connect");
  scanner().send("FIRST\r\n");
  await until(() => first.length >= 1, "the first listener's line");

  // A screen stops listening (a dialog, a label): what is read meanwhile is answered, not lost.
  stopFirst();
  scanner().send("IN-THE-GAP\r\n");
  await until(() => unclaimed.length >= 1, "the line read while nobody listened to be answered");
  // The next screen listens again without a new native subscription, so it is told at once.
  const second: string[] = [];
  let listening = false;
  const stopSecond = source.start(
    (line) => second.push(line),
    () => (listening = true),
  );
  expect(listening).toBe(true);
  scanner().send("AFTER\r\n");
  await until(() => second.length >= 1, "the second listener's line");
  expect({ first, unclaimed, second, subscriptions }).toEqual({ first: ["FIRST"], unclaimed: ["IN-THE-GAP"], second: ["AFTER"], subscriptions: 1 });
  stopSecond();
  stopSummary();
  await bridge.configureScanners([]);
});
