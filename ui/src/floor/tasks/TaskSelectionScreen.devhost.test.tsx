// The task screen's shift list against the back-office test server and the
// station's real database: a shift closed here shows as closing while its
// closure waits, and leaves the list once the sync engine delivered it.
import { render, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { createSyncEngine } from "../../link/sync";
import { downloadShiftBundle } from "../../link/shiftBundle/download";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import type { ShiftEntryLease } from "../orchestration/orchestrator";
import { TaskSelectionScreen } from "./TaskSelectionScreen";

connectedDevhost();

const W = SHIFT_WORLD;
const KEY = "device-key-1";
const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "line-1", tenantId: "t-1", name: "Line 1" }],
  devices: [{ id: "device-1", tenantId: "t-1", name: "Station", lineId: "line-1", apiKey: KEY }],
  ...shiftWorld({ tenantId: "t-1", lineId: "line-1" }, "2026-12-16"),
});

let bo: Backoffice;
let db: StationDb;
beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run("DELETE FROM shift_close_outbox; DELETE FROM shift_mirror");
  await bo.control.reset(seed());
  bo.control.clearRequests();
});

const client = () => createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: KEY });
const lease: ShiftEntryLease = { isCurrent: () => true, release: () => undefined };
const card = (id: string) => document.querySelector(`[data-shift-id="${id}"]`);
const listRequests = () => bo.control.requests({ method: "GET", path: "/shifts" });

async function deliverOnce(): Promise<void> {
  const engine = createSyncEngine({ exec: db, client: client(), machineId: "m-1", onState: () => undefined });
  try {
    engine.nudge();
    await engine.idle();
  } finally {
    engine.stop();
    await engine.idle();
  }
}

describe("the shift list and this station's closures", () => {
  it("drops a closing shift once its closure is delivered, without asking the server for the list again", async () => {
    expect(await downloadShiftBundle(client(), db, W.shifts.aggregation, createCredentialGeneration(KEY))).toBe(true);
    await db.run(
      "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at, state) VALUES (?, ?, 'device-1', 'p', 'P', 0, 0, '2026-12-16T10:00:00.000Z', 'pending')",
      ["5e0c1a2b-3d4e-4f50-8a61-b2c3d4e5f601", W.shifts.aggregation],
    );
    render(
      <TaskSelectionScreen
        client={client()}
        db={db}
        scanSource={{ start: () => () => undefined }}
        acquireShiftEntry={() => lease}
        onShiftChosen={async () => undefined}
        isCurrent={() => true}
        prefetchProductImages={() => undefined}
        log={vi.fn()}
      />,
    );
    await waitFor(() => expect(card(W.shifts.aggregation)?.getAttribute("data-status")).toBe("closing"), { timeout: 15_000 });

    await deliverOnce();
    expect(bo.control.requests({ method: "POST", path: "/station/shift-closures" })).toHaveLength(1);
    // The server still lists the shift as active; the delivered closure hides it.
    await waitFor(() => expect(card(W.shifts.aggregation)).toBeNull(), { timeout: 15_000 });
    expect(document.querySelectorAll("[data-shift-id]").length).toBeGreaterThan(0);
    expect(listRequests()).toHaveLength(1);
  });
});
