import { describe, expect, it } from "vitest";

import {
  normalizeTimestamp,
  parseClosureAnswer,
  parseReadinessReport,
  parseReadinessResponse,
  parseReplacementIntent,
  parseReplacementIntentAnswer,
  parseReplacementTombstone,
  replacementClientBuild,
} from "./wire";

const ID = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
const id = ID.toLowerCase();
const PREP = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

const intent = (change: Record<string, unknown> = {}) => ({
  intentId: ID,
  preparationId: PREP,
  credentialEpoch: 3,
  preparationRevision: 1,
  requestedAt: "2030-01-01 10:00:00",
  expiresAt: "2030-01-01T13:00:00+02:00",
  ...change,
});
const tombstone = (change: Record<string, unknown> = {}) => ({
  version: 1,
  state: "cancelled",
  intentId: ID,
  preparationId: PREP,
  credentialEpoch: 3,
  preparationRevision: 2,
  closedAt: "2030-01-01T11:00:00Z",
  ...change,
});
const report = (change: Record<string, unknown> = {}) => ({
  requestId: ID,
  intentId: ID,
  credentialEpoch: 3,
  reportSequence: 0,
  clientBuild: " station:1.2.3 ",
  storageRevision: 2,
  pending: { scans: 3, inventories: "unsupported", shiftClosures: 0, productLabels: 0, boxes: 0, exceptions: 0 },
  conflicts: 0,
  unknownPrints: "unsupported",
  activeTasks: [{ taskId: ID, kind: "shift" }],
  installedGrants: [{ grantId: PREP }],
  journal: { digest: "0".repeat(64), highestSequence: 7 },
  ...change,
});
const response = (change: Record<string, unknown> = {}) => ({
  requestId: ID,
  intentId: ID,
  receivedAt: "2030-01-01T10:00:01.5Z",
  unsupportedChannels: [],
  eligibility: { status: "blocked", reasons: ["pending_scans"] },
  ...change,
});

describe("timestamps", () => {
  it.each<[unknown, string | null]>([
    ["2030-01-01T10:00:00Z", "2030-01-01T10:00:00.000Z"],
    ["2030-01-01 10:00:00", "2030-01-01T10:00:00.000Z"],
    ["2030-01-01T10:00", "2030-01-01T10:00:00.000Z"],
    ["2030-01-01T12:30:00.123456789+02:30", "2030-01-01T10:00:00.123Z"],
    ["2030-01-01T01:00:00-0100", "2030-01-01T02:00:00.000Z"],
    ["2030-02-30T10:00:00Z", null],
    ["2030-01-01T24:00:00Z", null],
    ["2030-01-01", null],
    ["2030-01-01T10:00:00Z ", null],
    ["0050-06-15T10:00:00Z", "0050-06-15T10:00:00.000Z"],
    ["0000-02-29 00:00:00", "0000-02-29T00:00:00.000Z"],
    ["0099-12-31T23:30:00.5-01:00", "0100-01-01T00:30:00.500Z"],
    [1_893_492_000_000, null],
    ["9".repeat(100_000), null],
  ])("%j → %j", (value, expected) => {
    expect(normalizeTimestamp(value)).toBe(expected);
  });
});

describe("intent, tombstone and answers", () => {
  it("lower-cases ids and normalises times", () => {
    expect(parseReplacementIntent(intent())).toEqual({
      intentId: id,
      preparationId: PREP,
      credentialEpoch: 3,
      preparationRevision: 1,
      requestedAt: "2030-01-01T10:00:00.000Z",
      expiresAt: "2030-01-01T11:00:00.000Z",
    });
  });

  it.each<[string, () => unknown, string]>([
    ["an expiry at the request", () => parseReplacementIntent(intent({ expiresAt: "2030-01-01T10:00:00Z" })), "Intent expiry must follow its request"],
    ["an unknown member", () => parseReplacementIntent({ ...intent(), extra: 1 }), "unknown member extra"],
    ["a missing member", () => parseReplacementIntent({ ...intent(), intentId: undefined }), "intentId"],
    ["an epoch beyond 2^53-1", () => parseReplacementIntent(intent({ credentialEpoch: 2 ** 53 })), "credentialEpoch"],
    ["an epoch as text", () => parseReplacementIntent(intent({ credentialEpoch: "3" })), "credentialEpoch"],
    ["a revision of 0", () => parseReplacementIntent(intent({ preparationRevision: 0 })), "preparationRevision"],
    ["a tombstone of version 2", () => parseReplacementTombstone(tombstone({ version: 2 })), "version"],
    ["a tombstone in state active", () => parseReplacementTombstone(tombstone({ state: "active" })), "state"],
    ["an answer of another state", () => parseReplacementIntentAnswer({ version: 1, state: "paused" }), "state"],
    ["a none answer with an intent", () => parseReplacementIntentAnswer({ version: 1, state: "none", intent: intent() }), "unknown member"],
    ["an array answer", () => parseReplacementIntentAnswer([]), "must be an object"],
    ["a closure answer with a bad time", () => parseClosureAnswer({ requestId: ID, tombstone: tombstone(), acknowledgedAt: "soon" }), "acknowledgedAt"],
  ])("refuses %s", (_name, parse, text) => {
    expect(parse).toThrow(text);
  });

  it("reads the three kinds of intent answer", () => {
    expect(parseReplacementIntentAnswer({ version: 1, state: "none" })).toEqual({ version: 1, state: "none" });
    expect(parseReplacementIntentAnswer({ version: 1, state: "active", intent: intent() })).toMatchObject({ state: "active", intent: { intentId: id } });
    expect(parseReplacementIntentAnswer(tombstone({ state: "closed" }))).toMatchObject({ state: "closed", closedAt: "2030-01-01T11:00:00.000Z" });
  });
});

describe("readiness report", () => {
  it("reads a report, trimming the build and lower-casing ids", () => {
    expect(parseReadinessReport(report())).toMatchObject({ requestId: id, clientBuild: "station:1.2.3", activeTasks: [{ taskId: id, kind: "shift" }] });
  });

  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ grantId: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}` }));
  it.each<[string, Record<string, unknown>, string]>([
    ["twice the same task", { activeTasks: [{ taskId: ID, kind: "shift" }, { taskId: id, kind: "shift" }] }, "Active tasks must be unique"],
    ["twice the same grant", { installedGrants: [{ grantId: PREP }, { grantId: PREP }] }, "Installed grants must be unique"],
    ["1,001 grants", { installedGrants: many(1_001) }, "installedGrants"],
    ["a task of another kind", { activeTasks: [{ taskId: ID, kind: "pickup" }] }, "kind"],
    ["a blank build", { clientBuild: "   " }, "clientBuild"],
    ["a build of 101 characters", { clientBuild: "s".repeat(101) }, "clientBuild"],
    ["a negative count", { conflicts: -1 }, "conflicts"],
    ["a fractional count", { pending: { ...report().pending, scans: 1.5 } }, "scans"],
    ["a channel missing", { pending: { scans: 0 } }, "missing"],
    ["an upper-case digest", { journal: { digest: "A".repeat(64), highestSequence: 0 } }, "digest"],
    ["a deeply nested member", { journal: JSON.parse("[".repeat(5_000) + "]".repeat(5_000)) as unknown }, "must be an object"],
  ])("refuses %s", (_name, change, text) => {
    expect(() => parseReadinessReport(report(change))).toThrow(text);
  });

  it("takes 1,000 grants", () => {
    expect(parseReadinessReport(report({ installedGrants: many(1_000) })).installedGrants).toHaveLength(1_000);
  });
});

describe("readiness response", () => {
  it.each<[string, Record<string, unknown>, string | null]>([
    ["blocked by scans", {}, null],
    ["eligible", { eligibility: { status: "eligible", reasons: [] } }, null],
    ["eligible with reasons", { eligibility: { status: "eligible", reasons: ["conflicts"] } }, "reasons"],
    ["blocked without reasons", { eligibility: { status: "blocked", reasons: [] } }, "reasons"],
    ["a reason twice", { eligibility: { status: "blocked", reasons: ["conflicts", "conflicts"] } }, "Reasons must be unique"],
    ["an unknown reason", { eligibility: { status: "blocked", reasons: ["weather"] } }, "reasons"],
    ["a channel twice", { unsupportedChannels: ["scans", "scans"], eligibility: { status: "blocked", reasons: ["client_upgrade_required"] } }, "Unsupported channels must be unique"],
    ["eligible with unsupported scans", { unsupportedChannels: ["scans"], eligibility: { status: "eligible", reasons: [] } }, "Unsupported required channels block readiness"],
    ["unsupported scans without the upgrade reason", { unsupportedChannels: ["scans"] }, "Unsupported required channels require a client upgrade reason"],
    ["unsupported scans with the upgrade reason", { unsupportedChannels: ["scans"], eligibility: { status: "blocked", reasons: ["client_upgrade_required"] } }, null],
    ["an unknown channel", { unsupportedChannels: ["printers"], eligibility: { status: "blocked", reasons: ["client_upgrade_required"] } }, "unsupportedChannels"],
    ["a member too many", { extra: true }, "unknown member"],
  ])("%s", (_name, change, text) => {
    const parse = () => parseReadinessResponse(response(change));
    if (text) expect(parse).toThrow(text);
    else expect(parse().receivedAt).toBe("2030-01-01T10:00:01.500Z");
  });
});

describe("client build", () => {
  it.each<[string | null, string]>([
    ["1.4.0", "station:1.4.0"],
    [" 1.4.0 ", "station:1.4.0"],
    ["", "station:unknown"],
    [null, "station:unknown"],
  ])("%j → %s", (version, text) => {
    expect(replacementClientBuild(version)).toBe(text);
  });
});
