import { describe, expect, it } from "vitest";
import { translate } from "../../foundation/texts";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { StationConfigRecord } from "../../link/stationConfig";
import { resetCredentialFromSetup, RESET_FAILED_LOG } from "./credentialReset";
import type { RecoveryPort, RecoveryState } from "./recoveryPort";
import { recoveryStoreAbsent } from "../../../test/fixtures/host/root/absentServices";
import type { Enrolment } from "./startup";

const enrolled: StationConfigRecord = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key", serverUrl: "http://server" };
const OWNER = { serverOrigin: "http://server", tenantId: "t-1", deviceId: "d-1", kind: "station" as const };
const enrolment = (record: StationConfigRecord): Enrolment => ({ record, recovery: { owner: null, phase: "active" }, summary: null });

// The native configuration commands are the edge: a stored record the reset clears.
function run(record: StationConfigRecord | null, options: { generation?: boolean; afterClear?: Partial<StationConfigRecord> } = {}) {
  let stored = record ? { ...record } : null;
  const cleared: string[] = [];
  const published: Enrolment[] = [];
  const logged: string[] = [];
  const sealedState: RecoveryState = { owner: OWNER, phase: "sealed" };
  const recovery: RecoveryPort = {
    ...recoveryStoreAbsent,
    sealRecoveryForOwner: async () => void cleared.push("seal"),
    readRecoveryOwner: async () => sealedState,
  };
  const done = resetCredentialFromSetup({
    db: {} as StationDb,
    enrolment: record ? enrolment(record) : null,
    generation: options.generation === false ? null : createCredentialGeneration("key"),
    config: {
      readConfig: async () => ({ ...stored! }),
      writeConfig: async () => undefined,
      clearCredential: async () => {
        cleared.push("clear");
        const { apiKey: _drop, ...rest } = stored!;
        stored = { ...rest, ...options.afterClear };
      },
    },
    recovery,
    floorWork: () => [],
    runTransition: async (transition, publish) => {
      const result = await transition();
      publish?.(result);
      return result;
    },
    publish: (next) => void published.push(next),
    log: (message) => void logged.push(message),
  });
  return { done, cleared, published, logged };
}

describe("the credential reset of the setup screen", () => {
  it("clears the key and publishes the same station without it, with the census of its work", async () => {
    const r = run(enrolled);
    await r.done;
    // The key is sealed before it is cleared; the sealed owner goes with the census.
    expect(r.cleared).toEqual(["seal", "clear"]);
    expect(r.published.map((p) => p.recovery)).toEqual([{ owner: OWNER, phase: "sealed" }, { owner: OWNER, phase: "sealed" }]);
    expect(r.published.at(-1)!.record).toEqual({ machineId: "m-1", deviceId: "d-1", tenantId: "t-1", serverUrl: "http://server" });
    expect(r.published.at(-1)!.summary).toMatchObject({ total: 0 });
  });

  it.each([
    ["no enrolment", null, {}, false],
    ["no credential generation", enrolled, { generation: false }, false],
    ["a legacy key without a device id", { machineId: "m-1", apiKey: "key", serverUrl: "http://server" }, {}, false],
    ["another device read back", enrolled, { afterClear: { deviceId: "d-2" } }, true],
    ["a key still there after clearing", enrolled, { afterClear: { apiKey: "key" } }, true],
  ] as const)("fails with the setup text on %s", async (_case, record, options, clears) => {
    const r = run(record, options);
    await expect(r.done).rejects.toThrow(translate("setup.resetCredentialFailed"));
    expect(r.cleared.includes("clear")).toBe(clears);
    // Nothing without its key is published.
    expect(r.published.filter((p) => p.record.apiKey === undefined)).toEqual([]);
    expect(r.logged).toEqual([RESET_FAILED_LOG]);
  });
});
