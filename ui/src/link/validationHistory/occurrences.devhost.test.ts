// @vitest-environment node
// Occurrence outcomes with their real parts: the back-office test server's
// decisions, the station's server client, and the occurrences, codes and
// label jobs of the development host's database with their triggers.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { startLoopbackHttp, type LoopbackHttp } from "../../../test/loopback-http";
import { applyMigrations } from "../../store/migrations";
import { ACCEPTED_AT, acceptCode, completeJob, EARLIER, labelShift, policyOf, SHIFT, uuid } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration, ownershipDigest } from "../credentialGeneration";
import { STATION_FOLLOW_UPS, type FollowUpContext } from "../sync/followUps";
import {
  applyValidationOccurrences,
  confirmValidationOccurrences,
  OCCURRENCE_RECEIPT_INVALID,
  OCCURRENCE_STATUS_PATH,
  parseValidationOccurrences,
  RELEASED_OWNERSHIP_INVALID,
  type ConfirmValidationOccurrencesArgs,
} from ".";

connectedDevhost();

const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const API_KEY = "key-of-the-station";
const REPROCESSING = uuid(6);
const OTHER_ACTIVE = uuid(7);
const hash = (n: number) => n.toString(16).padStart(64, "0");

// The server's view of the station's shifts: the printing shift, one that
// may reprocess, a closed earlier one, and another still active.
function seed(): SeedData {
  const shift = (id: string, status: "active" | "closed", allow = false) => ({
    id,
    tenantId: TENANT,
    lineId: null,
    productId: "p-1",
    status,
    mode: "validation",
    validationPrint: { mode: "duplicate_dm", allowPreviouslyAcceptedCodes: allow },
  });
  return {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: null, apiKey: API_KEY }],
    products: [{ id: "p-1", tenantId: TENANT, name: "Juice", printName: null, gtin14: "04601234000017" }],
    shifts: [shift(SHIFT, "active"), shift(REPROCESSING, "active", true), shift(EARLIER, "closed"), shift(OTHER_ACTIVE, "active")],
  };
}

let db: StationDb;
let bo: Backoffice;
let owner: string;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  owner = await ownershipDigest(API_KEY);
});
afterAll(() => bo?.close());
beforeEach(async () => {
  for (const table of ["product_label_accept_commands", "validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "shift_mirror", "validation_code_history"]) {
    await db.run(`DELETE FROM ${table}`);
  }
  await bo.control.reset(seed());
});

const client = () => createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
const confirm = (change: Partial<ConfirmValidationOccurrencesArgs> = {}) =>
  confirmValidationOccurrences({ db, client: client(), ownership: owner, isCurrent: () => true, ...change });

async function occurrence(shiftId: string, codeHash: string, scannedAt = ACCEPTED_AT, change: { ownership?: string; outcome?: string; released?: number } = {}) {
  await db.run(
    `INSERT INTO validation_occurrences (shift_id, code_hash, scanned_at, credential_ownership, terminal_id, canonical_raw, outcome, ownership_released)
     VALUES (?, ?, ?, ?, 'T1', 'raw', ?, ?)`,
    [shiftId, codeHash, scannedAt, change.ownership ?? owner, change.outcome ?? "pending", change.released ?? 0],
  );
}
const states = () =>
  db.all<{ shift_id: string; code_hash: string; outcome: string; receipt_outcome: string | null; ownership_released: number }>(
    "SELECT shift_id, code_hash, outcome, receipt_outcome, ownership_released FROM validation_occurrences ORDER BY shift_id, code_hash",
  );
const statusRequests = () => bo.control.requests({ method: "POST", path: OCCURRENCE_STATUS_PATH }).map((r) => JSON.parse(r.body).occurrences as Array<Record<string, string>>);
const answerWith = (body: unknown) => bo.control.fault({ method: "POST", path: OCCURRENCE_STATUS_PATH, status: 200, body, times: 1 });

describe("confirmValidationOccurrences", () => {
  it("asks about the ownership's occurrences and applies the server's first acceptance, reprocessing and conflict", async () => {
    bo.control.validation.addProcessed({ codeHash: hash(2), shiftId: OTHER_ACTIVE, kind: "original", scannedAt: "2026-12-16T08:00:00Z" });
    bo.control.validation.addProcessed({ codeHash: hash(3), shiftId: EARLIER, kind: "original", scannedAt: "2026-12-15T08:00:00Z" });
    await occurrence(SHIFT, hash(1));
    await occurrence(SHIFT, hash(2));
    await occurrence(REPROCESSING, hash(3));
    await occurrence(SHIFT, hash(4), ACCEPTED_AT, { ownership: "b".repeat(64) });
    await confirm();
    expect(statusRequests()).toEqual([
      [
        { shiftId: SHIFT, codeHash: hash(1), scannedAt: ACCEPTED_AT },
        { shiftId: SHIFT, codeHash: hash(2), scannedAt: ACCEPTED_AT },
        { shiftId: REPROCESSING, codeHash: hash(3), scannedAt: ACCEPTED_AT },
      ],
    ]);
    expect(await states()).toEqual([
      { shift_id: SHIFT, code_hash: hash(1), outcome: "first_accepted", receipt_outcome: "first_accepted", ownership_released: 0 },
      { shift_id: SHIFT, code_hash: hash(2), outcome: "conflict", receipt_outcome: "conflict", ownership_released: 0 },
      { shift_id: SHIFT, code_hash: hash(4), outcome: "pending", receipt_outcome: null, ownership_released: 0 },
      { shift_id: REPROCESSING, code_hash: hash(3), outcome: "reprocessed", receipt_outcome: "reprocessed", ownership_released: 0 },
    ]);
  });

  it("matches a stored time with milliseconds to the server's same instant without them", async () => {
    await occurrence(SHIFT, hash(1), "2026-03-01T10:00:00.000Z");
    answerWith({ protocol: "validation-reprocessing-v1", occurrences: [{ shiftId: SHIFT, codeHash: hash(1), scannedAt: "2026-03-01T10:00:00Z", outcome: "reprocessed" }] });
    await confirm();
    expect((await states())[0]).toMatchObject({ outcome: "reprocessed", receipt_outcome: "reprocessed" });
    // The test server itself writes whole seconds so.
    await occurrence(SHIFT, hash(2), "2026-03-01T11:00:00.000Z");
    await confirm();
    expect((await states())[1]).toMatchObject({ code_hash: hash(2), outcome: "first_accepted" });
  });

  it("keeps pending as it is, without a receipt outcome", async () => {
    await occurrence(SHIFT, hash(1));
    bo.control.validation.holdOccurrence(SHIFT, hash(1));
    await confirm();
    expect((await states())[0]).toMatchObject({ outcome: "pending", receipt_outcome: null });
  });

  it("asks 500 at a time in shift and code order, each page after the last one handled", async () => {
    for (let n = 1; n <= 501; n++) await occurrence(n % 2 === 0 ? SHIFT : REPROCESSING, hash(n));
    await confirm();
    const pages = statusRequests();
    expect(pages.map((p) => p.length)).toEqual([500, 1]);
    const order = pages.flat().map((o) => `${o.shiftId} ${o.codeHash}`);
    expect(order).toEqual([...order].sort());
    expect(new Set(order).size).toBe(501);
    expect((await states()).every((s) => s.outcome === "first_accepted")).toBe(true);
  });

  it.each([
    ["a conflict", { outcome: "conflict" }],
    ["a reprocessing", { outcome: "reprocessed" }],
    ["a released first acceptance", { outcome: "first_accepted", released: 1 }],
  ])("asks about %s no more, and about a pending one at every run", async (_what, settled) => {
    await occurrence(SHIFT, hash(1), ACCEPTED_AT, settled);
    await occurrence(SHIFT, hash(2));
    bo.control.validation.holdOccurrence(SHIFT, hash(2));
    const revisit = { after: null };
    await confirm({ revisit });
    await confirm({ revisit });
    expect(statusRequests()).toEqual([[{ shiftId: SHIFT, codeHash: hash(2), scannedAt: ACCEPTED_AT }], [{ shiftId: SHIFT, codeHash: hash(2), scannedAt: ACCEPTED_AT }]]);
  });

  it("goes round the first acceptances a manager may still release one page per run, beside every pending one", async () => {
    for (let n = 1; n <= 501; n++) await occurrence(SHIFT, hash(n), ACCEPTED_AT, { outcome: "first_accepted" });
    await occurrence(REPROCESSING, hash(1000));
    bo.control.validation.holdOccurrence(REPROCESSING, hash(1000));
    const revisit = { after: null };
    const sizes: number[][] = [];
    for (let run = 0; run < 3; run++) {
      bo.control.clearRequests();
      await confirm({ revisit });
      sizes.push(statusRequests().map((p) => p.length));
    }
    expect(sizes).toEqual([[500, 1], [1, 1], [500, 1]]);
    // The last one is asked again at the next run: a release made meanwhile arrives then.
    bo.control.validation.releaseOwnership(SHIFT, hash(501));
    await confirm({ revisit });
    expect((await states()).find((o) => o.code_hash === hash(501))).toMatchObject({ outcome: "first_accepted", ownership_released: 1 });
  });

  it("asks nothing and writes nothing once the caller is no longer current", async () => {
    await occurrence(SHIFT, hash(1));
    await confirm({ isCurrent: () => false });
    expect(statusRequests()).toEqual([]);
    // Current for the read and the request, gone when the answer arrives.
    let current = true;
    const sending: ConfirmValidationOccurrencesArgs["client"] = {
      post: <T,>(path: string, body?: unknown) => {
        const answer = client().post<T>(path, body);
        current = false;
        return answer;
      },
    };
    await confirm({ client: sending, isCurrent: () => current });
    expect(statusRequests()).toHaveLength(1);
    expect((await states())[0]?.outcome).toBe("pending");
  });

  it("applies a release of ownership: the code leaves the processed codes", async () => {
    await labelShift(db, SHIFT, "active", policyOf());
    const job = await acceptCode(db, "REL1", { owner });
    await completeJob(db, job);
    await confirm();
    expect(await db.all("SELECT code_hash FROM codes_mirror WHERE shift_id = ?", [SHIFT])).toHaveLength(1);
    bo.control.validation.releaseOwnership(SHIFT, job.projection.codeHash);
    await confirm();
    expect((await states())[0]).toMatchObject({ outcome: "first_accepted", ownership_released: 1 });
    expect(await db.all("SELECT code_hash FROM codes_mirror WHERE shift_id = ?", [SHIFT])).toEqual([]);
  });

  it("marks the label job of a conflicting code and takes the code out of the processed codes", async () => {
    await labelShift(db, SHIFT, "active", policyOf());
    const job = await acceptCode(db, "CON1", { owner });
    bo.control.validation.addProcessed({ codeHash: job.projection.codeHash, shiftId: OTHER_ACTIVE, kind: "original", scannedAt: "2026-12-16T08:00:00Z" });
    await confirm();
    expect((await states())[0]?.outcome).toBe("conflict");
    expect(await db.all("SELECT 1 FROM codes_mirror WHERE shift_id = ?", [SHIFT])).toEqual([]);
    expect(await db.all<{ ownership_conflict: number }>("SELECT ownership_conflict FROM product_label_jobs")).toEqual([{ ownership_conflict: 1 }]);
  });
});

describe("a status answer that is not a receipt of the request", () => {
  const outcome = (n: number, extra: Record<string, unknown> = {}) => ({ shiftId: SHIFT, codeHash: hash(n), scannedAt: ACCEPTED_AT, outcome: "first_accepted", ...extra });
  const receipt = (occurrences: unknown) => ({ protocol: "validation-reprocessing-v1", occurrences });

  let deep: unknown = 1;
  for (let i = 0; i < 2000; i++) deep = [deep];

  it.each([
    ["holds a deeply nested entry", receipt([outcome(1), outcome(2), deep]), OCCURRENCE_RECEIPT_INVALID],
    ["leaves one out", receipt([outcome(1), outcome(2)]), OCCURRENCE_RECEIPT_INVALID],
    ["names one twice instead of another", receipt([outcome(1), outcome(2), outcome(2)]), OCCURRENCE_RECEIPT_INVALID],
    ["names one more", receipt([outcome(1), outcome(2), outcome(3), outcome(4)]), OCCURRENCE_RECEIPT_INVALID],
    ["names one at another instant", receipt([outcome(1), outcome(2), outcome(3, { scannedAt: "2026-12-16T10:00:00.001Z" })]), OCCURRENCE_RECEIPT_INVALID],
    ["names another protocol", { ...receipt([outcome(1), outcome(2), outcome(3)]), protocol: "v0" }, OCCURRENCE_RECEIPT_INVALID],
    ["has an unknown outcome", receipt([outcome(1), outcome(2), outcome(3, { outcome: "accepted" })]), OCCURRENCE_RECEIPT_INVALID],
    ["has a time that is a number", receipt([outcome(1), outcome(2), outcome(3, { scannedAt: 1 })]), OCCURRENCE_RECEIPT_INVALID],
    ["has occurrences that are no list", receipt({ length: 3 }), OCCURRENCE_RECEIPT_INVALID],
    ["holds more than 500", receipt(Array.from({ length: 501 }, () => outcome(1))), OCCURRENCE_RECEIPT_INVALID],
    ["releases ownership of a conflict", receipt([outcome(1), outcome(2), outcome(3, { outcome: "conflict", ownership: "released" })]), RELEASED_OWNERSHIP_INVALID],
  ])("%s: refused, nothing of it applied", async (_what, body, message) => {
    for (const n of [1, 2, 3]) await occurrence(SHIFT, hash(n));
    answerWith(body);
    await expect(confirm()).rejects.toThrow(message);
    expect((await states()).map((s) => s.outcome)).toEqual(["pending", "pending", "pending"]);
  });

  describe("from a hand-written server", () => {
    let server: LoopbackHttp;
    beforeAll(async () => {
      server = await startLoopbackHttp((_req, res) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(Buffer.from([0x7b, 0x22, 0xc3, 0x28, 0x22, 0x3a, 0x31, 0x7d]));
      });
    });
    afterAll(() => server.close());

    it("refuses an answer that is not UTF-8", async () => {
      await occurrence(SHIFT, hash(1));
      const handClient = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: server.url });
      await expect(confirm({ client: handClient })).rejects.toThrow("not valid UTF-8");
      expect((await states())[0]?.outcome).toBe("pending");
    });
  });
});

describe("applyValidationOccurrences", () => {
  const at = (scannedAt: string, outcome = "first_accepted", extra: Record<string, unknown> = {}) =>
    parseValidationOccurrences([{ shiftId: SHIFT, codeHash: hash(1), scannedAt, outcome, ...extra }]);

  it.each([
    ["2026-03-01T10:00:00Z", 1],
    ["2026-03-01T13:00:00+03:00", 1],
    ["2026-03-01T10:00:00.000999Z", 1],
    ["2026-03-01T10:00:01Z", 0],
  ])("takes %s as the stored 2026-03-01T10:00:00.000Z: %i changed", async (scannedAt, changed) => {
    await occurrence(SHIFT, hash(1), "2026-03-01T10:00:00.000Z");
    expect(await applyValidationOccurrences(db, owner, at(scannedAt))).toBe(changed);
  });

  it("takes a stored time written without milliseconds as the same instant", async () => {
    await occurrence(SHIFT, hash(1), "2026-03-01T10:00:00Z");
    expect(await applyValidationOccurrences(db, owner, at("2026-03-01T10:00:00.000Z"))).toBe(1);
  });

  it("leaves an occurrence in conflict as it is", async () => {
    await occurrence(SHIFT, hash(1), ACCEPTED_AT, { outcome: "conflict" });
    expect(await applyValidationOccurrences(db, owner, at(ACCEPTED_AT))).toBe(0);
    expect((await states())[0]).toMatchObject({ outcome: "conflict" });
  });

  it("lets a released occurrence take a conflict only", async () => {
    await occurrence(SHIFT, hash(1), ACCEPTED_AT, { outcome: "first_accepted", released: 1 });
    expect(await applyValidationOccurrences(db, owner, at(ACCEPTED_AT, "reprocessed"))).toBe(0);
    expect(await applyValidationOccurrences(db, owner, at(ACCEPTED_AT, "conflict"))).toBe(1);
    expect((await states())[0]).toMatchObject({ outcome: "conflict", receipt_outcome: "conflict", ownership_released: 1 });
  });

  it("changes no occurrence of another ownership", async () => {
    await occurrence(SHIFT, hash(1), ACCEPTED_AT, { ownership: "b".repeat(64) });
    expect(await applyValidationOccurrences(db, owner, at(ACCEPTED_AT))).toBe(0);
  });

  it("refuses pending outside status answers", () => {
    expect(() => at(ACCEPTED_AT, "pending")).toThrow(OCCURRENCE_RECEIPT_INVALID);
    expect(parseValidationOccurrences([{ shiftId: SHIFT.toUpperCase(), codeHash: hash(1), scannedAt: ACCEPTED_AT, outcome: "pending" }], { allowPending: true })).toEqual([
      { shiftId: SHIFT, codeHash: hash(1), scannedAt: ACCEPTED_AT, outcome: "pending" },
    ]);
  });
});

describe("the sync engine's follow-up", () => {
  const context = (apiKey?: string): FollowUpContext => ({
    db,
    client: client(),
    generation: createCredentialGeneration(apiKey),
    now: () => Date.now(),
    ok: () => true,
    ownerWrite: () => Promise.reject(new Error("not used")),
    leasedWrite: (write) => write(),
  });

  it("confirms the occurrences of the generation's ownership", async () => {
    await occurrence(SHIFT, hash(1));
    await STATION_FOLLOW_UPS.validationOccurrences!(context(API_KEY));
    expect((await states())[0]?.outcome).toBe("first_accepted");
  });

  it("asks nothing for a generation without a key", async () => {
    await occurrence(SHIFT, hash(1));
    await STATION_FOLLOW_UPS.validationOccurrences!(context());
    expect(statusRequests()).toEqual([]);
  });
});
