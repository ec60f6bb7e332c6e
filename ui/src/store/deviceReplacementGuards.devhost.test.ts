// @vitest-environment node
// The device replacement guards on the real SQLite through the development
// host: the drain row's intent guards, the retirement of device grants, the
// grant and admission fences and the install floor, and the start-time
// delete, after the schema was applied twice.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { command, configurationPayload, deviceGrant, grantEntry, installed, installPayload, one, resetGrantStore, taskGrant } from "../../test/fixtures/store/grantStoreFixtures";
import { applyMigrations } from "./migrations";
import { createStationDb, type StationDb } from "./station-db";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM device_replacement_drain");
  await resetGrantStore(db);
});

const INTENT = "11111111-1111-4111-8111-111111111111";
const NEWER = "22222222-2222-4222-8222-222222222222";

interface Row {
  state?: string;
  closure?: string | null;
  closureAck?: string | null;
  floor?: number;
  requestId?: string | null;
  acknowledged?: string | null;
}

async function drain(row: Row = {}): Promise<void> {
  const requestId = row.requestId ?? null;
  await db.run(
    `INSERT INTO device_replacement_drain (id, intent_id, state, closure_json, closure_acknowledged_at, grant_install_floor, intent_json,
       tenant_id, device_id, credential_epoch, credential_ownership, request_id, body_json, acknowledged_at)
     VALUES (1, ?, ?, ?, ?, ?, '{}', 't-1', 'd-1', 5, ?, ?, ?, ?)`,
    [
      INTENT,
      row.state ?? "draining",
      row.closure ?? null,
      row.closureAck ?? null,
      row.floor ?? 0,
      "a".repeat(64),
      requestId,
      requestId === null ? null : "{}",
      row.acknowledged ?? null,
    ],
  );
}

const grantIds = async () => (await db.all<{ grant_id: string }>("SELECT grant_id FROM offline_grant_grants ORDER BY grant_id")).map((r) => r.grant_id);
const CLOSURE = '{"requestId":"r"}';
const REPORTED = { requestId: "r-1" };

describe("changing the drained intent", () => {
  it.each<[string, Row, string | null]>([
    ["before any report", {}, "REPLACEMENT_PENDING_REPORT"],
    ["with its report unacknowledged", REPORTED, "REPLACEMENT_PENDING_REPORT"],
    ["once its report was acknowledged", { ...REPORTED, acknowledged: "2030-01-01T00:00:00.000Z" }, null],
    ["cancelled with the closure unacknowledged", { state: "cancelled", closure: CLOSURE }, "REPLACEMENT_PENDING_CLOSURE_ACK"],
    ["closed with the closure unacknowledged", { state: "closed", closure: CLOSURE }, "REPLACEMENT_PENDING_CLOSURE_ACK"],
    ["cancelled with the closure acknowledged", { state: "cancelled", closure: CLOSURE, closureAck: "2030-01-01T00:00:00.000Z" }, null],
  ])("%s", async (_name, row, refusal) => {
    await drain(row);
    const update = db.run("UPDATE device_replacement_drain SET intent_id = ? WHERE id = 1", [NEWER]);
    if (refusal) await expect(update).rejects.toThrow(refusal);
    else await update;
    expect(await one(db, "SELECT intent_id FROM device_replacement_drain")).toEqual({ intent_id: refusal ? INTENT : NEWER });
  });

  it("lets the same intent be written again while a report waits", async () => {
    await drain(REPORTED);
    await db.run("UPDATE device_replacement_drain SET intent_id = ? WHERE id = 1", [INTENT]);
  });
});

describe("device grants", () => {
  it("are deleted when a drain begins and again when a settled row drains anew, task grants stay", async () => {
    await installed(db);
    expect(await grantIds()).toEqual(["device-1", "task-1"]);
    await drain();
    expect(await grantIds()).toEqual(["task-1"]);
    await db.run("UPDATE device_replacement_drain SET state = 'cancelled', closure_json = ?, closure_acknowledged_at = 'x'", [CLOSURE]);
    await command(db, "install", 3, installPayload({ grants: [grantEntry(deviceGrant({ grantId: "device-2" }))] }));
    expect(await grantIds()).toEqual(["device-2", "task-1"]);
    await db.run("UPDATE device_replacement_drain SET state = 'draining'");
    expect(await grantIds()).toEqual(["task-1"]);
  });

  it.each<[string, Row, number, string | null]>([
    ["while draining", {}, 3, "REPLACEMENT_DRAIN"],
    ["while closed and acknowledged", { state: "closed", closure: CLOSURE, closureAck: "x" }, 3, "REPLACEMENT_DRAIN"],
    ["cancelled, closure not yet acknowledged", { state: "cancelled", closure: CLOSURE }, 3, "REPLACEMENT_DRAIN"],
    ["cancelled and acknowledged, requested at the floor", { state: "cancelled", closure: CLOSURE, closureAck: "x", floor: 3 }, 3, "OFFLINE_GRANT_STALE_INSTALL"],
    ["cancelled and acknowledged, requested above the floor", { state: "cancelled", closure: CLOSURE, closureAck: "x", floor: 3 }, 4, null],
  ])("an install with a device grant %s", async (_name, row, sequence, refusal) => {
    await command(db, "configuration", 1, configurationPayload());
    await drain(row);
    const attempt = command(db, "install", sequence, installPayload());
    if (refusal) {
      await expect(attempt).rejects.toThrow(refusal);
      expect(await grantIds()).toEqual([]);
    } else {
      await attempt;
      expect(await grantIds()).toEqual(["device-1", "task-1"]);
    }
  });

  it("an install of task grants alone goes through a drain", async () => {
    await command(db, "configuration", 1, configurationPayload());
    await drain();
    await command(db, "install", 2, installPayload({ grants: [grantEntry(taskGrant())] }));
    expect(await grantIds()).toEqual(["task-1"]);
  });

  it("a device grant cannot be rewritten into place while draining", async () => {
    await installed(db, "strict", { grants: [grantEntry(taskGrant())] });
    await drain();
    await expect(
      db.run("UPDATE offline_grant_grants SET grant_json = ? WHERE grant_id = 'task-1'", [JSON.stringify(deviceGrant({ grantId: "task-1" }))]),
    ).rejects.toThrow("REPLACEMENT_DRAIN");
  });
});

describe("the install floor", () => {
  it.each<[string, "install" | "configuration", number, string | null]>([
    ["an install at the floor", "install", 4, "OFFLINE_GRANT_STALE_INSTALL"],
    ["an install below the floor", "install", 2, "OFFLINE_GRANT_STALE_INSTALL"],
    ["a configuration at the floor", "configuration", 4, "OFFLINE_GRANT_STALE_INSTALL"],
    ["a configuration above the floor", "configuration", 5, null],
  ])("%s", async (_name, kind, sequence, refusal) => {
    await drain({ state: "closed", closure: CLOSURE, floor: 4 });
    const payload = kind === "install" ? installPayload({ grants: [grantEntry(taskGrant())] }) : configurationPayload();
    const attempt = command(db, kind, sequence, payload);
    if (refusal) await expect(attempt).rejects.toThrow(refusal);
    else await attempt;
  });
});

describe("task admissions under offline grants", () => {
  it.each<[string, Row | null, string]>([
    ["while draining", {}, "REPLACEMENT_DRAIN"],
    ["while closed", { state: "closed", closure: CLOSURE, closureAck: "x" }, "REPLACEMENT_DRAIN"],
    ["cancelled, not yet acknowledged", { state: "cancelled", closure: CLOSURE }, "REPLACEMENT_DRAIN"],
    // Past the fences the admission's own checks judge this empty payload.
    ["cancelled and acknowledged", { state: "cancelled", closure: CLOSURE, closureAck: "x" }, "OFFLINE_GRANT_STALE_OWNER"],
    ["without a drain", null, "OFFLINE_GRANT_STALE_OWNER"],
  ])("%s", async (_name, row, refusal) => {
    if (row) await drain(row);
    await expect(command(db, "admission", "a-1", {})).rejects.toThrow(refusal);
  });
});

describe("the start-time delete", () => {
  const startDelete = async () => {
    await db.run("DROP TRIGGER device_replacement_drain_retire");
    try {
      await drain(currentRow);
    } finally {
      await applyMigrations(db);
    }
  };
  let currentRow: Row = {};

  it.each<[string, Row, string[]]>([
    ["removes device grants left behind a drain", {}, ["task-1"]],
    ["removes them while a cancellation waits for its acknowledgement", { state: "cancelled", closure: CLOSURE }, ["task-1"]],
    ["keeps them once the cancellation is acknowledged", { state: "cancelled", closure: CLOSURE, closureAck: "x" }, ["device-1", "task-1"]],
  ])("%s", async (_name, row, left) => {
    await installed(db);
    currentRow = row;
    await startDelete();
    expect(await grantIds()).toEqual(left);
  });
});
