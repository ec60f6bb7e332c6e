// @vitest-environment node
// The roster refresh end to end: the back-office test server's roster
// through the real API client into the real operator tables of the
// development host's database.
import { afterAll, afterEach, beforeAll, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient } from "../api";
import { applyMigrations } from "../../store/migrations";
import { isOperatorActive, readOperatorsMirror, type Operator } from "../../store/roster";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../store/station-db";
import { syncOperatorRoster } from "./rosterRefresh";

const KEY = "device-key-1";
const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [{ id: "device-1", tenantId: "t-1", name: "Station", lineId: null, apiKey: KEY }],
  operators: [
    { operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" },
    { operatorId: "op-2", tenantId: "t-1", name: "Boris Ivanov", login: "002", role: "operator", pin: "5678" },
  ],
});

connectedDevhost();
let bo: Backoffice;
let db: StationDb;

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(
    db,
    migrationStatements.filter((s) => ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object)),
  );
});
afterAll(() => bo.close());
afterEach(() => vi.restoreAllMocks());

it("a deactivation arrives even when another entry of the refreshed roster is malformed", async () => {
  const api = createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: KEY });
  const log = vi.fn();
  expect(await syncOperatorRoster(api, db, undefined, log)).toBe("updated");
  expect([await isOperatorActive(db, "op-1"), await isOperatorActive(db, "op-2")]).toEqual([true, true]);

  // The server's next roster deactivates Anna and carries Boris with a PIN
  // hash the station cannot check.
  const { items } = (await api.get<{ items: Operator[] }>("/station/operators"))!;
  const anna = items.find((o) => o.operatorId === "op-1")!;
  const boris = items.find((o) => o.operatorId === "op-2")!;
  bo.control.fault({ path: "/station/operators", status: 200, body: { items: [{ ...anna, active: false }, { ...boris, pinHash: "5678" }] } });
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});

  expect(await syncOperatorRoster(api, db, undefined, log)).toBe("updated");
  expect(log).not.toHaveBeenCalled();
  expect(await isOperatorActive(db, "op-1")).toBe(false);
  expect(await readOperatorsMirror(db)).toEqual([{ ...anna, active: false }]);
  expect(await isOperatorActive(db, "op-2")).toBe(false);
  expect(warn).toHaveBeenCalledWith("station: operator roster entry left out", { index: 1, operatorId: "op-2", reason: "malformed entry" });
});
