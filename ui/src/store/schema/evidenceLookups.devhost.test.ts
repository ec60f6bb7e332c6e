// Evidence rows are kept for good, one per grant-guarded event, so a station
// holds as many as it ever guarded; each delivery row a scan queues looks for
// the one evidence row still waiting for it. That look goes by an index of
// the waiting rows, never through the whole table: over a long shift a walk
// through every row grew each scan's commit by tens of milliseconds.
import { beforeAll, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { applyMigrations } from "../migrations";
import type { StationDb } from "../station-db";

connectedDevhost();
const DB = "sqlite:station-mirror.db";

const db: StationDb = {
  async run(sql, values = []) {
    await invoke("plugin:sql|execute", { db: DB, query: sql, values: [...values] });
  },
  async all<Row>(sql: string, values: readonly unknown[] = []) {
    return (await invoke("plugin:sql|select", { db: DB, query: sql, values: [...values] })) as Row[];
  },
  async atomic(statements) {
    return (await invoke("grant_atomic_execute", { statements })) as number[];
  },
};

beforeAll(async () => {
  await invoke("plugin:sql|load", { db: DB });
  await applyMigrations(db);
});

async function plan(sql: string): Promise<string[]> {
  const rows = await db.all<{ detail: string }>(`EXPLAIN QUERY PLAN ${sql}`);
  return rows.map((r) => r.detail);
}

// The statements of the delivery row's trigger that find the waiting row,
// with the new row's id as a literal.
const LOOKUPS = [
  ["the count of waiting rows", "SELECT COUNT(*) FROM offline_grant_event_evidence WHERE scan_pending = 1"],
  [
    "the link of the waiting row",
    `UPDATE offline_grant_event_evidence SET outbox_id = 7, scan_pending = 0
     WHERE scan_pending = 1 AND EXISTS (
       SELECT 1 FROM offline_grant_decisions d
       WHERE d.event_id = offline_grant_event_evidence.event_id AND json_extract(d.decision_json, '$.allow') = 1)`,
  ],
] as const;

describe("the evidence row waiting for a scan's delivery row", () => {
  it.each(LOOKUPS)("%s goes by the index of waiting rows", async (_what, sql) => {
    const steps = await plan(sql);
    const evidence = steps.filter((s) => /\boffline_grant_event_evidence\b/.test(s));
    expect(evidence.length, steps.join("\n")).toBeGreaterThan(0);
    for (const step of evidence) expect(step).toContain("USING INDEX offline_grant_event_evidence_pending_idx");
  });

  it("is what the stored trigger still says", async () => {
    const [trigger] = await db.all<{ sql: string }>("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'offline_grant_scan_evidence_outbox'");
    const text = trigger!.sql.replace(/\s+/g, " ");
    expect(text).toContain("(SELECT COUNT(*) FROM offline_grant_event_evidence WHERE scan_pending = 1) > 1");
    expect(text).toContain("UPDATE offline_grant_event_evidence SET outbox_id = NEW.id, scan_pending = 0 WHERE scan_pending = 1 AND EXISTS (");
  });
});
