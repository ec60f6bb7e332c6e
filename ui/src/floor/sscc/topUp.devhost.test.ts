// @vitest-environment node
// The box serial top-up loop with its real parts: the back-office test
// server, the station's server client and the pool on the real database of
// the development host. Only the loop's timers are fake, so every wait is
// driven by the test; requests and statements run for real.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { countSsccSerialsLeft, insertSsccBlock, takeNextSsccSerial } from "../../store/sscc/pool";
import { createSsccTopUp, type SsccTopUp, type SsccTopUpOptions } from "./topUp";

connectedDevhost();

const PREFIX = "4607001234";
const SHIFT = "shift-1";
const KEY = "device-key-1";
const DEVICE = "device-1";
const TOP_UP = `/shifts/${SHIFT}/sscc/top-up`;

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [{ id: DEVICE, tenantId: "t-1", name: "Station", lineId: null, apiKey: KEY }],
  products: [{ id: "p-1", tenantId: "t-1", name: "Milk", printName: null, gtin14: "04601234567893" }],
  shifts: [{ id: SHIFT, tenantId: "t-1", productId: "p-1", status: "active" }],
});

let bo: Backoffice;
let db: StationDb;
let generation: CredentialGeneration;
let loops: SsccTopUp[] = [];

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run("DELETE FROM sscc_pool");
  await bo.control.reset(seed());
  bo.control.sscc.offer(SHIFT, { issuerPrefix: PREFIX, blockSize: 1000, nextSerial: 1000 });
  generation = createCredentialGeneration(KEY);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(async () => {
  for (const loop of loops) loop.stop();
  await Promise.all(loops.map((loop) => loop.idle()));
  loops = [];
  vi.useRealTimers();
});

interface LoopParts {
  db?: StationDb;
  isCurrent?: () => boolean;
  waitForDownloads?: () => Promise<void>;
  options?: SsccTopUpOptions;
}

function loop(parts: LoopParts = {}): SsccTopUp {
  const client = createStationApiClient(
    { machineId: "m-1", serverUrl: bo.url, apiKey: KEY },
    { credentialBoundary: { machineId: "m-1", generation } },
  );
  const created = createSsccTopUp(
    client,
    parts.db ?? db,
    SHIFT,
    PREFIX,
    generation,
    parts.waitForDownloads ?? (() => Promise.resolve()),
    parts.isCurrent ?? (() => true),
    parts.options,
  );
  loops.push(created);
  return created;
}

const posts = () => bo.control.requests({ method: "POST", path: TOP_UP });
const left = () => countSsccSerialsLeft(db, PREFIX, 0);
// A pool holding `n` box serials (serial 0 of a box block is never used).
const fill = (n: number) => insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 0, toSerial: n });

async function nudged(topUp: SsccTopUp): Promise<void> {
  topUp.nudge();
  await topUp.idle();
}

// Moves the loop's clock on and lets whatever run that starts finish.
async function advance(topUp: SsccTopUp, ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await topUp.idle();
}

describe("when the loop asks", () => {
  it("with 401 serials left sends nothing; with 400 left sends one request and stores the block", async () => {
    await fill(401);
    const topUp = loop();
    await nudged(topUp);
    expect(posts()).toHaveLength(0);

    expect(await takeNextSsccSerial(db, PREFIX, 0)).toBe(1);
    await nudged(topUp);
    expect(posts()).toHaveLength(1);
    expect(posts()[0]!.headers["x-api-key"]).toBe(KEY);
    expect(await left()).toBe(1400);
  });

  it("retries a failure after 15, 30, 60 and 60 s, and a success brings the delay back to 15 s", async () => {
    bo.control.sscc.script(SHIFT, { kind: "server-error", times: 5 });
    const topUp = loop();
    await nudged(topUp);
    expect(posts()).toHaveLength(1);

    for (const delay of [15_000, 30_000, 60_000, 60_000]) {
      const before = posts().length;
      await advance(topUp, delay - 1);
      expect(posts()).toHaveLength(before);
      await advance(topUp, 1);
      expect(posts()).toHaveLength(before + 1);
    }
    // The fifth scripted failure, then the server answers.
    await advance(topUp, 60_000);
    expect(posts().map((p) => p.status)).toEqual([500, 500, 500, 500, 500, 200]);
    expect(await left()).toBe(1000);

    // Drained again, the next failure waits the first delay once more.
    await db.run("UPDATE sscc_pool SET next_serial = to_serial + 1");
    bo.control.sscc.script(SHIFT, { kind: "server-error" });
    await nudged(topUp);
    await advance(topUp, 14_999);
    expect(posts()).toHaveLength(7);
    await advance(topUp, 1);
    expect(posts()).toHaveLength(8);
    expect(posts().at(-1)!.status).toBe(200);
  });

  it("stops for good after a 404 until a new loop starts", async () => {
    bo.control.sscc.script(SHIFT, { kind: "not-found" });
    const topUp = loop();
    await nudged(topUp);
    expect(posts().map((p) => p.status)).toEqual([404]);
    await nudged(topUp);
    await advance(topUp, 10 * 60_000);
    expect(posts()).toHaveLength(1);

    topUp.stop();
    await nudged(loop());
    expect(posts().map((p) => p.status)).toEqual([404, 200]);
  });

  it("checks again after 60 s while the pool stays at or below 400", async () => {
    bo.control.sscc.offer(SHIFT, { issuerPrefix: PREFIX, blockSize: 300 });
    const topUp = loop();
    await nudged(topUp);
    expect(await left()).toBe(300);
    await advance(topUp, 59_999);
    expect(posts()).toHaveLength(1);
    await advance(topUp, 1);
    expect(posts()).toHaveLength(2);
    expect(await left()).toBe(600);
  });

  it("waits 15 s at a time while offline and sends nothing until the network is back", async () => {
    let online = false;
    const topUp = loop({ options: { isOnline: () => online } });
    await nudged(topUp);
    for (let i = 0; i < 3; i++) await advance(topUp, 15_000);
    expect(posts()).toHaveLength(0);
    online = true;
    await advance(topUp, 15_000);
    expect(posts()).toHaveLength(1);
    expect(await left()).toBe(1000);
  });

  it("takes an issuer problem as valid", async () => {
    bo.control.sscc.offer(SHIFT, { issuerPrefix: PREFIX, issuerProblem: "issuer_gln_missing" });
    await nudged(loop());
    expect(await left()).toBe(1000);
  });
});

describe("answers that are refused", () => {
  it.each([
    ["an answer that is not a top-up answer", { kind: "malformed" } as const],
    ["a block beyond the prefix's capacity", { kind: "beyond-capacity" } as const],
  ])("stores nothing of %s and tries again after 15 s", async (_name, script) => {
    bo.control.sscc.script(SHIFT, script);
    const topUp = loop();
    await nudged(topUp);
    expect(posts()).toHaveLength(1);
    expect(await db.all("SELECT * FROM sscc_pool")).toEqual([]);
    await advance(topUp, 15_000);
    expect(posts()).toHaveLength(2);
    expect(await left()).toBe(1000);
  });

  it("stores nothing of an answer whose body is not JSON", async () => {
    bo.control.fault({ method: "POST", path: "/shifts/:id/sscc/top-up", malformed: true, times: 1 });
    const topUp = loop();
    await nudged(topUp);
    expect(await left()).toBe(0);
    await advance(topUp, 15_000);
    expect(posts().map((p) => p.status)).toEqual([200, 200]);
    expect(await left()).toBe(1000);
  });
});

describe("writing the pool", () => {
  it("deletes revoked blocks but keeps one the same answer sends again", async () => {
    await insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 1, toSerial: 100, consumedThroughSerial: 100 });
    await insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 101, toSerial: 200 });
    await insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 1, fromSerial: 1, toSerial: 100 });
    const resent = { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 101, toSerial: 200, consumedThroughSerial: 150 };
    bo.control.fault({
      method: "POST",
      path: "/shifts/:id/sscc/top-up",
      times: 1,
      status: 200,
      body: { blocks: [resent], revokedFrom: [1, 101], issuerProblem: null },
    });
    await nudged(loop());
    expect(await db.all("SELECT extension_digit, from_serial, next_serial FROM sscc_pool ORDER BY extension_digit, from_serial")).toEqual([
      { extension_digit: 0, from_serial: 101, next_serial: 151 },
      // Revocations of box serials leave pallet blocks alone.
      { extension_digit: 1, from_serial: 1, next_serial: 1 },
    ]);
  });

  it("writes only once running bundle downloads are done", async () => {
    let release!: () => void;
    let waiting!: () => void;
    const asked = new Promise<void>((resolve) => (waiting = resolve));
    const downloads = new Promise<void>((resolve) => (release = resolve));
    const topUp = loop({
      waitForDownloads: () => {
        waiting();
        return downloads;
      },
    });
    topUp.nudge();
    await asked;
    expect(posts()).toHaveLength(1);
    expect(await left()).toBe(0);
    release();
    await topUp.idle();
    expect(await left()).toBe(1000);
  });

  it("writes nothing when the credential was sealed while it waited for the downloads", async () => {
    let release!: () => void;
    const downloads = new Promise<void>((resolve) => (release = resolve));
    let waiting!: () => void;
    const asked = new Promise<void>((resolve) => (waiting = resolve));
    const topUp = loop({
      waitForDownloads: () => {
        waiting();
        return downloads;
      },
    });
    topUp.nudge();
    await asked;
    await sealCredentialGeneration(generation);
    release();
    await topUp.idle();
    expect(await left()).toBe(0);
    await advance(topUp, 60_000);
    expect(posts()).toHaveLength(1);
  });

  it("holds a commit lease while it writes, so sealing waits for the write", async () => {
    const order: string[] = [];
    let sealing: Promise<boolean> | undefined;
    const watched: StationDb = {
      ...db,
      run: async (sql, values) => {
        if (sql.startsWith("INSERT INTO sscc_pool") && !sealing) {
          sealing = sealCredentialGeneration(generation).then((started) => {
            order.push("sealed");
            return started;
          });
          order.push(generation.phase);
        }
        await db.run(sql, values);
        if (sql.startsWith("INSERT INTO sscc_pool")) order.push("stored");
      },
    };
    await nudged(loop({ db: watched }));
    expect(await sealing).toBe(true);
    expect(order).toEqual(["sealing", "stored", "sealed"]);
    expect(await left()).toBe(1000);
  });
});

describe("nudges", () => {
  it("send nothing for a loop that is stopped, no longer current, or whose credential is sealed", async () => {
    const stopped = loop();
    stopped.stop();
    await nudged(stopped);
    await nudged(loop({ isCurrent: () => false }));
    await sealCredentialGeneration(generation);
    await nudged(loop());
    expect(posts()).toHaveLength(0);
  });

  it("end the loop when the server revokes the key: no retry follows", async () => {
    bo.control.revokeDevice(DEVICE);
    const topUp = loop();
    await nudged(topUp);
    expect(posts().map((p) => p.status)).toEqual([401]);
    expect(generation.sealed).toBe(true);
    await advance(topUp, 60_000);
    expect(posts()).toHaveLength(1);
  });

  it("do nothing while a run is due on a timer, and stop cancels that timer", async () => {
    bo.control.sscc.script(SHIFT, { kind: "server-error" });
    const topUp = loop();
    await nudged(topUp);
    await advance(topUp, 10_000);
    await nudged(topUp);
    expect(posts()).toHaveLength(1);
    topUp.stop();
    await advance(topUp, 60_000);
    expect(posts()).toHaveLength(1);
  });

  it("made during a run add one run after it, however many they are", async () => {
    const counts: string[] = [];
    const watched: StationDb = {
      ...db,
      all: (sql, values) => {
        if (sql.includes("SUM(to_serial - next_serial + 1)")) counts.push(sql);
        return db.all(sql, values);
      },
    };
    const topUp = loop({ db: watched });
    topUp.nudge();
    topUp.nudge();
    topUp.nudge();
    await topUp.idle();
    // The first run counts before and after its request; the follow-up
    // finds the pool full and stops after counting.
    expect(counts).toHaveLength(3);
    expect(posts()).toHaveLength(1);
  });
});
