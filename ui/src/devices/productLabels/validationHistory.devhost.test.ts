// @vitest-environment node
// Duplicate reasons and the validation status over the development host's
// database: codes accepted through the real accept command, histories
// published through the real publication table and its trigger.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { en } from "../../foundation/texts/en";
import { ru } from "../../foundation/texts/ru";
import { applyMigrations } from "../../store/migrations";
import { ACCEPTED_AT, acceptCode, completeJob, EARLIER, labelShift, policyOf, SHIFT, uuid } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { classifyValidationCode, readValidationStatus, VALIDATION_REFUSAL_TEXTS, type ValidationRefusalReason } from ".";

connectedDevhost();

const OTHER = uuid(7);
const OWNER = "c".repeat(64);
const hash = (n: number) => n.toString(16).padStart(64, "0");
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(async () => {
  for (const table of ["product_label_accept_commands", "validation_occurrences", "validation_history_publications", "validation_code_history", "codes_mirror", "scan_events_mirror", "outbox", "shift_mirror"]) {
    await db.run(`DELETE FROM ${table}`);
  }
});

async function publish(shiftId: string, items: Array<{ codeHash: string; kind?: string; shiftId: string; shiftStatus: string }>, fetchedAt = "2026-12-16T09:00:00.000Z") {
  const full = items.map((i) => ({ kind: "original", shiftNumber: null, scannedAt: "2026-12-15T08:00:00.000Z", ...i }));
  await db.run(
    "INSERT INTO validation_history_publications (shift_id, product_id, snapshot, fetched_at, expires_at, items_json) VALUES (?, 'p-1', ?, ?, ?, ?)",
    [shiftId, "e".repeat(64), fetchedAt, "2026-12-16T09:10:00.000Z", JSON.stringify(full)],
  );
}
const scanned = (shiftId: string, codeHash: string) =>
  db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, ?, '04601234000017', ?, ?)", [codeHash, shiftId, codeHash.slice(-6), ACCEPTED_AT]);
const foreignOccurrence = (shiftId: string, codeHash: string, outcome = "pending") =>
  db.run(
    `INSERT INTO validation_occurrences (shift_id, code_hash, scanned_at, credential_ownership, terminal_id, canonical_raw, outcome)
     VALUES (?, ?, ?, ?, 'T2', 'raw', ?)`,
    [shiftId, codeHash, ACCEPTED_AT, OWNER, outcome],
  );

describe("classifyValidationCode", () => {
  type Case = [string, (code: string) => Promise<void>, boolean, ValidationRefusalReason];
  const cases: Case[] = [
    ["an occurrence of this shift", (code) => foreignOccurrence(SHIFT, code), false, "current"],
    ["this shift as the history's source", (code) => publish(SHIFT, [{ codeHash: code, shiftId: SHIFT, shiftStatus: "active" }]), false, "current"],
    ["a plain scan of this shift", (code) => scanned(SHIFT, code), true, "current"],
    ["a history entry from a shift not closed", (code) => publish(SHIFT, [{ codeHash: code, shiftId: OTHER, shiftStatus: "planned" }]), true, "active"],
    [
      "a processed occurrence of another active shift",
      async (code) => {
        await labelShift(db, OTHER, "active");
        await foreignOccurrence(OTHER, code);
        await scanned(OTHER, code);
      },
      true,
      "active",
    ],
    [
      "a processed occurrence of a shift the station does not hold",
      async (code) => {
        await foreignOccurrence(OTHER, code);
        await scanned(OTHER, code);
      },
      true,
      "active",
    ],
    [
      "a conflicting occurrence of another active shift",
      async (code) => {
        await labelShift(db, OTHER, "active");
        await foreignOccurrence(OTHER, code, "conflict");
      },
      true,
      "unconfirmed",
    ],
    [
      "an active shift's occurrence the history knows as closed",
      async (code) => {
        await foreignOccurrence(OTHER, code);
        await scanned(OTHER, code);
        await publish(SHIFT, [{ codeHash: code, shiftId: OTHER, shiftStatus: "closed" }]);
      },
      true,
      "unconfirmed",
    ],
    ["a closed earlier shift's code, reprocessing disabled", (code) => publish(SHIFT, [{ codeHash: code, shiftId: EARLIER, shiftStatus: "closed" }]), false, "previous"],
    ["a closed earlier shift's code, reprocessing allowed", (code) => publish(SHIFT, [{ codeHash: code, shiftId: EARLIER, shiftStatus: "closed" }]), true, "unconfirmed"],
  ];

  it.each(cases)("%s", async (_what, arrange, allow, reason) => {
    await labelShift(db, SHIFT, "active", policyOf({ allowPreviouslyAcceptedCodes: allow }));
    await arrange(hash(1));
    expect(await classifyValidationCode(db, SHIFT, hash(1))).toBe(reason);
    // The rules hold for that code only.
    expect(await classifyValidationCode(db, SHIFT, hash(2))).toBe(allow ? "unconfirmed" : "previous");
  });

  it("reads an unknown shift as one without reprocessing", async () => {
    expect(await classifyValidationCode(db, uuid(99), hash(1))).toBe("previous");
  });

  it("names the reason the accept command refused with", async () => {
    await labelShift(db, SHIFT, "active", policyOf());
    const job = await acceptCode(db, "DUP1");
    await completeJob(db, job);
    await expect(acceptCode(db, "DUP1")).rejects.toThrow("VALIDATION_CODE_DUPLICATE");
    expect(await classifyValidationCode(db, SHIFT, job.projection.codeHash)).toBe("current");
  });

  it("has the four texts in both languages", () => {
    const at = (catalogue: unknown, key: string) => key.split(".").reduce<any>((node, part) => node?.[part], catalogue);
    const texts = Object.values(VALIDATION_REFUSAL_TEXTS).map((key) => [at(en, key), at(ru, key)]);
    expect(texts).toEqual([
      ["Code already processed in this shift", "Код уже обработан в этой смене"],
      ["Code is being processed in another active shift", "Код обрабатывается в другой активной смене"],
      ["Code from a previous shift: reprocessing is disabled", "Код из предыдущей смены: повторная обработка запрещена"],
      ["Previous shift closure has not been confirmed", "Закрытие предыдущей смены не подтверждено"],
    ]);
  });
});

describe("readValidationStatus", () => {
  it("has no check time and no counts for a shift without history or codes", async () => {
    expect(await readValidationStatus(db, SHIFT)).toEqual({ fetchedAt: null, pending: 0, conflicts: 0, processed: 0 });
  });

  it("counts the shift's pending and rejected occurrences and its processed codes, with its history's time", async () => {
    await labelShift(db, SHIFT, "active", policyOf());
    const job = await acceptCode(db, "ST1");
    await completeJob(db, job);
    await foreignOccurrence(SHIFT, hash(2), "conflict");
    await foreignOccurrence(SHIFT, hash(3), "first_accepted");
    await scanned(SHIFT, hash(3));
    await foreignOccurrence(OTHER, hash(4));
    await publish(SHIFT, [], "2026-12-16T09:30:00.000Z");
    expect(await readValidationStatus(db, SHIFT)).toEqual({ fetchedAt: "2026-12-16T09:30:00.000Z", pending: 1, conflicts: 1, processed: 2 });
  });
});
