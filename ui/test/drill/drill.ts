// The crash and outage drill: a seeded shift on the real parts of the
// station. Codes go into a pseudo-terminal scanner in bursts, the
// development host that holds the database is killed outright at seeded
// moments and started again, the operator signs in again and scanning goes
// on. The back-office test server goes down and comes back on its own
// schedule, with stretches of simulated minutes: the sync engine's timers
// are fake and driven by the drill, and the server's clock moves with them.
//
// The station's interface runs here in Node (the work session and the sync
// engine, as the work screen wires them), against the development host over
// its bridge, which is far faster than driving the page.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { vi } from "vitest";
import { hashPin, SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../backoffice/src/index";
import { connectDevhost, disconnect, invoke, listen } from "../../src/bridge";
import { createHardwareBridge } from "../../src/devices/hardware/hardwareBridge";
import type { RasterizeText } from "../../src/devices/labels";
import { km } from "../fixtures/floor/journal/journalFixtures";
import { createWorkSession } from "../../src/floor/work/workSession";
import type { WorkSession } from "../../src/floor/work/workSessionApi";
import { createNudgeGate, type NudgeGate } from "../../src/link/sync/nudgeGate";
import { readHardwareConfig, writeHardwareConfig } from "../../src/devices/hardware/hardwareConfig";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { verifyOperatorPin } from "../../src/link/signIn";
import { createSyncEngine, type SyncEngine } from "../../src/link/sync";
import { openOrEnterShift, parseShiftList, readRejoinableShifts, resolveShiftBarcode, type ShiftSummary } from "../../src/floor/tasks/shiftList";
import { SHIFT_BARCODE_PREFIX } from "../../src/floor/shift";
import { readShiftContext, readShiftMirror } from "../../src/store/ingest";
import { awaitShiftBundleDownloads, downloadShiftBundle } from "../../src/link/shiftBundle";
import { applyMigrations } from "../../src/store/migrations";
import { replaceOperatorRoster } from "../../src/store/roster";
import { operator } from "../fixtures/store/roster/rosterFixtures";
import { createStationDb, type SqlValue, type StationDb } from "../../src/store/station-db";
import { containersClosedShort } from "../serverContainers";
import { startDevhostAt, type KillableDevhost } from "../killable-devhost";
import { startTcpPrinter, type TcpPrinter } from "../tcp-printer";

export interface DrillOptions {
  seed: number;
  kills: number;
  /** The long outage's stretch of simulated minutes. */
  outageMinutes: number;
  /**
   * The deliberately broken build: the journal's writes of one scan are
   * committed one by one instead of in one transaction.
   */
  splitWrites?: boolean;
  print?(line: string): void;
}

export interface DrillResult {
  seed: number;
  kills: number;
  restarts: number;
  sent: number;
  accepted: number;
  delivered: number;
  duplicates: number;
  losses: number;
  strays: number;
  boxesClosed: number;
  labelsPrinted: number;
  labelsSkipped: number;
  labelsInRecovery: number;
  ssccReused: number;
  outboxLeft: number;
  /** Kills that landed after a box's last code was committed and before its close. */
  closeKills: number;
  /** Restarts while the server was away that went back to work without it. */
  offlineRejoins: number;
  boxesOverCapacity: number;
  /** Closed boxes the server received before all of their codes. */
  serverShortBoxes: number;
  simulatedMinutes: number;
  problems: string[];
}

const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-drill-station";
const MACHINE = "drill-machine";
const TODAY = "2026-12-16";
const SHIFT: string = SHIFT_WORLD.shifts.aggregation;
const BOX_CAPACITY = 10;
const LOGIN = "001";
const PIN = "482910";
const BURST = 20;
const SCAN_INTERVAL_MS = 100;
const PAUSE_MS = 2_000;
const STEP_MS = 10_000;
// Kept before the timers are faked: the drill's own waits are real.
const realSetTimeout = globalThis.setTimeout;

function seedData(): SeedData {
  const world = shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY);
  for (const shift of world.shifts) if (shift.id === SHIFT) Object.assign(shift, { boxCapacity: BOX_CAPACITY, plannedQty: null });
  return {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...world,
  };
}

/** A small seeded generator, so a failing drill can be repeated from its seed. */
export function generator(seed: number): (n: number) => number {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

const pause = (ms: number) => new Promise<void>((r) => realSetTimeout(r, ms));
const turn = () => new Promise<void>((r) => setImmediate(r));

async function until(done: () => boolean, what: string, patienceMs = 120_000): Promise<void> {
  const giveUpAt = Date.now() + patienceMs;
  while (!done()) {
    if (Date.now() > giveUpAt) throw new Error(`drill gave up waiting for ${what}`);
    await pause(5);
  }
}

// The broken build's write path: the statements of a scan's one batch
// (journal, code, delivery row) run as commits of their own. Other batches
// stay whole.
function splitJournal(db: StationDb): StationDb {
  return {
    ...db,
    async atomic(statements) {
      if (!statements.some((s) => s.sql.includes("scan_events_mirror"))) return db.atomic(statements);
      const changes: number[] = [];
      for (const s of statements) {
        await db.run(s.sql, s.values);
        changes.push(s.expectedChanges ?? 1);
      }
      return changes;
    },
  };
}

async function count(db: StationDb, sql: string): Promise<number> {
  return Number((await db.all<{ n: number }>(sql))[0]!.n);
}

interface Life {
  host: KillableDevhost;
  /** Set when a kill armed for a box close has ended this life. */
  killedAtClose: boolean;
  db: StationDb;
  session: WorkSession;
  engine: SyncEngine;
  /** The scans' nudges of the engine, gathered as the work screen gathers them. */
  scanNudges: NudgeGate;
  stopScans: () => void;
  arrived: number;
}

export async function runDrill(options: DrillOptions): Promise<DrillResult> {
  const print = options.print ?? ((line: string) => console.info(line));
  const random = generator(options.seed);
  const root = mkdtempSync(join(tmpdir(), "dorvane-drill-"));
  const ptyFolder = mkdtempSync(join(tmpdir(), "dorvane-drill-pty-"));
  const port = join(ptyFolder, "scanner0");
  const problems: string[] = [];
  const answeredOk = new Map<string, number>();
  let duplicatesAnswered = 0;
  let sent = 0;
  let serial = 0;
  let kills = 0;
  let restarts = 0;
  let simulatedMs = 0;
  let simNow = Date.parse(`${TODAY}T06:00:00.000Z`);
  let closeKills = 0;
  let offlineRejoins = 0;
  // While set, the next box close dies with the host as it takes its
  // serial: after the box's last code was committed, before its stamp.
  let killAtNextClose = false;
  const sentCodes: string[] = [];
  const quiet = (message: string, error?: unknown) => {
    if (process.env.DRILL_VERBOSE) print(`station log: ${message} ${error === undefined ? "" : String(error)}`);
  };

  const bo: Backoffice = await startBackoffice({ seed: seedData(), pinIterations: 10_000, now: simNow });
  const printer: TcpPrinter = await startTcpPrinter();
  const device: ChildProcess = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "ignore"] });
  device.stdin!.on("error", () => undefined);
  await until(() => existsSync(port), "the pseudo-terminal");
  const errorSpy = vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });

  const advance = async (ms: number) => {
    simNow += ms;
    simulatedMs += ms;
    bo.control.advanceTime(ms);
    await vi.advanceTimersByTimeAsync(ms);
  };

  let life: Life | null = null;
  let gtin14 = "";

  async function listenForScans(current: Life): Promise<void> {
    current.stopScans = await listen<string>("station://scan", (e) => {
      current.arrived += 1;
      current.session.scan(e.payload);
    });
  }

  async function waitForScanner(): Promise<void> {
    for (;;) {
      const snapshot = await invoke<{ scanners: Array<{ status: string }> }>("get_scanner_connections");
      if (snapshot.scanners[0]?.status === "connected") return;
      await pause(10);
    }
  }
  let firstLife = true;

  // Back to work as an operator does after a start: the shift form scanned
  // on the task screen, against the server's list or, when it cannot load,
  // the shifts mirrored here; rejoined without the server when it is away.
  async function rejoinShift(raw: StationDb, client: ReturnType<typeof createStationApiClient>): Promise<void> {
    let list: ShiftSummary[];
    let fromMirror = false;
    try {
      list = parseShiftList(await client.get("/shifts"));
    } catch {
      list = await readRejoinableShifts(raw);
      fromMirror = true;
    }
    const outcome = resolveShiftBarcode(`${SHIFT_BARCODE_PREFIX}${SHIFT}`, list);
    if (outcome.kind !== "select") throw new Error(`the shift form was answered ${JSON.stringify(outcome)}`);
    const entry = await openOrEnterShift(client, outcome.shift, "task_barcode");
    if (fromMirror && entry.offline) offlineRejoins += 1;
  }

  // The close's serial is the first write of a box close.
  function killingAtClose(db: StationDb, host: KillableDevhost, current: () => Life | null): StationDb {
    return {
      ...db,
      async all<T>(sql: string, values?: readonly SqlValue[]) {
        if (killAtNextClose && sql.includes("UPDATE sscc_pool") && values?.[1] === 0) {
          killAtNextClose = false;
          const life = current();
          if (life) life.killedAtClose = true;
          await host.kill();
        }
        return db.all<T>(sql, values);
      },
    } as StationDb;
  }

  async function startLife(): Promise<Life> {
    const host = await startDevhostAt(root);
    connectDevhost({ url: host.url, token: host.token });
    const raw = createStationDb();
    await applyMigrations(raw);
    if (firstLife) {
      const client = createStationApiClient({ machineId: MACHINE, apiKey: API_KEY, serverUrl: bo.url });
      if (!(await downloadShiftBundle(client, raw, SHIFT, createCredentialGeneration(API_KEY)))) throw new Error("the shift bundle did not download");
      await awaitShiftBundleDownloads();
      const config = await readHardwareConfig(raw);
      await writeHardwareConfig(raw, {
        ...config,
        printerRouting: {
          printers: [{ id: "p", name: "Box printer", target: printer.target, language: "zpl", dpi: 203 }],
          assignments: { box: "p", duplicate: null, pallet: "p" },
        },
      });
      await replaceOperatorRoster(raw, [operator("op-drill", { login: LOGIN, pinHash: await hashPin(PIN, 10_000) })]);
      firstLife = false;
    }
    // The operator signs in again after every start.
    const signedIn = await verifyOperatorPin(raw, LOGIN, PIN);
    if (!signedIn) throw new Error("the operator could not sign in");
    let self: Life | null = null;
    const db = killingAtClose(options.splitWrites ? splitJournal(raw) : raw, host, () => self);
    const record = await readShiftMirror(raw, SHIFT);
    const context = (await readShiftContext(raw, SHIFT))!;
    gtin14 = context.gtin14!;
    const bridge = createHardwareBridge();
    const generation = createCredentialGeneration(API_KEY);
    const client = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: API_KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
    await rejoinShift(raw, client);
    const engine = createSyncEngine({ exec: raw, client, machineId: MACHINE, onState: () => undefined, credentialGeneration: generation, now: () => simNow });
    let tick = 0;
    const scanNudges = createNudgeGate(() => engine.nudge());
    const session = createWorkSession({
      db,
      shiftId: SHIFT,
      terminalId: "d-1",
      currentOperatorId: () => signedIn.operatorId,
      context,
      record,
      issuerPrefix: record!.issuerPrefix,
      boxCapacity: record!.boxCapacity,
      palletBoxCapacity: null,
      verificationRequired: false,
      printing: { db: raw, settings: () => readHardwareConfig(raw), print: bridge.print, rasterizeText: blockRasterizer },
      productLabels: null,
      playTone: () => undefined,
      pendingDeliveries: () => 0,
      onScanRecorded: (answer, text) => {
        if (answer.verdict === "ok") answeredOk.set(text, (answeredOk.get(text) ?? 0) + 1);
        if (answer.verdict === "duplicate") duplicatesAnswered += 1;
        scanNudges.nudge();
      },
      onBoxClosed: () => engine.nudge(),
      onLeave: () => undefined,
      // Unique scan times: the scans of a burst come 100 ms apart.
      now: () => new Date(simNow + (tick = (tick + 1) % SCAN_INTERVAL_MS)),
      log: quiet,
    });
    const current: Life = { host, killedAtClose: false, db: raw, session, engine, scanNudges, stopScans: () => undefined, arrived: 0 };
    self = current;
    await listenForScans(current);
    await invoke("configure_scanners", { scanners: [{ port, baud: 9600 }] });
    await waitForScanner();
    session.start();
    await settleBox(current);
    engine.nudge();
    return current;
  }

  // A label step left open by a kill is finished the way an operator would:
  // print again, or save the result that was not saved.
  async function settleBox(current: Life): Promise<void> {
    for (let i = 0; i < 20; i++) {
      await until(() => {
        const box = current.session.snapshot().box;
        return !!box && box.restored && !box.busy && (box.openBox !== null || box.notice !== null);
      }, "the box work to restore");
      const box = current.session.snapshot().box!;
      const notice = box.notice;
      if (notice === null && box.openBox !== null) return;
      if (notice?.kind === "boxPrintFailed") await current.session.boxWork!.retryBoxPrint();
      else if (notice?.kind === "boxResultNotSaved") await current.session.boxWork!.saveBoxResult();
      else if (notice?.kind === "recoveryFailed") await current.session.retryRecovery();
      else throw new Error(`the box work is held: ${JSON.stringify(notice)}`);
    }
    throw new Error("the box work did not settle");
  }

  async function endLife(current: Life, kill: boolean): Promise<void> {
    current.stopScans();
    if (kill) await current.host.kill();
    current.engine.stop();
    current.scanNudges.dispose();
    current.session.dispose();
    disconnect();
    if (!kill) await current.host.stop();
    // Whatever was in flight fails against the dead host.
    for (let i = 0; i < 5; i++) await turn();
  }

  const nextCode = (): string => {
    // Now and then an earlier code again: the station answers it as a duplicate.
    if (sentCodes.length > 0 && random(20) === 0) return sentCodes[random(sentCodes.length)]!;
    serial += 1;
    const code = km(gtin14, `DR${String(serial).padStart(8, "0")}`);
    sentCodes.push(code);
    return code;
  };

  // The outage schedule: short drops now and then (some after the server
  // applied the batch, so only the answer is lost), one long outage with a
  // stretch of simulated minutes.
  const bursts = options.kills * 3;
  const outageAt = 2 + random(Math.max(1, bursts - 6));
  const outageBursts = 3;
  let outageFaults: number[] | null = null;
  // The rest of the server goes with them, so a restart in the outage finds
  // no shift list and no shift entry either.
  const DOWN_PATHS = ["/station/scans", "/shifts/:id/sscc/top-up", "/station/heartbeat", "*"];
  // Crash cases placed on purpose besides the seeded kills: a kill between a
  // box's last code and its close (once before the outage, once in it), and
  // a restart while the server is away.
  const closeKillAt = new Set([1, outageAt + 2]);
  const outageRestartAt = outageAt + 1;

  try {
    life = await startLife();
    let nextKill = 1 + random(4);
    for (let burst = 0; burst < bursts || kills < options.kills; burst++) {
      if (burst === outageAt) {
        outageFaults = DOWN_PATHS.map((path) => bo.control.fault({ path, drop: "before" }));
        print(`drill: back office down at burst ${burst} for ${options.outageMinutes} simulated minutes`);
        for (let t = 0; t < options.outageMinutes * 60_000; t += STEP_MS) {
          await advance(STEP_MS);
          await life.engine.idle();
        }
        // Minutes of fake time outlast the HTTP client's idle limit on the
        // host's event stream; the listener is attached again, as the page
        // reattaches it.
        life.stopScans();
        await listenForScans(life);
      }
      if (burst === outageAt + outageBursts && outageFaults !== null) {
        outageFaults.forEach((id) => bo.control.removeFault(id));
        outageFaults = null;
        print(`drill: back office up at burst ${burst}`);
      }
      if (outageFaults === null && random(6) === 0) bo.control.fault({ path: "/station/scans", drop: random(2) === 0 ? "after" : "before", times: 1 });

      if (closeKillAt.has(burst)) killAtNextClose = true;
      const killThis = !killAtNextClose && (burst === outageRestartAt || (kills < options.kills && --nextKill === 0));
      const killAfter = killThis ? 1 + random(BURST) : -1;
      const killTurns = random(40);
      const start = life.arrived;
      const codes = Array.from({ length: BURST }, nextCode);
      device.stdin!.write(codes.map((c) => `${c}\r\n`).join(""));
      sent += BURST;
      if (killThis) {
        const current = life;
        await until(() => current.arrived - start >= killAfter, "scans to arrive");
        for (let i = 0; i < killTurns; i++) await turn();
        kills += 1;
        print(`drill: kill ${kills} at burst ${burst}, after scan ${killAfter} of ${BURST} and ${killTurns} turns`);
        await endLife(current, true);
        life = await startLife();
        restarts += 1;
        nextKill = 1 + random(4);
      } else {
        const current = life;
        await until(() => current.killedAtClose || current.arrived - start >= BURST, "the burst to arrive");
        if (!current.killedAtClose) await current.session.queue.idle();
        if (current.killedAtClose) {
          kills += 1;
          closeKills += 1;
          print(`drill: kill ${kills} at burst ${burst}, between a box's last code and its close`);
          await endLife(current, true);
          life = await startLife();
          restarts += 1;
        } else {
          await settleBox(current);
        }
      }
      await advance(PAUSE_MS);
    }

    // The end of the shift: the server is up and the engine is driven until
    // the outbox is empty.
    bo.control.clearFaults();
    await life.session.queue.idle();
    for (let i = 0; i < 200 && (await count(life.db, "SELECT COUNT(*) AS n FROM outbox")) > 0; i++) {
      life.engine.nudge();
      await life.engine.idle();
      await advance(SCAN_INTERVAL_MS * 600);
      await life.engine.idle();
    }
    const db = life.db;

    // The server's record against the station's.
    const stationOk = (await db.all<{ raw: string }>("SELECT raw FROM scan_events_mirror WHERE verdict = 'ok'")).map((r) => r.raw);
    const stationSet = new Set(stationOk);
    if (stationSet.size !== stationOk.length) problems.push(`the station journalled ${stationOk.length - stationSet.size} codes as accepted twice`);
    const codesStored = await count(db, "SELECT COUNT(*) AS n FROM codes_mirror");
    if (codesStored !== stationSet.size) problems.push(`${codesStored} codes stored, ${stationSet.size} accepted scans journalled`);
    const onServer = new Map<string, number>();
    for (const item of bo.control.sync.items()) {
      const r = item.record as { raw?: string; verdict?: string };
      if (r.verdict === "ok" && r.raw) onServer.set(r.raw, (onServer.get(r.raw) ?? 0) + 1);
    }
    let duplicates = 0;
    let losses = 0;
    let strays = 0;
    for (const [code, n] of onServer) {
      if (n > 1) duplicates += n - 1;
      if (!stationSet.has(code)) strays += 1;
    }
    for (const code of new Set([...answeredOk.keys(), ...stationSet])) if (!onServer.has(code)) losses += 1;
    // A code the station stored is lost too when it never reached the server.
    const serverSerials = new Set(bo.control.sync.items().map((i) => (i.record as { code?: { serial?: string } | null }).code?.serial));
    const storedSerials = (await db.all<{ serial: string }>("SELECT serial FROM codes_mirror")).map((r) => r.serial);
    const storedLost = storedSerials.filter((s) => !serverSerials.has(s)).length;
    if (storedLost > 0) problems.push(`${storedLost} codes stored at the station never reached the server`);
    losses += storedLost;
    for (const [code, n] of answeredOk) if (n > 1) problems.push(`${code} answered ACCEPTED ${n} times`);
    for (const code of answeredOk.keys()) if (!stationSet.has(code)) problems.push(`${code} answered ACCEPTED but not in the station's journal`);

    // Boxes: an SSCC each, used once, the label printed, skipped or held for recovery.
    const boxes = await db.all<{ box_id: string; sscc: string | null; print_state: string }>(
      "SELECT box_id, sscc, print_state FROM boxes_mirror WHERE closed_at IS NOT NULL",
    );
    const blocking = life.session.snapshot().box?.notice;
    const recoveryBox = blocking && "box" in blocking ? blocking.box.boxId : null;
    let printed = 0;
    let skipped = 0;
    let inRecovery = 0;
    for (const box of boxes) {
      if (!box.sscc) problems.push(`closed box ${box.box_id} has no SSCC`);
      if (box.print_state === "printed") printed += 1;
      else if (box.print_state === "skipped") skipped += 1;
      else if (box.box_id === recoveryBox) inRecovery += 1;
      else problems.push(`closed box ${box.box_id} is ${box.print_state}, not printed, skipped or shown for recovery`);
    }
    const ssccs = [
      ...boxes.map((b) => b.sscc).filter((s): s is string => s !== null),
      ...(await db.all<{ sscc: string }>("SELECT sscc FROM pallets_mirror WHERE sscc IS NOT NULL")).map((r) => r.sscc),
    ];
    const serverBoxSscc = new Map<string, Set<string>>();
    for (const item of bo.control.sync.boxes()) {
      const r = item.record as { boxId?: string; sscc?: string | null };
      if (r.sscc && r.boxId) serverBoxSscc.set(r.sscc, (serverBoxSscc.get(r.sscc) ?? new Set()).add(r.boxId));
    }
    const ssccReused = ssccs.length - new Set(ssccs).size + [...serverBoxSscc.values()].filter((ids) => ids.size > 1).length;
    const outboxLeft = await count(db, "SELECT COUNT(*) AS n FROM outbox");

    // No box holds more than its capacity, here or on the server, and the
    // server never had a closed box before all of its codes.
    const stationBoxCodes = new Map(
      (await db.all<{ box_id: string; n: number }>("SELECT box_id, COUNT(*) AS n FROM codes_mirror WHERE box_id IS NOT NULL GROUP BY box_id")).map(
        (r) => [r.box_id, Number(r.n)],
      ),
    );
    const serverBoxCodes = new Map<string, Set<string>>();
    for (const item of bo.control.sync.items()) {
      const r = item.record as { boxId?: string | null; verdict?: string; code?: { codeHash?: string } | null };
      if (r.verdict === "ok" && r.boxId && r.code?.codeHash) serverBoxCodes.set(r.boxId, (serverBoxCodes.get(r.boxId) ?? new Set()).add(r.code.codeHash));
    }
    let boxesOverCapacity = 0;
    for (const [boxId, n] of stationBoxCodes) if (n > BOX_CAPACITY) (boxesOverCapacity += 1), problems.push(`box ${boxId} holds ${n} codes at the station`);
    for (const [boxId, held] of serverBoxCodes) if (held.size > BOX_CAPACITY) problems.push(`box ${boxId} holds ${held.size} codes on the server`);
    const short = containersClosedShort(bo.control.sync.batches(), stationBoxCodes);
    problems.push(...short);
    const labelsOnPrinter = printer.labels.length;
    if (labelsOnPrinter < printed) problems.push(`${printed} boxes marked printed, ${labelsOnPrinter} labels reached the printer`);

    const result: DrillResult = {
      seed: options.seed,
      kills,
      restarts,
      sent,
      accepted: stationSet.size,
      delivered: onServer.size,
      duplicates,
      losses,
      strays,
      boxesClosed: boxes.length,
      labelsPrinted: printed,
      labelsSkipped: skipped,
      labelsInRecovery: inRecovery,
      ssccReused,
      outboxLeft,
      closeKills,
      offlineRejoins,
      boxesOverCapacity,
      serverShortBoxes: short.length,
      simulatedMinutes: Math.round(simulatedMs / 60_000),
      problems,
    };
    print(
      `drill seed ${result.seed}: ${result.kills} kills, ${result.restarts} restarts, ${result.sent} codes sent, ` +
        `${result.accepted} accepted (${answeredOk.size} answered ACCEPTED, ${duplicatesAnswered} answered duplicate), ${result.delivered} delivered, ` +
        `${result.duplicates} duplicates, ${result.losses} losses, ${result.strays} not accepted but on the server; ` +
        `${result.boxesClosed} boxes closed (${printed} printed, ${skipped} skipped, ${inRecovery} shown for recovery), ` +
        `${result.ssccReused} SSCCs used twice, ${result.outboxLeft} left in the outbox, ${result.simulatedMinutes} simulated minutes; ` +
        `${result.closeKills} kills between a box's last code and its close, ${result.offlineRejoins} rejoins without the server, ` +
        `${result.boxesOverCapacity} boxes over capacity, ${result.serverShortBoxes} boxes closed on the server before all of their codes`,
    );
    for (const p of problems.slice(0, 20)) print(`drill problem: ${p}`);
    return result;
  } finally {
    vi.useRealTimers();
    errorSpy.mockRestore();
    if (life) await endLife(life, false).catch(() => undefined);
    device.kill();
    await printer.close();
    await bo.close();
    rmSync(root, { recursive: true, force: true });
    rmSync(ptyFolder, { recursive: true, force: true });
  }
}
