// @vitest-environment node
// The product-label store on the real SQLite through the development host,
// after the schema was applied twice: accepted codes with their jobs, the
// event log, receipts, the guards on shifts and closures, the occurrence
// triggers and what goes with a deleted acceptance record.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { GS, markingCodeHash, parseMarkingCode } from "../devices/codes";
import { applyMigrations, normalizeStatementText } from "./migrations";
import { migrationStatements } from "./schema/statement-list";
import { ACCEPTED_AT, acceptCode, appendEvent, completeJob, EARLIER, labelContext, labelShift, OWNER, policyOf, SHIFT, uuid, type Job } from "../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "./station-db";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  await applyMigrations(db);
});

const TABLES = [
  "product_label_accept_commands",
  "validation_occurrences",
  "validation_history_publications",
  "validation_code_history",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "conflicts_mirror",
  "shift_close_outbox",
  "printer_destinations",
  "shift_mirror",
];
beforeEach(async () => {
  for (const table of TABLES) await db.run(`DELETE FROM ${table}`);
});

const count = async (table: string, where = "1") => (await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table} WHERE ${where}`))[0]!.n;
const one = async <T>(sql: string, values: Array<string | number | null> = []) => (await db.all<T>(sql, values))[0];
const shift = (id: string, status: string, policy: Record<string, unknown> | null = policyOf(), plannedQty: number | null = null) => labelShift(db, id, status, policy, plannedQty);
const accept = (serial: string, options?: Parameters<typeof acceptCode>[2]) => acceptCode(db, serial, options);
const append = (job: Job, kind: string, extra?: Record<string, unknown>, expected?: number) => appendEvent(db, job, kind, extra, expected);
const complete = (job: Job) => completeJob(db, job);

describe("accepting a code with its label job", () => {
  it("stores the occurrence, code, journal, delivery row, job, attempt, first event and its queue row", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    for (const table of ["validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "product_label_jobs", "product_label_attempts", "product_label_events", "product_label_outbox"]) {
      expect(await count(table), table).toBe(1);
    }
    expect(await one("SELECT status, updated_at FROM product_label_jobs WHERE job_id = ?", [job.jobId])).toEqual({ status: "prepared", updated_at: ACCEPTED_AT });
    expect(await one("SELECT verdict, scanned_at FROM outbox")).toEqual({ verdict: "ok", scanned_at: ACCEPTED_AT });
  });

  it("refuses a second accept while the ownership's job is unfinished, leaving nothing of it", async () => {
    await shift(SHIFT, "active");
    await accept("S1");
    await expect(accept("S2")).rejects.toThrow("PRODUCT_LABEL_BUSY");
    for (const table of ["validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "product_label_accept_commands"]) {
      expect(await count(table), table).toBe(1);
    }
  });

  it("takes the next code once the job is completed, and refuses the same code again", async () => {
    await shift(SHIFT, "active");
    await complete(await accept("S1"));
    await accept("S2");
    expect(await count("codes_mirror")).toBe(2);
    await db.run("DELETE FROM product_label_accept_commands WHERE serial = 'S2'");
    await expect(accept("S1")).rejects.toThrow("VALIDATION_CODE_DUPLICATE");
  });

  it.each([
    ["a planned shift", "planned", policyOf(), policyOf()],
    ["another policy revision", "active", policyOf(), policyOf({ policyRevision: uuid(44) })],
    ["another verification", "active", policyOf(), policyOf({ verification: "required" })],
    ["reprocessing the shift does not allow", "active", policyOf(), policyOf({ allowPreviouslyAcceptedCodes: true })],
  ])("refuses an accept for %s as a closed shift", async (_what, status, stored, given) => {
    await shift(SHIFT, status, stored);
    await expect(accept("S1", { policy: given })).rejects.toThrow("PRODUCT_LABEL_SHIFT_CLOSED");
  });

  it("refuses an accept once the shift has a closure record", async () => {
    await shift(SHIFT, "active");
    await db.run(
      "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at) VALUES ('c', ?, 'd', 'p-1', 'P', 0, 0, 't')",
      [SHIFT],
    );
    await expect(accept("S1")).rejects.toThrow("PRODUCT_LABEL_SHIFT_CLOSED");
  });
});

describe("a code of a closed earlier shift", () => {
  async function earlierCode(allow: boolean) {
    await shift(EARLIER, "closed", null);
    await shift(SHIFT, "active", policyOf({ allowPreviouslyAcceptedCodes: allow }));
    const code = parseMarkingCode(`0104601234000017215old${GS}93Zx9q`);
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, ?, ?, ?, '2026-12-01T08:00:00.000Z')", [
      markingCodeHash(code),
      EARLIER,
      code.gtin14,
      code.serial,
    ]);
    const items = [{ codeHash: markingCodeHash(code), kind: "original", shiftId: EARLIER, shiftNumber: "6", shiftStatus: "closed", scannedAt: "2026-12-01T08:00:00.000Z" }];
    await db.run(
      "INSERT INTO validation_history_publications (shift_id, product_id, snapshot, fetched_at, expires_at, items_json) VALUES (?, 'p-1', ?, 't', 't', ?)",
      [SHIFT, "e".repeat(64), JSON.stringify(items)],
    );
    return markingCodeHash(code);
  }

  it("is refused without reprocessing", async () => {
    await earlierCode(false);
    await expect(accept("5old")).rejects.toThrow("VALIDATION_CODE_DUPLICATE");
    expect(await count("validation_occurrences")).toBe(0);
  });

  it("is accepted with reprocessing, its code row left with the earlier shift", async () => {
    const hash = await earlierCode(true);
    await accept("5old", { policy: policyOf({ allowPreviouslyAcceptedCodes: true }) });
    expect(await db.all("SELECT shift_id FROM codes_mirror")).toEqual([{ shift_id: EARLIER }]);
    expect(await one("SELECT source_shift_id FROM validation_occurrences WHERE code_hash = ?", [hash])).toEqual({ source_shift_id: EARLIER });
    expect(await count("station_processed_codes", `shift_id = '${SHIFT}'`)).toBe(1);
  });

  it("is refused while the earlier shift is still open in the history", async () => {
    await earlierCode(true);
    await db.run("UPDATE validation_history_publications SET items_json = json_set(items_json, '$[0].shiftStatus', 'active')");
    await expect(accept("5old", { policy: policyOf({ allowPreviouslyAcceptedCodes: true }) })).rejects.toThrow("VALIDATION_CODE_DUPLICATE");
  });
});

describe("the event log", () => {
  it("applies events to the attempt and the job, and queues each", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await complete(job);
    expect(await one("SELECT status FROM product_label_jobs")).toEqual({ status: "completed" });
    expect(await one("SELECT state FROM product_label_attempts")).toEqual({ state: "sent" });
    expect(await count("product_label_outbox")).toBe(3);
  });

  it("refuses a stale expected sequence", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await append(job, "sending");
    await expect(append(job, "sent", {}, 1)).rejects.toThrow("PRODUCT_LABEL_STALE");
  });

  it("refuses an event whose sequence does not follow", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await expect(append(job, "sending", { sequence: 5 })).rejects.toThrow();
    expect(await count("product_label_events")).toBe(1);
  });

  it("refuses a send once the shift is closed", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await db.run("UPDATE shift_mirror SET status = 'closed'");
    await expect(append(job, "sending")).rejects.toThrow("PRODUCT_LABEL_SHIFT_CLOSED");
  });

  it("takes a receipt of the very same event, then marks an ownership conflict and blocks the reprint", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await complete(job);
    const event = await one<{ event_id: string; event_json: string }>("SELECT event_id, event_json FROM product_label_events WHERE sequence = 3");
    const receipt = "INSERT INTO product_label_receipts (credential_ownership, event_id, event_json, outcome, rejection_code, received_at) VALUES (?, ?, ?, ?, ?, 't')";
    await expect(db.run(receipt, [OWNER, event!.event_id, event!.event_json + " ", "accepted", null])).rejects.toThrow("PRODUCT_LABEL_RECEIPT_MISMATCH");
    await db.run(receipt, [OWNER, event!.event_id, event!.event_json, "quarantined", "ownership_conflict"]);
    expect(await one("SELECT ownership_conflict FROM product_label_jobs")).toEqual({ ownership_conflict: 1 });
    expect(await count("product_label_outbox", `event_id = '${event!.event_id}'`)).toBe(0);
    await expect(append(job, "prepared")).rejects.toThrow("PRODUCT_LABEL_OWNERSHIP_CONFLICT");
  });
});

describe("the shift's print policy", () => {
  const context = (policy: Record<string, unknown>) => JSON.stringify({ policy, labelContext });
  it.each([
    ["another template", true, policyOf({ templateId: uuid(10) })],
    ["no policy", true, null],
    ["reprocessing turned on", true, policyOf({ allowPreviouslyAcceptedCodes: true })],
    ["the same policy with reprocessing spelt false", false, policyOf({ allowPreviouslyAcceptedCodes: false })],
    ["the same policy", false, policyOf()],
  ])("of an active printing shift, changed to %s: frozen %s", async (_what, frozen, policy) => {
    await shift(SHIFT, "active");
    // One write at a time: a second refusal that arrives before anything
    // awaits it would count as an unhandled rejection.
    const update = () => db.run("UPDATE shift_mirror SET validation_print_context = ? WHERE id = ?", [policy && context(policy), SHIFT]);
    const replace = () =>
      db.run(
        "INSERT OR REPLACE INTO shift_mirror (id, status, mode, product_id, validation_print_context) VALUES (?, 'active', 'validation', 'p-1', ?)",
        [SHIFT, policy && context(policy)],
      );
    if (frozen) {
      await expect(update()).rejects.toThrow("PRODUCT_LABEL_POLICY_FROZEN");
      await expect(replace()).rejects.toThrow("PRODUCT_LABEL_POLICY_FROZEN");
    } else {
      await update();
      await replace();
    }
  });

  it("of a planned shift may change until it has labels", async () => {
    await shift(SHIFT, "planned");
    await db.run("UPDATE shift_mirror SET validation_print_context = ?", [context(policyOf({ templateId: uuid(10) }))]);
    await expect(db.run("UPDATE shift_mirror SET mode = 'production'")).resolves.toBeUndefined();
  });

  it("of a shift with an accepted job stays frozen also when the shift is sent back to planned", async () => {
    await shift(SHIFT, "active");
    await accept("S1");
    await expect(db.run("UPDATE shift_mirror SET status = 'planned'")).rejects.toThrow("PRODUCT_LABEL_POLICY_FROZEN");
  });
});

describe("closing a printing shift", () => {
  const close = (actual: number, planned: number | null = 10) =>
    db.run(
      "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, planned_qty_snapshot, actual_qty, closed_box_count, closed_at) VALUES ('c', ?, 'd', 'p-1', 'P', ?, ?, 0, 't')",
      [SHIFT, planned, actual],
    );

  it("is refused while a job is unfinished, with a changed count, and closes the shift otherwise", async () => {
    await shift(SHIFT, "active", policyOf(), 10);
    const job = await accept("S1");
    await expect(close(1)).rejects.toThrow("PRODUCT_LABEL_UNRESOLVED");
    await complete(job);
    await expect(close(2)).rejects.toThrow("PRODUCT_LABEL_CLOSE_CHANGED");
    await expect(close(1, null)).rejects.toThrow("PRODUCT_LABEL_CLOSE_CHANGED");
    await close(1);
    expect(await one("SELECT status FROM shift_mirror")).toEqual({ status: "closed" });
  });
});

describe("occurrence outcomes", () => {
  async function accepted() {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await complete(job);
    await db.run("UPDATE validation_occurrences SET source_shift_id = ?", [EARLIER]);
    return job;
  }

  it.each([
    ["conflict", "UPDATE validation_occurrences SET outcome = 'conflict'", 0, EARLIER, 1],
    ["reprocessed", "UPDATE validation_occurrences SET outcome = 'reprocessed'", 0, EARLIER, 0],
    ["first accepted", "UPDATE validation_occurrences SET outcome = 'first_accepted'", 1, null, 0],
    ["first accepted after a receipt", "UPDATE validation_occurrences SET receipt_outcome = 'reprocessed'; UPDATE validation_occurrences SET outcome = 'first_accepted'", 1, EARLIER, 0],
    ["released", "UPDATE validation_occurrences SET ownership_released = 1", 0, null, 0],
  ])("%s", async (_what, update, codes, source, conflict) => {
    await accepted();
    await db.run("DELETE FROM codes_mirror WHERE ? = 'first accepted'", [_what]);
    await db.run(update);
    expect(await count("codes_mirror")).toBe(codes);
    expect(await one("SELECT source_shift_id FROM validation_occurrences")).toEqual({ source_shift_id: source });
    expect(await one("SELECT ownership_conflict FROM product_label_jobs")).toEqual({ ownership_conflict: conflict });
  });

  it("a conflict blocks the reprint of its job", async () => {
    const job = await accepted();
    await db.run("UPDATE validation_occurrences SET outcome = 'conflict'");
    await expect(append(job, "prepared")).rejects.toThrow("PRODUCT_LABEL_OWNERSHIP_CONFLICT");
  });
});

describe("deleting an acceptance record", () => {
  it("takes its job, attempts, events, commands, receipts, queue rows and printer destinations with it", async () => {
    await shift(SHIFT, "active");
    const job = await accept("S1");
    await complete(job);
    await append(job, "prepared");
    const events = await db.all<{ event_id: string; event_json: string }>("SELECT event_id, event_json FROM product_label_events");
    for (const e of events) {
      await db.run(
        "INSERT INTO product_label_receipts (credential_ownership, event_id, event_json, outcome, rejection_code, received_at) VALUES (?, ?, ?, 'accepted', NULL, 't')",
        [OWNER, e.event_id, e.event_json],
      );
    }
    await db.run("INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, 'duplicate', ?, 'a', '{}')", [OWNER, job.jobId]);
    await db.run("INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, 'box', ?, 'a', '{}')", [OWNER, job.jobId]);
    expect(await count("product_label_receipts")).toBe(4);
    await db.run("DELETE FROM product_label_accept_commands WHERE job_id = ?", [job.jobId]);
    for (const table of ["product_label_jobs", "product_label_attempts", "product_label_events", "product_label_event_commands", "product_label_receipts", "product_label_outbox"]) {
      expect(await count(table), table).toBe(0);
    }
    expect(await db.all("SELECT purpose FROM printer_destinations")).toEqual([{ purpose: "box" }]);
  });
});

describe("the device owner's guards", () => {
  const OTHER = "c".repeat(64);
  async function recovery(phase: string, activeHash: string) {
    await db.run("DELETE FROM station_device_recovery; DELETE FROM station_device_owners");
    await db.run(
      "INSERT INTO station_device_owners (credential_hash, owner_json) VALUES (?, '{\"tenant\":\"t\"}'), (?, '{\"tenant\":\"t\"}')",
      [OWNER, OTHER],
    );
    await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm', '{\"tenant\":\"t\"}', ?, ?)", [phase, activeHash]);
  }
  afterEach(() => db.run("DELETE FROM station_device_recovery; DELETE FROM station_device_owners"));

  it.each([
    ["sealed", "sealed", OWNER],
    ["active under another credential", "active", OTHER],
  ])("refuse an accept while the owner is %s", async (_what, phase, active) => {
    await shift(SHIFT, "active");
    await recovery(phase, active);
    await expect(accept("S1")).rejects.toThrow("PRODUCT_LABEL_OWNER_SEALED");
    expect(await count("validation_occurrences")).toBe(0);
  });

  it("refuse an accept and a reprint while another credential of the owner has an unfinished job", async () => {
    await shift(SHIFT, "active");
    await recovery("active", OTHER);
    const theirs = await accept("S1", { owner: OTHER });
    await db.run("UPDATE station_device_recovery SET active_hash = ?", [OWNER]);
    const mine = await accept("S2", { owner: OWNER }).catch((e: unknown) => e);
    expect(String(mine)).toContain("PRODUCT_LABEL_BUSY");
    await db.run("UPDATE station_device_recovery SET active_hash = ?", [OTHER]);
    await complete(theirs);
    await db.run("UPDATE station_device_recovery SET active_hash = ?", [OWNER]);
    const job = await accept("S2", { owner: OWNER });
    await complete(job);
    await db.run("UPDATE station_device_recovery SET active_hash = ?", [OTHER]);
    const again = await accept("S3", { owner: OTHER });
    await expect(append(job, "prepared")).rejects.toThrow("PRODUCT_LABEL_BUSY");
    await complete(again);
    await append(job, "prepared");
  });
});

describe("the stored triggers", () => {
  it("equal their last create after a second start", async () => {
    const last = new Map<string, string>();
    for (const s of migrationStatements) if (s.owner === "productLabels" && s.kind === "trigger" && s.sql) last.set(s.object, s.sql);
    const stored = await db.all<{ name: string; sql: string }>("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
    const byName = new Map(stored.map((t) => [t.name, normalizeStatementText(t.sql)]));
    expect(last.size).toBe(20);
    for (const [name, sql] of last) expect(byName.get(name), name).toBe(normalizeStatementText(sql.replace("IF NOT EXISTS ", "")));
  });
});
