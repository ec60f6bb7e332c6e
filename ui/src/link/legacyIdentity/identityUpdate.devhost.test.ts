// @vitest-environment node
// The identity update of a legacy key end to end: the real API client
// against the back-office test server, `station.json` and the database of
// the development host, the real transition queue.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import type { RecoveryState } from "../../host/root/recoveryPort";
import { applyMigrations } from "../../store/migrations";
import { readOperatorsMirror, replaceOperatorRoster } from "../../store/roster";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { ConfigTransitionQueue } from "../configTransitions";
import { ensureRecoveryRow, readRecoveryRow, readRecoverySummary, sealLegacyCredential } from "../recovery";
import { configCommands, type StationConfigRecord } from "../stationConfig";
import { createLegacyIdentityUpdate, legacyIdentityOrigin, readLegacyIdentityRefusals, type LegacyIdentityState } from "./index";

const TENANT = "t-1";
const seed = (): SeedData => ({
  tenants: [{ id: TENANT, organizationName: "Dorvane Dairy" }],
  lines: [{ id: "line-1", tenantId: TENANT, name: "Line 1" }],
  devices: [
    { id: "dev-line", tenantId: TENANT, name: "Station 1", lineId: "line-1", apiKey: "key-line" },
    { id: "dev-bare", tenantId: TENANT, name: "Station 2", lineId: null, apiKey: "key-bare" },
    { id: "dev-revoked", tenantId: TENANT, name: "Station 3", lineId: null, apiKey: "key-revoked", revoked: true },
  ],
  operators: [{ operatorId: "op-1", tenantId: TENANT, name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
});

connectedDevhost();
const config = configCommands();
let bo: Backoffice;
let db: StationDb;
let machineId: string;

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
  machineId = (await config.readConfig()).machineId;
});
afterAll(() => bo.close());
beforeEach(async () => {
  await bo.control.reset(seed());
  // Every case is a first start of its own workstation.
  await db.run("DELETE FROM station_device_recovery");
  await db.run("DELETE FROM station_device_owners");
  await db.run("DELETE FROM station_meta WHERE key LIKE 'legacy_identity_refused:%'");
});

/** Writes a bare-key enrolment, as the service connection does, and runs one update over it. */
async function legacyStation(apiKey: string, serverUrl: string | null = bo.url, restarted = false) {
  await config.writeConfig(serverUrl === null ? { machineId, apiKey } : { machineId, apiKey, serverUrl });
  // As the root does at start-up: the refusals of earlier runs are read first.
  const storedRefusals = restarted ? await readLegacyIdentityRefusals(db) : undefined;
  let current: StationConfigRecord | null = await config.readConfig();
  // As at start-up: a bare key with no local work owns nothing yet.
  expect(await ensureRecoveryRow(db, current)).toEqual({ owner: null, phase: "active" });
  const states: Array<LegacyIdentityState | null> = [];
  const completed: Array<{ record: StationConfigRecord; recovery: RecoveryState }> = [];
  const sealed: unknown[] = [];
  const fatal: unknown[] = [];
  const update = createLegacyIdentityUpdate(
    {
      db,
      queue: new ConfigTransitionQueue(),
      config,
      ensureRecoveryRow,
      readRecoverySummary: (d) => readRecoverySummary(d),
      sealLegacyCredential,
      currentRecord: () => current,
      storedRefusals,
    },
    {
      state: (s) => states.push(s),
      completed: (r) => {
        completed.push(r);
        current = r.record;
      },
      sealed: (r) => {
        sealed.push(r);
        current = (r as { record: StationConfigRecord }).record;
      },
      fatal: (e) => fatal.push(e),
    },
  );
  const inputs = () => {
    const origin = legacyIdentityOrigin(current, bo.url);
    return { record: current, origin, client: origin && current ? createStationApiClient({ ...current, serverUrl: origin }) : null };
  };
  const identityCalls = () => bo.control.requests({ method: "GET", path: "/station/identity" }).length;
  return {
    states,
    completed,
    sealed,
    fatal,
    identityCalls,
    state: () => states.at(-1) ?? null,
    async start() {
      update.update(inputs());
      await update.settled();
    },
    async online() {
      update.online();
      await update.settled();
    },
  };
}

describe("the identity update against the test server", () => {
  it("completes station.json from the identity of a device on a line", async () => {
    const s = await legacyStation("key-line");
    await s.start();
    const expected = {
      machineId,
      deviceId: "dev-line",
      tenantId: TENANT,
      deviceName: "Station 1",
      organizationName: "Dorvane Dairy",
      lineId: "line-1",
      lineName: "Line 1",
      apiKey: "key-line",
      serverUrl: bo.url,
    };
    expect(await config.readConfig()).toEqual(expected);
    expect(s.completed.map((c) => c.record)).toEqual([expected]);
    expect(s.states).toEqual(["resolving", null]);
    expect(s.identityCalls()).toBe(1);
    // The completed enrolment owns the local data from now on, under this key.
    const owner = s.completed[0]!.recovery.owner;
    expect(s.completed[0]!.recovery.phase).toBe("active");
    expect(owner).toMatchObject({ tenantId: TENANT, deviceId: "dev-line" });
    const row = await readRecoveryRow(db);
    expect(await db.all("SELECT credential_hash FROM station_device_owners")).toEqual([{ credential_hash: row!.activeHash }]);
  });

  it("a device without a line leaves line id and name out; an enrolment without address uses the default origin", async () => {
    const s = await legacyStation("key-bare", null);
    await s.start();
    const record = await config.readConfig();
    expect(record).toMatchObject({ deviceId: "dev-bare", deviceName: "Station 2", serverUrl: bo.url, apiKey: "key-bare" });
    expect(record).not.toHaveProperty("lineId");
    expect(record).not.toHaveProperty("lineName");
  });

  it.each([
    ["a device without `line`", { body: { device: { id: "dev-bare", name: "Station 2", tenantId: TENANT, organizationName: "Dorvane Dairy" } } }],
    ["a body that does not parse", { malformed: true }],
    ["a proxy's error page", { status: 502, html: true }],
    ["a server error", { status: 500, body: { message: "boom" } }],
  ])("%s: degraded, the key kept; online again asks once more", async (_case, fault) => {
    bo.control.fault({ path: "/station/identity", ...fault });
    const s = await legacyStation("key-bare");
    await s.start();
    expect(s.state()).toBe("degraded");
    expect(await config.readConfig()).toEqual({ machineId, apiKey: "key-bare", serverUrl: bo.url });
    await s.online();
    expect(s.identityCalls()).toBe(2);
    expect(s.state()).toBe("degraded");
  });

  it("a server that cannot be reached: degraded, the key kept", async () => {
    // The enrolment's own valid address is used, not the built-in origin.
    const s = await legacyStation("key-line", "http://127.0.0.1:9");
    await s.start();
    expect(await config.readConfig()).toEqual({ machineId, apiKey: "key-line", serverUrl: "http://127.0.0.1:9" });
    expect(s.state()).toBe("degraded");
    expect(s.identityCalls()).toBe(0);
  });

  it("a key unknown to the server is rejected; station.json keeps it and nothing asks again", async () => {
    const s = await legacyStation("key-nobody-knows");
    await s.start();
    expect(s.state()).toBe("rejected");
    await s.online();
    expect(s.identityCalls()).toBe(1);
    expect(await config.readConfig()).toEqual({ machineId, apiKey: "key-nobody-knows", serverUrl: bo.url });
    expect(s.sealed).toEqual([]);
  });

  it("a key the server refused stays refused after a restart: rejected at once, the server not asked again", async () => {
    const first = await legacyStation("key-nobody-knows");
    await first.start();
    expect(first.state()).toBe("rejected");
    expect(first.identityCalls()).toBe(1);

    const again = await legacyStation("key-nobody-knows", bo.url, true);
    await again.start();
    await again.online();
    expect(again.states).toEqual(["rejected"]);
    expect(again.identityCalls()).toBe(1);

    // Another key of the same station is asked about as before.
    const other = await legacyStation("key-bare", bo.url, true);
    await other.start();
    expect(other.completed).toHaveLength(1);
    expect(other.identityCalls()).toBe(2);
  });

  it("a revoked key is sealed: the key leaves station.json and the roster is sealed without an owner", async () => {
    const roster = await createStationApiClient({ machineId, serverUrl: bo.url, apiKey: "key-line" }).get<{ items: unknown }>("/station/operators");
    await replaceOperatorRoster(db, roster!.items);
    expect(await readOperatorsMirror(db)).toHaveLength(1);
    const s = await legacyStation("key-revoked");
    await s.start();
    expect(s.state()).toBe("rejected");
    expect(await config.readConfig()).toEqual({ machineId, serverUrl: bo.url });
    expect(s.sealed).toEqual([{ record: { machineId, serverUrl: bo.url }, recovery: { owner: null, phase: "owner_unresolved" }, summary: expect.any(Object) }]);
    expect(await readOperatorsMirror(db)).toEqual([]);
    expect(await readRecoveryRow(db)).toMatchObject({ ownerJson: null, phase: "owner_unresolved", activeHash: null });
    const meta = await db.all<{ key: string; value: string }>("SELECT key, value FROM station_meta WHERE key IN ('operators_blocked', 'sealed_operator_roster_v1') ORDER BY key");
    expect(meta).toEqual([{ key: "operators_blocked", value: "1" }]);
    expect(s.fatal).toEqual([]);
  });
});
