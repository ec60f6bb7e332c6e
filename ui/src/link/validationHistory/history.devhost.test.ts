// @vitest-environment node
// The validation history with its real parts: the back-office test server's
// history pages, the station's server client, and the publication and
// history tables of the development host's database.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  EARLIER_KEFIR_CODES,
  LABEL_SHIFT_WORLD,
  SHIFT_WORLD,
  labelShiftWorld,
  shiftWorld,
  startBackoffice,
  type Backoffice,
  type SeedData,
} from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { startLoopbackHttp, type LoopbackHttp } from "../../../test/loopback-http";
import { markingCodeHash, parseMarkingCode } from "../../devices/codes";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { awaitProductImageSyncs, awaitShiftBundleDownloads, downloadShiftBundle } from "../shiftBundle";
import { AnswerTooLargeError, createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import {
  downloadValidationHistory,
  HISTORY_MAX_PAGES,
  HISTORY_PUBLICATION_INVALID,
  type DownloadValidationHistoryArgs,
} from ".";

connectedDevhost();

const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-station";
const TODAY = "2026-12-16";
const SHIFT = SHIFT_WORLD.shifts.validation;
const PRODUCT = SHIFT_WORLD.products.kefir;
const EARLIER = LABEL_SHIFT_WORLD.earlier;
const HISTORY_PATH = `/shifts/${SHIFT}/code-history`;
const earlierHashes = EARLIER_KEFIR_CODES.map((raw) => markingCodeHash(parseMarkingCode(raw))).sort();

function seed(): SeedData {
  const data: SeedData = {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY),
  };
  data.shifts!.push(...labelShiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY));
  return data;
}

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(() => bo?.close());
beforeEach(async () => {
  await db.run("DELETE FROM validation_history_pages; DELETE FROM validation_history_publications; DELETE FROM validation_code_history; DELETE FROM shift_mirror; DELETE FROM product_mirror;");
  await bo.control.reset(seed());
});
afterEach(async () => {
  await awaitShiftBundleDownloads();
  await awaitProductImageSyncs();
  vi.restoreAllMocks();
});

const args = (change: Partial<DownloadValidationHistoryArgs> = {}): DownloadValidationHistoryArgs => ({
  db,
  client,
  shiftId: SHIFT,
  productId: PRODUCT,
  isCurrent: () => true,
  ...change,
});
const historyRequests = () => bo.control.requests({ method: "GET", path: HISTORY_PATH }).map((r) => Object.fromEntries(new URLSearchParams(r.search)));
const publication = async () => (await db.all<Record<string, string>>("SELECT * FROM validation_history_publications WHERE shift_id = ?", [SHIFT]))[0];
const historyRows = () =>
  db.all<{ code_hash: string; kind: string; source_shift_id: string; shift_status: string; scanned_at: string }>(
    "SELECT code_hash, kind, source_shift_id, shift_status, scanned_at FROM validation_code_history WHERE shift_id = ? ORDER BY code_hash",
    [SHIFT],
  );
const hash = (n: number) => n.toString(16).padStart(64, "0");
const earlierHashesInSeedOrder = EARLIER_KEFIR_CODES.map((raw) => markingCodeHash(parseMarkingCode(raw)));
// Pages of passes that no publication names: what a failed or abandoned pass would leave.
const staged = async () =>
  (await db.all<{ n: number }>("SELECT count(*) AS n FROM validation_history_pages WHERE pass_id NOT IN (SELECT pages_pass FROM validation_history_publications WHERE pages_pass IS NOT NULL)"))[0]!.n;
// The publication's items in the order the server gave them.
const publishedItems = async () =>
  (
    await db.all<{ value: string }>(
      `SELECT i.value FROM validation_history_publications pub JOIN validation_history_pages p ON p.pass_id = pub.pages_pass, json_each(p.items_json) i
       WHERE pub.shift_id = ? ORDER BY p.page_no, i.key`,
      [SHIFT],
    )
  ).map((r) => JSON.parse(r.value) as { codeHash: string });

describe("downloadValidationHistory", () => {
  it("asks pages of 1000, the later ones with the first page's snapshot and the previous cursor, and publishes them whole", async () => {
    bo.control.validation.setHistoryPageSize(2);
    expect(await downloadValidationHistory(args())).toBe(true);
    const sent = historyRequests();
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual({ limit: "1000" });
    expect(sent[1]).toEqual({ limit: "1000", snapshot: expect.stringMatching(/^[0-9a-f]{64}$/), cursor: "2" });
    const stored = await publication();
    expect(stored).toMatchObject({ product_id: PRODUCT, snapshot: sent[1]!.snapshot });
    expect(await publishedItems()).toHaveLength(3);
    const rows = await historyRows();
    expect(rows.map((r) => r.code_hash)).toEqual(earlierHashes);
    expect(rows.every((r) => r.kind === "original" && r.source_shift_id === EARLIER && r.shift_status === "closed")).toBe(true);
  });

  it("publishes a history of more pages than it once stopped at, in the server's order, once", async () => {
    const codes = Array.from({ length: 123 }, (_, i) => hash(i + 1));
    for (const codeHash of codes) {
      bo.control.validation.addProcessed({ codeHash, shiftId: LABEL_SHIFT_WORLD.reprocessing, kind: "original", scannedAt: "2026-12-16T09:00:00Z" });
    }
    bo.control.validation.setHistoryPageSize(2);
    const writes: number[] = [];
    const counted: DownloadValidationHistoryArgs["write"] = async (w) => (writes.push(1), await w(), true);
    expect(await downloadValidationHistory(args({ write: counted }))).toBe(true);
    expect(historyRequests()).toHaveLength(63);
    expect(writes).toHaveLength(1);
    expect((await publishedItems()).map((i) => i.codeHash)).toEqual([...earlierHashesInSeedOrder, ...codes]);
    expect((await historyRows()).map((r) => r.code_hash)).toEqual([...codes, ...earlierHashes].sort());
    expect(await staged()).toBe(0);
  });

  it("replaces the shift's publication and history rows with the next one", async () => {
    expect(await downloadValidationHistory(args())).toBe(true);
    bo.control.validation.addProcessed({ codeHash: hash(1), shiftId: LABEL_SHIFT_WORLD.reprocessing, kind: "original", scannedAt: "2026-12-16T09:00:00Z" });
    bo.control.state.shifts.get(EARLIER)!.processedCodes = [];
    expect(await downloadValidationHistory(args())).toBe(true);
    expect(await historyRows()).toEqual([
      { code_hash: hash(1), kind: "original", source_shift_id: LABEL_SHIFT_WORLD.reprocessing, shift_status: "planned", scanned_at: "2026-12-16T09:00:00.000Z" },
    ]);
    // Only the pages of the publication in force are kept.
    expect(await db.all("SELECT DISTINCT pass_id FROM validation_history_pages")).toEqual([{ pass_id: (await publication())!.pages_pass }]);
  });

  it("refuses a second page with another snapshot as a whole: the publication before it stays", async () => {
    expect(await downloadValidationHistory(args())).toBe(true);
    const before = await publication();
    bo.control.validation.addProcessed({ codeHash: hash(1), shiftId: LABEL_SHIFT_WORLD.reprocessing, kind: "original", scannedAt: "2026-12-16T09:00:00Z" });
    bo.control.validation.setHistoryPageSize(2);
    bo.control.validation.historyFault("snapshot-changes");
    await expect(downloadValidationHistory(args())).rejects.toThrow(HISTORY_PUBLICATION_INVALID);
    expect(await publication()).toEqual(before);
    expect((await historyRows()).map((r) => r.code_hash)).toEqual(earlierHashes);
    expect(await staged()).toBe(0);
  });

  it("starts once more from the first page after one expired snapshot", async () => {
    bo.control.validation.setHistoryPageSize(2);
    bo.control.validation.historyFault("expire");
    expect(await downloadValidationHistory(args())).toBe(true);
    const sent = historyRequests();
    expect(sent.map((q) => q.cursor ?? null)).toEqual([null, "2", null, "2"]);
    expect(sent[3]!.snapshot).not.toBe(sent[1]!.snapshot);
    expect(sent[3]!.snapshot).toBe((await publication())?.snapshot);
  });

  it("raises a second expiry without a third pass, and publishes nothing", async () => {
    bo.control.validation.setHistoryPageSize(2);
    bo.control.validation.historyFault("expire");
    bo.control.validation.historyFault("expire");
    await expect(downloadValidationHistory(args())).rejects.toMatchObject({ status: 409, code: "VALIDATION_HISTORY_EXPIRED" });
    expect(historyRequests()).toHaveLength(4);
    expect(await publication()).toBeUndefined();
  });

  it.each([
    ["a refusal that is not an expiry", { status: 409, body: { message: "busy", code: "SHIFT_BUSY" } }],
    ["a server error", { status: 503, body: { message: "maintenance" } }],
  ])("raises %s on the first pass without a second one", async (_what, fault) => {
    bo.control.fault({ method: "GET", path: HISTORY_PATH, ...fault });
    await expect(downloadValidationHistory(args())).rejects.toMatchObject({ status: fault.status });
    expect(historyRequests()).toHaveLength(1);
  });

  it("stops without writing or asking more once the caller is no longer current", async () => {
    bo.control.validation.setHistoryPageSize(1);
    let answers = 0;
    const stopAfter = (n: number) => () => answers < n;
    const counting: Pick<StationApiClient, "get"> = { get: async (path) => ((answers += 1), client.get(path)) };
    expect(await downloadValidationHistory(args({ client: counting, isCurrent: stopAfter(2) }))).toBe(false);
    expect(historyRequests()).toHaveLength(2);
    // Current through every page, gone just before the write.
    answers = 0;
    expect(await downloadValidationHistory(args({ client: counting, isCurrent: stopAfter(3) }))).toBe(false);
    expect(await publication()).toBeUndefined();
    // A write that may not run (a sealed generation) stores nothing either.
    expect(await downloadValidationHistory(args({ write: async () => false }))).toBe(false);
    expect(await publication()).toBeUndefined();
    expect(await staged()).toBe(0);
  });
});

describe("hostile history answers", () => {
  const valid = async () => {
    const page = (await client.get<Record<string, unknown>>(`${HISTORY_PATH}?limit=1000`))!;
    bo.control.clearRequests();
    return page;
  };
  const item = { codeHash: hash(5), kind: "original", shiftId: EARLIER, shiftNumber: "DEC26-006", shiftStatus: "closed", scannedAt: "2026-12-15T07:00:00Z" };

  let deep: unknown = 1;
  for (let i = 0; i < 2000; i++) deep = [deep];

  it.each([
    ["another protocol", { protocol: "validation-reprocessing-v2" }],
    ["a deeply nested item", { items: [deep] }],
    ["another shift", { shiftId: LABEL_SHIFT_WORLD.reprocessing }],
    ["another product", { productId: SHIFT_WORLD.products.yogurt }],
    ["a snapshot that is not 64 hexadecimal digits", { snapshot: "abc" }],
    ["a time that is not one", { fetchedAt: "yesterday" }],
    ["complete with a next cursor", { complete: true, nextCursor: "1" }],
    ["incomplete without a next cursor", { complete: false, nextCursor: null }],
    ["complete as text", { complete: "true" }],
    ["items that are not a list", { items: { 0: item } }],
    ["more items than the limit", { items: Array.from({ length: 1001 }, () => item) }],
    ["an item of another kind", { items: [{ ...item, kind: "copy" }] }],
    ["an item whose hash is a number", { items: [{ ...item, codeHash: 5 }] }],
    ["an item whose shift is no UUID", { items: [{ ...item, shiftId: "earlier" }] }],
    ["an item of an unknown status", { items: [{ ...item, shiftStatus: "closing" }] }],
    ["an item without a time", { items: [{ ...item, scannedAt: null }] }],
    ["a shift number of a megabyte", { items: [{ ...item, shiftNumber: "N".repeat(1 << 20) }] }],
    ["a shift number with a lone surrogate half", { items: [{ ...item, shiftNumber: "DEC26-\ud800" }] }],
    ["an item listed twice", { items: [item, { ...item, shiftNumber: "other", scannedAt: "2026-12-15T08:00:00Z" }] }],
  ])("refuses a page with %s and writes nothing", async (_what, change) => {
    bo.control.fault({ method: "GET", path: HISTORY_PATH, status: 200, body: { ...(await valid()), ...change }, times: 1 });
    await expect(downloadValidationHistory(args())).rejects.toThrow(HISTORY_PUBLICATION_INVALID);
    expect(await publication()).toBeUndefined();
  });

  it("refuses a history that repeats an item on the first pass and on a refresh alike, keeping the publication before it", async () => {
    await expect(downloadValidationHistory(args())).resolves.toBe(true);
    const before = { publication: await publication(), rows: await historyRows() };
    expect(before.rows.length).toBeGreaterThan(0);
    const page = await valid();
    const items = page.items as unknown[];
    bo.control.fault({ method: "GET", path: HISTORY_PATH, status: 200, body: { ...page, items: [...items, items[0]] }, times: 2 });
    for (const pass of ["first", "second"]) {
      await expect(downloadValidationHistory(args()), pass).rejects.toThrow(HISTORY_PUBLICATION_INVALID);
    }
    expect(historyRequests()).toHaveLength(2);
    expect({ publication: await publication(), rows: await historyRows() }).toEqual(before);
  });

  it("refuses a cursor seen before", async () => {
    bo.control.validation.setHistoryPageSize(1);
    bo.control.validation.historyFault("stuck-cursor");
    await expect(downloadValidationHistory(args())).rejects.toThrow(HISTORY_PUBLICATION_INVALID);
    expect(historyRequests()).toHaveLength(2);
    expect(await publication()).toBeUndefined();
  });

  describe("from a hand-written server", () => {
    let server: LoopbackHttp;
    beforeAll(async () => {
      server = await startLoopbackHttp();
    });
    afterAll(() => server.close());
    const handClient = () => createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: server.url });

    it("refuses an answer that is not UTF-8", async () => {
      server.handle((_req, res) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d]));
      });
      await expect(downloadValidationHistory(args({ client: handClient() }))).rejects.toThrow("not valid UTF-8");
      expect(await publication()).toBeUndefined();
    });

    it("cuts an endless page at the client's ceiling", async () => {
      server.handle((_req, res) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.write('{"items":[');
        const chunk = Buffer.alloc(64 * 1024, 0x20);
        const more = () => {
          while (!res.destroyed && res.write(chunk));
          if (!res.destroyed) res.once("drain", more);
        };
        res.on("close", () => res.removeAllListeners("drain"));
        more();
      });
      await expect(downloadValidationHistory(args({ client: handClient() }))).rejects.toBeInstanceOf(AnswerTooLargeError);
      expect(await publication()).toBeUndefined();
    });

    it("publishes a history larger than one call to the database carries", async () => {
      const page = await valid();
      const item = (n: number) => ({ codeHash: hash(n), kind: "original", shiftId: EARLIER, shiftNumber: "N".repeat(64), shiftStatus: "closed", scannedAt: "2026-12-15T07:00:00.000Z" });
      let n = 0;
      server.handle((_req, res) => {
        const items = Array.from({ length: 1000 }, (_, i) => item(n * 1000 + i));
        n += 1;
        const last = n === 60;
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...page, items, complete: last, nextCursor: last ? null : `c${n}` }));
      });
      expect(await downloadValidationHistory(args({ client: handClient() }))).toBe(true);
      expect(n).toBe(60);
      const [stored] = await db.all<{ bytes: number; items: number }>(
        `SELECT sum(length(p.items_json)) AS bytes, sum(json_array_length(p.items_json)) AS items
         FROM validation_history_publications pub JOIN validation_history_pages p ON p.pass_id = pub.pages_pass WHERE pub.shift_id = ?`,
        [SHIFT],
      );
      expect(stored).toEqual({ bytes: expect.any(Number), items: 60_000 });
      expect(stored!.bytes).toBeGreaterThan(16 * 1024 * 1024);
      const [rows] = await db.all<{ n: number; last: string }>("SELECT count(*) AS n, max(code_hash) AS last FROM validation_code_history WHERE shift_id = ?", [SHIFT]);
      expect(rows).toEqual({ n: 60_000, last: hash(59_999) });
      expect(await staged()).toBe(0);
    });

    it("stops a server that hands out new cursors for ever after a bounded number of pages", async () => {
      const page = await valid();
      let n = 0;
      server.handle((_req, res) => {
        n += 1;
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...page, items: [], complete: false, nextCursor: `c${n}` }));
      });
      await expect(downloadValidationHistory(args({ client: handClient() }))).rejects.toThrow(HISTORY_PUBLICATION_INVALID);
      expect(n).toBe(HISTORY_MAX_PAGES);
      expect(await publication()).toBeUndefined();
    });
  });
});

describe("the bundle download of a printing shift", () => {
  const generation = () => createCredentialGeneration(API_KEY);

  it("publishes the shift's history after storing the shift", async () => {
    expect(await downloadShiftBundle(client, db, SHIFT, generation())).toBe(true);
    expect((await historyRows()).map((r) => r.code_hash)).toEqual(earlierHashes);
  });

  it("logs a failed history and still answers the download as done", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bo.control.fault({ method: "GET", path: HISTORY_PATH, status: 503, body: { message: "maintenance" } });
    expect(await downloadShiftBundle(client, db, SHIFT, generation())).toBe(true);
    expect(warn).toHaveBeenCalledWith("station: validation history remains unconfirmed", expect.objectContaining({ message: "maintenance" }));
    expect(await publication()).toBeUndefined();
    expect((await db.all("SELECT id FROM shift_mirror WHERE id = ?", [SHIFT])).length).toBe(1);
  });

  it("asks no history for a shift that prints nothing", async () => {
    expect(await downloadShiftBundle(client, db, SHIFT_WORLD.shifts.aggregation, generation())).toBe(true);
    expect(bo.control.requests().filter((r) => r.path.endsWith("/code-history"))).toEqual([]);
  });
});
