// @vitest-environment node
// The work screen's running count of a shift's processed codes on the real
// database: it reads the store only when it cannot know the count, and a
// change committed by the sync engine's passes makes it read again.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { recordConflicts } from "../../link/sync/conflicts";
import { createChangeSignal, processedCodesChanged } from "../../store/changeSignals";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { codeRecord, scanEvent, wipeJournal } from "../../../test/fixtures/floor/journal/journalFixtures";
import { createProcessedCount } from "./processedCount";
import { writeScanRecords } from "./scanWrite";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(async () => {
  await wipeJournal(db);
  await db.run("DELETE FROM conflicts_mirror");
});

const hash = (n: number) => n.toString(16).padStart(64, "0");
const accept = (n: number) => writeScanRecords(db, scanEvent(), codeRecord({ codeHash: hash(n), serial: `S${n}` }));
const release = (n: number) => db.run("DELETE FROM codes_mirror WHERE code_hash = ?", [hash(n)]);

// The database, counting its reads.
function counted(): { db: Pick<StationDb, "all">; reads: () => number } {
  let reads = 0;
  return {
    db: { all: (sql, values) => ((reads += 1), db.all(sql, values)) },
    reads: () => reads,
  };
}

describe("createProcessedCount", () => {
  it("reads once, then counts along; a forgotten count is read again", async () => {
    const store = counted();
    const count = createProcessedCount(store.db, "shift-1", { signal: createChangeSignal() });
    await accept(1);
    expect(await count.afterAccepted()).toBe(1);
    await accept(2);
    expect(await count.afterAccepted()).toBe(2);
    expect(store.reads()).toBe(1);
    await release(1);
    count.forget();
    await accept(3);
    expect(await count.afterAccepted()).toBe(2);
    expect(store.reads()).toBe(2);
  });

  it("reads every time for a printing shift", async () => {
    const store = counted();
    const count = createProcessedCount(store.db, "shift-1", { alwaysRead: true, signal: createChangeSignal() });
    await accept(1);
    await count.afterAccepted();
    await accept(2);
    expect(await count.afterAccepted()).toBe(2);
    expect(store.reads()).toBe(2);
  });

  it("reads again after a change signalled between two scans", async () => {
    const signal = createChangeSignal();
    const count = createProcessedCount(db, "shift-1", { signal });
    await accept(1);
    await accept(2);
    expect(await count.afterAccepted()).toBe(2);
    await release(1);
    signal.notify();
    await accept(3);
    expect(await count.afterAccepted()).toBe(2);
  });

  it("does not keep a count read while a change was signalled", async () => {
    const signal = createChangeSignal();
    // The change commits and is signalled while the count is on its way.
    const racing: Pick<StationDb, "all"> = {
      async all(sql, values) {
        const rows = await db.all(sql, values);
        await release(1);
        signal.notify();
        return rows as never;
      },
    };
    const count = createProcessedCount(racing, "shift-1", { signal });
    await accept(1);
    await accept(2);
    expect(await count.afterAccepted()).toBe(2);
    await accept(3);
    // Read again: 2 and 3 are left (the first went while the count was read).
    expect(await count.afterAccepted()).toBe(2);
  });

  it("is told by the conflict pass", async () => {
    const before = processedCodesChanged.count();
    await recordConflicts(db, [], "2026-03-01T09:00:00.000Z");
    expect(processedCodesChanged.count()).toBe(before);
    await accept(1);
    await recordConflicts(db, [{ codeHash: hash(1), winningTerminalId: "other", winningScannedAt: "2026-03-01T07:00:00.000Z" }], "2026-03-01T09:00:00.000Z");
    expect(processedCodesChanged.count()).toBe(before + 1);
  });
});
