// The offline-grant step of a shift entry over the real database: the
// install state row decides whether the grant engine is asked at all.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { isOfflineGrantDenied } from "../../link/grants/offlineGrantDenied";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { entryAdmission, SHIFT_SCAN_EVENT, SHIFT_START_CAPABILITY, type AdmitTaskWorkInput, type EntryGrantSteps, type TaskAdmissionEngine } from "./admission";
import { noReplacement } from "../../../test/fixtures/floor/orchestration/floorPorts";

connectedDevhost();
const db = createStationDb();
const generation = createCredentialGeneration("device-key");
type Identity = { generation: typeof generation | null; tenantId: string | null; deviceId: string | null; serverUrl: string | null };
const identity: Identity = { generation, tenantId: "t-1", deviceId: "d-1", serverUrl: "http://127.0.0.1:1" };
const scope = { taskKind: "shift" as const, taskId: "s-1", scope: { shiftId: "s-1" } };

beforeAll(async () => {
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM offline_grant_install_state");
});

const install = () =>
  db.run(
    `INSERT INTO offline_grant_install_state (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode)
VALUES (1, 't-1', 'd-1', 'station', 3, 0, 'observe')`,
  );

// An engine that finds no grant for any task.
const noGrantFound: TaskAdmissionEngine = { admitTaskWork: async () => ({ allow: false, reason: "missing_grant" }) };

function admission(options: { engine?: TaskAdmissionEngine; grants?: EntryGrantSteps | null; link?: Partial<Identity> } = {}) {
  const forced: boolean[] = [];
  const port = entryAdmission({
    db,
    link: () => ({ ...identity, ...options.link }),
    grants: options.grants ?? null,
    engine: options.engine ?? noGrantFound,
    replacement: noReplacement,
    ensureScope: async (_shiftId, _generation, force) => (forced.push(force), scope),
  });
  return { port, forced };
}

describe("the offline-grant step of an entry", () => {
  it("asks nothing while no grants are installed, or without a credential or identity", async () => {
    let asked = 0;
    const engine: TaskAdmissionEngine = { admitTaskWork: async () => (asked++, { allow: false, reason: "denied" }) };
    expect(await admission({ engine }).port.admitShift("s-1", () => true)).toEqual({ kind: "none" });
    await install();
    for (const link of [{ generation: null }, { tenantId: null }, { deviceId: null }, { serverUrl: null }]) {
      expect(await admission({ engine, link }).port.admitShift("s-1", () => true)).toEqual({ kind: "none" });
    }
    expect(asked).toBe(0);
  });

  it("with grants installed and an engine that finds no grant, the entry is refused for a missing grant", async () => {
    await install();
    const refused = await admission().port.admitShift("s-1", () => true).catch((error: unknown) => error);
    expect(isOfflineGrantDenied(refused, "missing_grant")).toBe(true);
  });

  it("hands the engine the installed owner, the task, the scope and the grants' resuming; a refresh forces the scope", async () => {
    await install();
    const seen: AdmitTaskWorkInput[] = [];
    const engine: TaskAdmissionEngine = {
      admitTaskWork: async (input) => {
        seen.push(input);
        await input.refreshExecution();
        return { allow: true, observe: true };
      },
    };
    const steps: string[] = [];
    const grants: EntryGrantSteps = {
      installOfflineGrantConfiguration: async () => (steps.push("install"), Promise.reject(new Error("server down"))),
      ensureTaskGrants: async (task) => (steps.push(`grants ${task.taskKind} ${task.taskId}`), { resuming: true }),
    };
    const { port, forced } = admission({ engine, grants });
    expect(await port.admitShift("s-1", () => true)).toEqual({ kind: "admitted", observe: true });
    expect(steps).toEqual(["install", "grants shift s-1"]);
    expect(seen[0]).toMatchObject({
      execution: scope,
      resuming: true,
      owner: { tenantId: "t-1", deviceId: "d-1", kind: "station", credentialEpoch: 3 },
      capability: SHIFT_START_CAPABILITY,
      eventType: SHIFT_SCAN_EVENT,
      taskId: "s-1",
      generation,
    });
    // The stored scope is read before the task grants are asked for, and again for the admission.
    expect(forced).toEqual([false, false, true]);
  });

  it("a failing grants call counts as not resuming; an entry gone stale asks no engine", async () => {
    await install();
    const seen: boolean[] = [];
    const engine: TaskAdmissionEngine = { admitTaskWork: async (input) => (seen.push(input.resuming), { allow: true, observe: false }) };
    const grants: EntryGrantSteps = {
      installOfflineGrantConfiguration: async () => undefined,
      ensureTaskGrants: async () => Promise.reject(new Error("no task grant")),
    };
    expect(await admission({ engine, grants }).port.admitShift("s-1", () => true)).toEqual({ kind: "admitted", observe: false });
    expect(seen).toEqual([false]);
    expect(await admission({ engine, grants }).port.admitShift("s-1", () => false)).toEqual({ kind: "none" });
    expect(seen).toEqual([false]);
  });
});
