// @vitest-environment node
// The check record in the real `station_meta` through the development host:
// written, read back, replaced, and a stored value that cannot be trusted
// read as none.
import { beforeAll, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../test/devhost";
import { applyMigrations } from "../store/migrations";
import { createStationDb, type StationDb } from "../store/station-db";
import { readUpdateRecord, UPDATE_STATE_KEY, writeUpdateRecord, type UpdateCheckRecord } from "./record";

connectedDevhost();

const NOW = Date.parse("2026-03-02T12:00:00.000Z");
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});

const store = (value: unknown) =>
  db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [UPDATE_STATE_KEY, value as string]);

describe("the update check record", () => {
  it("is written once, replaced, and read back as written", async () => {
    const first: UpdateCheckRecord = { schemaVersion: 1, lastAttemptAt: "2026-03-02T11:00:00.000Z", lastSuccessfulCheckAt: null, available: null };
    await writeUpdateRecord(db, first, NOW);
    expect(await readUpdateRecord(db, NOW)).toEqual(first);
    const second: UpdateCheckRecord = { ...first, lastSuccessfulCheckAt: "2026-03-02T11:00:01.000Z", available: { version: "2.2.0", publishedAt: "2026-03-01T10:00:00.000Z" } };
    await writeUpdateRecord(db, second, NOW);
    expect(await readUpdateRecord(db, NOW)).toEqual(second);
    const rows = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM station_meta WHERE key = ?", [UPDATE_STATE_KEY]);
    expect(rows[0]!.n).toBe(1);
  });

  it("refuses to write a record that breaks its form", async () => {
    const bad = { schemaVersion: 1, lastAttemptAt: "2026-03-02T11:00:00Z", lastSuccessfulCheckAt: null, available: null } as UpdateCheckRecord;
    await expect(writeUpdateRecord(db, bad, NOW)).rejects.toThrow("invalid station update state");
  });

  it.each([
    ["a number", 42],
    ["invalid JSON", "{\"schemaVersion\":1"],
    ["a lone surrogate in the version", JSON.stringify({ schemaVersion: 1, lastAttemptAt: null, lastSuccessfulCheckAt: null, available: { version: "2.2.0\uD800", publishedAt: "2026-03-01T10:00:00.000Z" } })],
    ["over 2,048 bytes", JSON.stringify({ schemaVersion: 1, lastAttemptAt: null, lastSuccessfulCheckAt: null, available: null }) + " ".repeat(2100)],
  ])("reads %s as none", async (_name, value) => {
    await store(value);
    expect(await readUpdateRecord(db, NOW)).toBeNull();
  });
});
