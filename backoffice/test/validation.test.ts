import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { API_KEY, OTHER_KEY, TENANT, LINE, testSeed } from "./fixtures.js";

const hash = (n: number) => n.toString(16).padStart(64, "0");

// Beside the fixture's shifts of the milk: a closed earlier shift whose codes
// the server knows, and a printing shift that may reprocess them.
function seed(): SeedData {
  const data = testSeed();
  data.shifts!.push(
    {
      id: "s-closed",
      tenantId: TENANT,
      lineId: LINE,
      productId: "p-1",
      status: "closed",
      number: "DEC26-006",
      processedCodes: [1, 2, 3].map((n) => ({ codeHash: hash(n), raw: `raw-${n}`, scannedAt: `2026-03-01T07:0${n}:00.000Z` })),
    },
    { id: "s-reprocess", tenantId: TENANT, lineId: LINE, productId: "p-1", status: "active", validationPrint: { mode: "duplicate_dm", allowPreviouslyAcceptedCodes: true } },
    { id: "s-other-tenant", tenantId: "tenant-2", lineId: null, productId: "p-1", status: "active" },
  );
  data.tenants!.push({ id: "tenant-2", organizationName: "Other" });
  return data;
}

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(seed());
});

const call = async (method: "GET" | "POST", path: string, body?: unknown, key: string = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "x-api-key": key },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  return { status: res.status, body: (await res.json()) as any };
};
const history = (shiftId: string, query = "limit=1000") => call("GET", `/shifts/${shiftId}/code-history?${query}`);

describe("GET /shifts/{id}/code-history", () => {
  it("publishes the product's processed codes in pages of one snapshot, the last page complete", async () => {
    bo.control.validation.setHistoryPageSize(2);
    const first = await history("s-active");
    expect(first.status).toBe(200);
    expect(first.body).toMatchObject({
      protocol: "validation-reprocessing-v1",
      shiftId: "s-active",
      productId: "p-1",
      snapshot: expect.stringMatching(/^[0-9a-f]{64}$/),
      nextCursor: "2",
      complete: false,
    });
    expect(first.body.items).toEqual([
      { codeHash: hash(1), kind: "original", shiftId: "s-closed", shiftNumber: "DEC26-006", shiftStatus: "closed", scannedAt: "2026-03-01T07:01:00.000Z" },
      { codeHash: hash(2), kind: "original", shiftId: "s-closed", shiftNumber: "DEC26-006", shiftStatus: "closed", scannedAt: "2026-03-01T07:02:00.000Z" },
    ]);
    const second = await history("s-active", `limit=1000&snapshot=${first.body.snapshot}&cursor=2`);
    expect(second.body).toMatchObject({
      snapshot: first.body.snapshot,
      fetchedAt: first.body.fetchedAt,
      expiresAt: first.body.expiresAt,
      nextCursor: null,
      complete: true,
      items: [expect.objectContaining({ codeHash: hash(3) })],
    });
    expect(Date.parse(first.body.expiresAt) - Date.parse(first.body.fetchedAt)).toBe(10 * 60_000);
  });

  it("keeps a snapshot as it was when published, and lists codes added later in the next one", async () => {
    bo.control.validation.setHistoryPageSize(2);
    const first = await history("s-active");
    bo.control.validation.addProcessed({ codeHash: hash(9), shiftId: "s-planned", kind: "original", scannedAt: "2026-03-02T08:00:00.000Z" });
    const second = await history("s-active", `snapshot=${first.body.snapshot}&cursor=2`);
    expect(second.body.items.map((i: any) => i.codeHash)).toEqual([hash(3)]);
    bo.control.validation.setHistoryPageSize(1000);
    const fresh = await history("s-active", "limit=10");
    expect(fresh.body.items.at(-1)).toMatchObject({ codeHash: hash(9), shiftId: "s-planned", shiftStatus: "planned", shiftNumber: "s-planned" });
  });

  it("refuses a later page once the snapshot expired, by time or on demand, with VALIDATION_HISTORY_EXPIRED", async () => {
    bo.control.validation.setHistoryPageSize(1);
    const first = await history("s-active");
    bo.control.advanceTime(10 * 60_000 + 1);
    const late = await history("s-active", `snapshot=${first.body.snapshot}&cursor=1`);
    expect(late).toEqual({ status: 409, body: { message: "Validation history snapshot expired", code: "VALIDATION_HISTORY_EXPIRED" } });

    const again = await history("s-active");
    bo.control.validation.expireHistorySnapshots();
    expect((await history("s-active", `snapshot=${again.body.snapshot}&cursor=1`)).body.code).toBe("VALIDATION_HISTORY_EXPIRED");
    // A fresh first page is always answered.
    expect((await history("s-active")).status).toBe(200);
  });

  it.each([
    ["expire", (page: any) => expect(page).toMatchObject({ status: 409, body: { code: "VALIDATION_HISTORY_EXPIRED" } })],
    ["snapshot-changes", (page: any, first: any) => expect(page.body.snapshot).not.toBe(first.body.snapshot)],
    ["stuck-cursor", (page: any) => expect(page.body).toMatchObject({ nextCursor: "1", complete: false })],
  ] as const)("answers the next later page with the scripted fault %s, and the one after as it is", async (fault, check) => {
    bo.control.validation.setHistoryPageSize(1);
    const first = await history("s-active");
    bo.control.validation.historyFault(fault);
    const faulty = await history("s-active", `snapshot=${first.body.snapshot}&cursor=1`);
    check(faulty, first);
    if (fault === "expire") return;
    const next = await history("s-active", `snapshot=${first.body.snapshot}&cursor=1`);
    expect(next.body).toMatchObject({ snapshot: first.body.snapshot, nextCursor: "2" });
  });

  it.each([
    ["limit=0", 400],
    ["limit=1001", 400],
    ["limit=ten", 400],
    ["cursor=1", 400],
    [`snapshot=${hash(7)}&cursor=1`, 409],
    ["snapshot=x&cursor=-1", 400],
  ])("refuses the query %s with %i", async (query, status) => {
    expect((await history("s-active", query)).status).toBe(status);
  });

  it("answers 404 for a shift the device may not see, and 401 without a key", async () => {
    expect((await history("s-other-tenant")).body.code).toBe("SHIFT_NOT_FOUND");
    expect((await history("nope")).status).toBe(404);
    const res = await fetch(`${bo.url}/shifts/s-active/code-history`);
    expect(res.status).toBe(401);
  });

  it("refuses a snapshot of another shift", async () => {
    const first = await history("s-active");
    expect((await history("s-planned", `snapshot=${first.body.snapshot}&cursor=0`)).status).toBe(400);
  });
});

describe("POST /station/validation-occurrences/status", () => {
  const status = (occurrences: unknown, key = API_KEY) => call("POST", "/station/validation-occurrences/status", { occurrences }, key);
  const occ = (shiftId: string, n: number, scannedAt = "2026-03-02T09:00:00.000Z") => ({ shiftId, codeHash: hash(n), scannedAt });

  it("decides each occurrence once: a new code is the first acceptance, a code held by a shift not closed a conflict", async () => {
    bo.control.validation.addProcessed({ codeHash: hash(8), shiftId: "s-planned", kind: "original", scannedAt: "2026-03-02T08:00:00Z" });
    const answer = await status([occ("s-active", 7), occ("s-active", 8)]);
    expect(answer).toEqual({
      status: 200,
      body: {
        protocol: "validation-reprocessing-v1",
        occurrences: [
          { shiftId: "s-active", codeHash: hash(7), scannedAt: "2026-03-02T09:00:00Z", outcome: "first_accepted" },
          { shiftId: "s-active", codeHash: hash(8), scannedAt: "2026-03-02T09:00:00Z", outcome: "conflict" },
        ],
      },
    });
    // Asked again, from another station too: the same outcomes; the code is now the shift's.
    expect((await status([occ("s-active", 7), occ("s-active", 8)], OTHER_KEY)).body).toEqual(answer.body);
    const history = await call("GET", "/shifts/s-planned/code-history");
    expect(history.body.items).toContainEqual(expect.objectContaining({ codeHash: hash(7), shiftId: "s-active", kind: "original", shiftStatus: "active" }));
  });

  it("is a conflict for the same code in another shift, and in the same shift at another time", async () => {
    await status([occ("s-active", 7)]);
    const answer = await status([occ("s-planned", 7), occ("s-active", 7, "2026-03-02T09:00:01.000Z")], OTHER_KEY);
    expect(answer.body.occurrences.map((o: any) => o.outcome)).toEqual(["conflict", "conflict"]);
  });

  it("reprocesses a code of closed shifts only where the policy allows it", async () => {
    const answer = await status([occ("s-reprocess", 1), occ("s-active", 2)]);
    expect(answer.body.occurrences.map((o: any) => o.outcome)).toEqual(["reprocessed", "conflict"]);
    const history = await call("GET", "/shifts/s-active/code-history");
    expect(history.body.items).toContainEqual(expect.objectContaining({ codeHash: hash(1), shiftId: "s-reprocess", kind: "reprocessing" }));
  });

  it("answers pending for a held occurrence, an unknown shift and a shift of another tenant", async () => {
    bo.control.validation.holdOccurrence("s-active", hash(7));
    const answer = await status([occ("s-active", 7), occ("s-nowhere", 7), occ("s-other-tenant", 7)]);
    expect(answer.body.occurrences.map((o: any) => o.outcome)).toEqual(["pending", "pending", "pending"]);
    bo.control.validation.holdOccurrence("s-active", hash(7), false);
    expect((await status([occ("s-active", 7)])).body.occurrences[0].outcome).toBe("first_accepted");
  });

  it("names a released ownership beside the first acceptance, and refuses to release anything else", async () => {
    await status([occ("s-active", 7), occ("s-active", 1)]);
    bo.control.validation.releaseOwnership("s-active", hash(7));
    expect((await status([occ("s-active", 7)])).body.occurrences).toEqual([
      { shiftId: "s-active", codeHash: hash(7), scannedAt: "2026-03-02T09:00:00Z", outcome: "first_accepted", ownership: "released" },
    ]);
    expect(() => bo.control.validation.releaseOwnership("s-active", hash(1))).toThrow("Released ownership requires an ordinary historical acceptance");
  });

  it("keeps the fraction of a time that has one", async () => {
    const answer = await status([occ("s-active", 7, "2026-03-02T12:00:00.250+03:00")]);
    expect(answer.body.occurrences[0].scannedAt).toBe("2026-03-02T09:00:00.250Z");
  });

  it.each([
    ["no list", { occurrences: "all" }],
    ["more than 500", { occurrences: Array.from({ length: 501 }, (_, i) => occ("s-active", i)) }],
    ["a hash that is not one", { occurrences: [{ shiftId: "s-active", codeHash: "ABC", scannedAt: "2026-03-02T09:00:00Z" }] }],
    ["a time that is not one", { occurrences: [{ shiftId: "s-active", codeHash: hash(1), scannedAt: "soon" }] }],
    ["no shift", { occurrences: [{ codeHash: hash(1), scannedAt: "2026-03-02T09:00:00Z" }] }],
  ])("refuses a request with %s", async (_what, body) => {
    const res = await call("POST", "/station/validation-occurrences/status", body);
    expect(res).toMatchObject({ status: 400, body: { code: "BAD_REQUEST" } });
  });
});
