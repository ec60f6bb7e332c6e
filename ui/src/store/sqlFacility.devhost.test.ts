// @vitest-environment node
// The shell's SQL facility and the atomic executor as the page reaches them:
// the real development host, the real native code and a real database file
// in a fresh configuration folder.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../test/devhost";
import { invoke } from "../bridge";
import { createStationDb, STATION_DATABASE } from "./station-db";

const devhost = connectedDevhost();


const db = STATION_DATABASE;
const execute = (query: string, values: unknown[] = []) => invoke("plugin:sql|execute", { db, query, values });
const select = (query: string, values: unknown[] = []) => invoke("plugin:sql|select", { db, query, values });

describe("the SQL facility from the page", () => {
  it("refuses to load any other database and creates nothing for it", async () => {
    for (const other of ["sqlite:other.db", "sqlite:../station-mirror.db", "sqlite:/tmp/station-mirror.db", "station-mirror.db"]) {
      await expect(invoke("plugin:sql|load", { db: other })).rejects.toBe("only sqlite:station-mirror.db can be loaded");
    }
    expect(existsSync(devhost().dataDir)).toBe(false);
  });

  it("creates station-mirror.db in the configuration folder on load", async () => {
    const file = join(devhost().dataDir, "station-mirror.db");
    expect(existsSync(file)).toBe(false);
    await expect(invoke("plugin:sql|load", { db })).resolves.toBe(db);
    expect(existsSync(file)).toBe(true);
  });

  it("runs both statements of a two-statement text", async () => {
    const answer = await execute(
      "CREATE TABLE IF NOT EXISTS page_item(id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, n INTEGER);\n" +
        "CREATE INDEX IF NOT EXISTS page_item_n ON page_item(n);",
    );
    expect(answer).toEqual({ rowsAffected: 0, lastInsertId: 0 });
    await expect(select("SELECT type, name FROM sqlite_master WHERE name LIKE 'page_item%' ORDER BY name")).resolves.toEqual([
      { type: "table", name: "page_item" },
      { type: "index", name: "page_item_n" },
    ]);
  });

  it("answers rows affected and the last row id, and shows SQLite's message for a duplicate", async () => {
    await expect(execute("INSERT INTO page_item(code, n) VALUES (?, ?)", ["A-1", 1])).resolves.toEqual({
      rowsAffected: 1,
      lastInsertId: 1,
    });
    const duplicate = execute("INSERT INTO page_item(code, n) VALUES (?, ?)", ["A-1", 2]);
    await expect(duplicate).rejects.toBe("UNIQUE constraint failed: page_item.code");
  });

  it("keeps integers beyond 2^53 exact on the way back", async () => {
    await execute("INSERT INTO page_item(code, n) VALUES (?, ?), (?, ?)", ["big", "9223372036854775807", "safe", 9007199254740991]);
    await expect(select("SELECT code, n, typeof(n) AS t FROM page_item WHERE code IN ('big', 'safe') ORDER BY code")).resolves.toEqual([
      { code: "big", n: "9223372036854775807", t: "integer" },
      { code: "safe", n: 9007199254740991, t: "integer" },
    ]);
  });

  it("serves the station handle: run, all and an atomic batch on the same file", async () => {
    const station = createStationDb();
    await station.run(
      "CREATE TABLE IF NOT EXISTS page_guard(v INTEGER);\n" +
        "CREATE TRIGGER IF NOT EXISTS page_guard_check BEFORE INSERT ON page_guard WHEN NEW.v < 0 " +
        "BEGIN SELECT RAISE(ABORT, 'PAGE_GUARD_REFUSED'); END;",
    );
    await expect(
      station.atomic([
        { sql: "INSERT INTO page_guard(v) VALUES (?)", values: [1] },
        { sql: "SELECT * FROM page_guard" },
        { sql: "UPDATE page_guard SET v = v + 1", expectedChanges: 1 },
      ]),
    ).resolves.toEqual([1, 0, 1]);

    const raised = station.atomic([
      { sql: "INSERT INTO page_guard(v) VALUES (?)", values: [5] },
      { sql: "INSERT INTO page_guard(v) VALUES (?)", values: [-1] },
    ]);
    await expect(raised).rejects.toMatch(/^station transaction failed: .*PAGE_GUARD_REFUSED/);
    await expect(station.atomic([{ sql: "UPDATE page_guard SET v = 0", expectedChanges: 2 }])).rejects.toBe(
      "station transaction owner conflict",
    );
    await expect(station.all("SELECT v FROM page_guard")).resolves.toEqual([{ v: 2 }]);
  });
});
