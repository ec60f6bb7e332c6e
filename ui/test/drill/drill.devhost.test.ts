// @vitest-environment node
// The crash and outage drill in its short form (see docs/drill.md for the long
// form and the broken-build check): at least 20 kills of the station
// process and one outage of simulated minutes; nothing accepted is lost or
// delivered twice, no box holds more than its capacity, and the server never
// has a closed box before all of its codes.
import { expect, it } from "vitest";
import { runDrill } from "./drill";

const env = (name: string, fallback: number) => (process.env[name] ? Number(process.env[name]) : fallback);
const KILLS = env("DRILL_KILLS", 20);
const OUTAGE_MINUTES = env("DRILL_OUTAGE_MINUTES", 5);
const SEED = env("DRILL_SEED", Date.now() >>> 0);
// Test-only: the journal's writes of one scan committed one by one.
const SPLIT_WRITES = process.env.DRILL_BROKEN_JOURNAL === "1";

it(`loses nothing and delivers nothing twice over ${KILLS} kills and ${OUTAGE_MINUTES} simulated minutes of outage`, { timeout: 60 * 60_000 }, async () => {
  console.info(`drill seed ${SEED}${SPLIT_WRITES ? " (broken journal: writes committed one by one)" : ""}`);
  const result = await runDrill({ seed: SEED, kills: KILLS, outageMinutes: OUTAGE_MINUTES, splitWrites: SPLIT_WRITES });
  expect(result.problems).toEqual([]);
  expect({
    duplicates: result.duplicates,
    losses: result.losses,
    strays: result.strays,
    ssccReused: result.ssccReused,
    outboxLeft: result.outboxLeft,
    boxesOverCapacity: result.boxesOverCapacity,
    serverShortBoxes: result.serverShortBoxes,
  }).toEqual({
    duplicates: 0,
    losses: 0,
    strays: 0,
    ssccReused: 0,
    outboxLeft: 0,
    boxesOverCapacity: 0,
    serverShortBoxes: 0,
  });
  // The crash cases placed on purpose: kills between a box's last code and
  // its close, and a restart while the server is away, back to work without it.
  expect(result.closeKills).toBeGreaterThanOrEqual(1);
  expect(result.offlineRejoins).toBeGreaterThanOrEqual(1);
  expect(result.kills).toBeGreaterThanOrEqual(KILLS);
  expect(result.restarts).toBe(result.kills);
  expect(result.simulatedMinutes).toBeGreaterThanOrEqual(OUTAGE_MINUTES);
  expect(result.accepted).toBeGreaterThan(0);
  expect(result.boxesClosed).toBeGreaterThan(0);
});
