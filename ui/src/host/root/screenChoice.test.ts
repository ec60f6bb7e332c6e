import { describe, expect, it } from "vitest";
import { chooseScreen, type ScreenInputs } from "./screenChoice";

const fresh = { machineId: "m-1" };
const enrolled = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key", serverUrl: "http://127.0.0.1:1" };
const legacy = { machineId: "m-1", apiKey: "key", serverUrl: "http://127.0.0.1:1" };
const sealed = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", serverUrl: "http://127.0.0.1:1" };

const base: ScreenInputs = {
  fatal: null,
  recoveryPhase: "active",
  record: enrolled,
  legacyIdentityOrigin: null,
  legacyIdentity: null,
  credentialRecovery: null,
  setupOpen: false,
  signedIn: false,
};

describe("the screen choice, first match wins", () => {
  it.each<[string, Partial<ScreenInputs>, ReturnType<typeof chooseScreen>]>([
    ["a schema that could not be applied, before any enrolment", { fatal: "database", record: null, recoveryPhase: null }, { kind: "fatal", reason: "database" }],
    ["an enrolment that could not be read, over everything else", { fatal: "recovery", signedIn: true }, { kind: "fatal", reason: "recovery" }],
    ["saved data without a provable owner", { recoveryPhase: "owner_unresolved", signedIn: true }, { kind: "fatal", reason: "owner_unresolved" }],
    ["the enrolment not read yet", { record: null, recoveryPhase: null }, { kind: "booting" }],
    ["a legacy key without a trusted origin", { record: legacy, credentialRecovery: "sealing" }, { kind: "legacy", view: "missing-origin" }],
    ["a credential recovery sealing", { credentialRecovery: "sealing", signedIn: true }, { kind: "credential-recovery", phase: "sealing" }],
    ["a credential recovery ready for pairing", { record: sealed, credentialRecovery: "ready" }, { kind: "credential-recovery", phase: "ready" }],
    ["a rejected legacy identity", { record: legacy, legacyIdentityOrigin: "http://127.0.0.1:1", legacyIdentity: "rejected" }, { kind: "legacy", view: "rejected" }],
    ["a legacy key whose identity is being resolved", { record: legacy, legacyIdentityOrigin: "http://127.0.0.1:1" }, { kind: "legacy", view: "resolving" }],
    ["a legacy key waiting for a connection", { record: legacy, legacyIdentityOrigin: "http://127.0.0.1:1", legacyIdentity: "degraded" }, { kind: "legacy", view: "degraded" }],
    ["a new station", { record: fresh }, { kind: "pairing" }],
    ["a new station whose pairing asked for setup", { record: fresh, setupOpen: true }, { kind: "setup" }],
    ["a sealed key cleared at start-up", { record: sealed }, { kind: "pairing" }],
    ["an enrolled station without an operator", {}, { kind: "login" }],
    ["an enrolled station with an operator", { signedIn: true }, { kind: "floor" }],
  ])("%s", (_case, inputs, expected) => {
    expect(chooseScreen({ ...base, ...inputs })).toEqual(expected);
  });
});
