// @vitest-environment node
// The sound settings on the real database, before and after the schema.
import { afterAll, beforeAll, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb } from "../../store/station-db";
import { readSoundSettings, writeSoundSettings } from "./sound";

connectedDevhost();


it("reads the defaults before the schema exists, then stores and replaces the settings in one row", async () => {
  const db = createStationDb();
  expect(await readSoundSettings(db)).toEqual({ muted: false, volume: 1 });
  await applyMigrations(db, migrationStatements.filter((s) => s.object === "station_meta"));
  await writeSoundSettings(db, { muted: true, volume: 0.3 });
  await writeSoundSettings(db, { muted: false, volume: 0.7 });
  expect(await readSoundSettings(db)).toEqual({ muted: false, volume: 0.7 });
  expect(await db.all("SELECT value FROM station_meta WHERE key = 'sound_settings'")).toEqual([{ value: '{"muted":false,"volume":0.7}' }]);
});
