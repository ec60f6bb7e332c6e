// @vitest-environment node
// Crash safety of the scan write on the real database: a stream of scans
// from several writers while the process that holds the database is killed
// outright, again and again. After each restart every accepted code has its
// journal and delivery rows, every delivery row with a code has its code,
// and every write that was answered is there.
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, it } from "vitest";
import { connectDevhost, disconnect } from "../../bridge";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { startDevhostAt, type KillableDevhost } from "../../../test/killable-devhost";
import { GTIN_A, km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { writeScanRecords } from "./scanWrite";
import type { CodeRecord, ScanEvent } from "./records";

const KILLS = 24;
const WRITERS = 4;

const root = mkdtempSync(join(tmpdir(), "dorvane-crash-"));
const databaseJournal = join(root, "config", "app.dorvane.station", "station-mirror.db-journal");
let host: KillableDevhost | undefined;

afterAll(async () => {
  disconnect();
  await host?.stop();
  rmSync(root, { recursive: true, force: true });
});

// A small seeded generator, so a failing run can be repeated from its seed.
function generator(seed: number) {
  let s = seed >>> 0;
  return (n: number) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

async function restart(): Promise<StationDb> {
  disconnect();
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  const db = createStationDb();
  await applyMigrations(db);
  return db;
}

async function count(db: StationDb, sql: string): Promise<number> {
  return Number((await db.all<{ n: number }>(sql))[0]!.n);
}

async function checkInvariants(db: StationDb, acknowledged: ReadonlyArray<ScanEvent>): Promise<void> {
  expect(await db.all("PRAGMA integrity_check")).toEqual([{ integrity_check: "ok" }]);
  // Every accepted code was journalled and queued with it.
  expect(await count(db, `SELECT COUNT(*) AS n FROM codes_mirror c
    WHERE NOT EXISTS (SELECT 1 FROM scan_events_mirror e WHERE e.code_hash = c.code_hash AND e.verdict = 'ok' AND e.scanned_at = c.scanned_at)
       OR NOT EXISTS (SELECT 1 FROM outbox o WHERE o.code_hash = c.code_hash AND o.scanned_at = c.scanned_at)`)).toBe(0);
  // Every delivery row with a code has its code, once.
  expect(await count(db, `SELECT COUNT(*) AS n FROM outbox o
    WHERE o.code_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM codes_mirror c WHERE c.code_hash = o.code_hash)`)).toBe(0);
  expect(await count(db, `SELECT COUNT(*) AS n FROM (
    SELECT code_hash FROM outbox WHERE code_hash IS NOT NULL GROUP BY code_hash HAVING COUNT(*) > 1)`)).toBe(0);
  // Journal and delivery rows come in pairs.
  expect(await count(db, `SELECT COUNT(*) AS n FROM scan_events_mirror e
    WHERE NOT EXISTS (SELECT 1 FROM outbox o WHERE o.raw = e.raw AND o.scanned_at = e.scanned_at AND o.verdict = e.verdict)`)).toBe(0);
  expect(await count(db, `SELECT COUNT(*) AS n FROM outbox o
    WHERE NOT EXISTS (SELECT 1 FROM scan_events_mirror e WHERE o.raw = e.raw AND o.scanned_at = e.scanned_at AND o.verdict = e.verdict)`)).toBe(0);
  expect(await count(db, "SELECT COUNT(*) AS n FROM scan_events_mirror")).toBe(await count(db, "SELECT COUNT(*) AS n FROM outbox"));
  // A write that was answered survived the crash, with its verdict.
  const stored = new Set(
    (await db.all<{ k: string }>("SELECT scanned_at || ' ' || verdict AS k FROM scan_events_mirror")).map((r) => r.k),
  );
  for (const event of acknowledged) expect(stored, event.scannedAt).toContain(`${event.scannedAt} ${event.verdict}`);
}

it(`keeps every scan whole over ${KILLS} kills of the process that holds the database`, { timeout: 300_000 }, async () => {
  const seed = Date.now() >>> 0;
  const random = generator(seed);
  console.info(`crash test seed ${seed}`);
  let db = await restart();
  const acknowledged: ScanEvent[] = [];
  const storedSerials: string[] = [];
  let sequence = 0;
  let hotJournals = 0;
  let interruptedWrites = 0;

  // Unique times, so journal and delivery rows pair up by time.
  const nextScan = (): { event: ScanEvent; code: CodeRecord | null } => {
    sequence += 1;
    const scannedAt = new Date(Date.UTC(2026, 2, 1) + sequence).toISOString();
    const kind = random(10);
    const base = { eventId: crypto.randomUUID(), shiftId: "shift-crash", terminalId: "term-1", scannedAt, operatorId: "op-1" };
    if (kind < 2) return { event: { ...base, raw: `junk ${sequence}`, verdict: "invalid" }, code: null };
    // Now and then a code that may be stored already: a unique failure.
    const serial = kind < 4 && storedSerials.length > 0 ? storedSerials[random(storedSerials.length)]! : `C${sequence}`;
    const codeHash = serial.padStart(64, "0").replace(/[^0-9a-f]/g, "c");
    return {
      event: { ...base, raw: km(GTIN_A, serial), verdict: "ok" },
      code: { codeHash, shiftId: "shift-crash", gtin14: GTIN_A, serial, scannedAt, boxId: `box-${random(5)}` },
    };
  };

  for (let round = 0; round < KILLS; round++) {
    const killAfter = 1 + random(40);
    const killTurns = random(30);
    let answered = 0;
    let inFlight = 0;
    let killing: Promise<void> | null = null;
    const current = host!;

    const writer = async () => {
      while (!killing) {
        const { event, code } = nextScan();
        inFlight += 1;
        try {
          const result = await writeScanRecords(db, event, code);
          if (result.storedCode) storedSerials.push(code!.serial);
          acknowledged.push(event);
        } catch {
          // The host died under the write; whatever it did is judged below.
          interruptedWrites += 1;
          return;
        } finally {
          inFlight -= 1;
        }
        answered += 1;
        if (answered === killAfter && !killing) {
          killing = (async () => {
            // A few turns of the event loop, so the kill lands at varying
            // points of the other writers' requests.
            for (let i = 0; i < killTurns; i++) await new Promise<void>((r) => setImmediate(r));
            await current.kill();
          })();
        }
      }
    };
    await Promise.all(Array.from({ length: WRITERS }, writer));
    await killing;
    if (existsSync(databaseJournal) && statSync(databaseJournal).size > 0) hotJournals += 1;
    db = await restart();
    await checkInvariants(db, acknowledged);
    expect(inFlight).toBe(0);
  }

  console.info(`crash test: ${KILLS} kills, ${acknowledged.length} answered writes, ${interruptedWrites} cut off, ${hotJournals} kills left a rollback journal`);
  expect(acknowledged.length).toBeGreaterThan(KILLS);
  expect(await count(db, "SELECT COUNT(*) AS n FROM codes_mirror")).toBeGreaterThan(0);
});
