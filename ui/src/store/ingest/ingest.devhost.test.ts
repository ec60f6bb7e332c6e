// @vitest-environment node
// Shift bundles from the real test server into the real database: the
// development host's SQL facility, the whole local schema and the station's
// own API client.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  SHIFT_WORLD,
  shiftBundle,
  shiftWorld,
  startBackoffice,
  type Backoffice,
  type SeedData,
} from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import {
  createCredentialGeneration,
  sealCredentialGeneration,
  type CredentialGeneration,
} from "../../link/credentialGeneration";
import { applyMigrations } from "../migrations";
import { createStationDb, type StationDb } from "../station-db";
import { readShiftContext, readShiftMirror } from ".";
import {
  awaitProductImageSyncs,
  awaitShiftBundleDownloads,
  downloadShiftBundle,
  ensureShiftExecutionScope,
  refreshShiftBundle,
  type BundleSsccBlocks,
  type ShiftBundleSteps,
} from "../../link/shiftBundle";

import { EARLIER_KEFIR_CODES, LABEL_SHIFT_WORLD, labelShiftWorld } from "../../../../backoffice/src/index";
import { canonicalJsonDigest, markingCodeHash, parseMarkingCode } from "../../devices/codes";
import { parseValidationPrintContext } from "../../devices/productLabels";

connectedDevhost();

const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-station";
const TODAY = "2026-12-16";
const W = SHIFT_WORLD;
const PALLETS = W.shifts.aggregationWithPallets;
const BOXES = W.shifts.aggregation;
const VALIDATION = W.shifts.validation;

function seed(change: (s: SeedData) => void = () => {}): SeedData {
  const data: SeedData = {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY),
  };
  change(data);
  return data;
}

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});

afterAll(async () => {
  await bo?.close();
});

beforeEach(async () => {
  generation = createCredentialGeneration(API_KEY);
  await db.run(
    "DELETE FROM shift_mirror; DELETE FROM product_mirror; DELETE FROM shift_close_outbox; DELETE FROM boxes_mirror; DELETE FROM sscc_pool;",
  );
});

afterEach(async () => {
  await awaitShiftBundleDownloads();
  await awaitProductImageSyncs();
  await bo.control.reset(seed());
  vi.restoreAllMocks();
});

const full = (shiftId: string, steps?: Partial<ShiftBundleSteps>, isCurrent?: () => boolean) =>
  downloadShiftBundle(client, db, shiftId, generation, isCurrent, steps ? { steps } : undefined);
const reference = (shiftId: string) => refreshShiftBundle(client, db, shiftId, generation);

async function shiftRow(id: string): Promise<Record<string, unknown> | undefined> {
  return (await db.all("SELECT * FROM shift_mirror WHERE id = ?", [id]))[0];
}

async function productRow(id: string): Promise<Record<string, unknown> | undefined> {
  return (await db.all("SELECT * FROM product_mirror WHERE id = ?", [id]))[0];
}

const bundlePaths = (shiftId: string) =>
  bo.control
    .requests()
    .filter((r) => r.path === `/shifts/${shiftId}/bundle` || r.path === `/shifts/${shiftId}/reference-bundle`);

describe("a full download", () => {
  it("mirrors the shift and its product and reads them back", async () => {
    expect(await full(PALLETS)).toBe(true);
    const record = await readShiftMirror(db, PALLETS);
    expect(record).toMatchObject({
      id: PALLETS,
      status: "planned",
      mode: "aggregation",
      // A shift that prints nothing keeps its policy, with no label context.
      validationPrint: { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null },
      counterpartyGln: "4601234000005",
      boxCapacity: 12,
      palletBoxCapacity: 40,
      issuerPrefix: W.issuerPrefix,
    });
    expect(record?.boxLabelTemplateSpec).toEqual(bo.control.state.labelTemplates.get(W.templates.box)?.spec);
    expect(record?.palletLabelTemplateSpec).toEqual(bo.control.state.labelTemplates.get(W.templates.pallet)?.spec);
    expect(await readShiftContext(db, PALLETS)).toEqual({
      productId: W.products.kefir,
      gtin14: "04601234567893",
      productName: "Kefir 1% 900 g",
      productPrintName: "Kefir 1%",
      counterpartyName: "Torgovy Dom Sever",
      plannedQty: 1200,
      number: "DEC26-001",
      productionDate: TODAY,
      egaisCode: null,
      shelfLifeDays: 10,
      image: bo.control.state.products.get(W.products.kefir)!.image,
    });
    const scope = JSON.parse(String((await shiftRow(PALLETS))?.execution_scope_json));
    expect(scope.templates.map((t: { id: string }) => t.id)).toEqual([W.templates.box, W.templates.pallet]);
    expect(scope.shift).toMatchObject({ id: PALLETS, number: "DEC26-001", palletsEnabled: true, palletBoxCapacity: 40 });
  });

  it("reads a damaged stored template as none", async () => {
    expect(await full(BOXES)).toBe(true);
    await db.run("UPDATE shift_mirror SET label_template_spec = '{\"elements\": [', box_label_template_spec = '7' WHERE id = ?", [BOXES]);
    const record = await readShiftMirror(db, BOXES);
    expect(record?.labelTemplateSpec).toBeNull();
    expect(record?.boxLabelTemplateSpec).toBe(7);
    expect(record?.palletLabelTemplateSpec).toBeNull();
  });

  it("reads nothing for a shift that is not mirrored", async () => {
    expect(await readShiftMirror(db, "nope")).toBeNull();
    expect(await readShiftContext(db, "nope")).toBeNull();
  });

  it("hands the bundle's blocks to the SSCC step, which stores them in the pool by default", async () => {
    const seen: BundleSsccBlocks[] = [];
    expect(await full(PALLETS, { storeSsccBlocks: async (_db, blocks) => void seen.push(blocks) })).toBe(true);
    expect(seen).toEqual([
      {
        box: { block: expect.objectContaining({ issuerPrefix: W.issuerPrefix, extensionDigit: 0, fromSerial: 100000 }), revokedFrom: [] },
        pallet: { block: expect.objectContaining({ extensionDigit: 1, fromSerial: 5000 }), revokedFrom: [] },
      },
    ]);

    expect(await full(BOXES)).toBe(true);
    await awaitProductImageSyncs();
    expect(await db.all("SELECT from_serial, next_serial FROM sscc_pool WHERE issuer_prefix = ? AND extension_digit = 0", [W.issuerPrefix])).toEqual([
      { from_serial: 200000, next_serial: 200012 },
    ]);
  });

  it("leaves the block's own first serial out of the revocations it passes on", async () => {
    bo.control.shifts.revokeSsccBlock(W.issuerPrefix, 0, 200000);
    bo.control.shifts.addSsccBlock({ tenantId: TENANT, shiftId: BOXES, issuerPrefix: W.issuerPrefix, extensionDigit: 0, fromSerial: 300000, toSerial: 300999 });
    const answered = shiftBundle(bo.control.state, bo.control.state.shifts.get(BOXES)!);
    // The server also lists the new block's own first serial as withdrawn.
    bo.control.fault({ path: `/shifts/${BOXES}/bundle`, status: 200, body: { ...answered, ssccRevokedFrom: [200000, 300000] }, times: 1 });
    const seen: BundleSsccBlocks[] = [];
    expect(await full(BOXES, { storeSsccBlocks: async (_db, blocks) => void seen.push(blocks) })).toBe(true);
    expect(seen[0]?.box?.block.fromSerial).toBe(300000);
    expect(seen[0]?.box?.revokedFrom).toEqual([200000]);
  });

  it("puts the shift id into the path as one encoded segment", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await full("../station/operators?x=1")).toBe(false);
    const [entry] = bo.control.requests();
    expect(entry?.path).toBe("/shifts/..%2Fstation%2Foperators%3Fx%3D1/bundle");
    expect(entry?.search).toBe("");
  });
});

describe("merge rules", () => {
  it.each([
    ["closed in the mirror", async () => void (await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ?", [BOXES]))],
    [
      "with a closure waiting for delivery",
      async () =>
        void (await db.run(
          `INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at)
           VALUES ('e-1', ?, 'd-1', ?, 'Yogurt', 10, 1, '2026-12-16T10:00:00.000Z')`,
          [BOXES, W.products.yogurt],
        )),
    ],
  ])("a shift %s stays closed after a bundle that says active", async (_name, closeLocally) => {
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.status).toBe("active");
    await closeLocally();
    expect(await full(BOXES)).toBe(true);
    expect(await reference(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.status).toBe("closed");
  });

  it("takes a new status while the shift is not closed here", async () => {
    expect(await full(PALLETS)).toBe(true);
    bo.control.shifts.setStatus(PALLETS, "active");
    expect(await reference(PALLETS)).toBe(true);
    expect((await shiftRow(PALLETS))?.status).toBe("active");
  });

  it("a reference bundle with another prefix keeps the issuer prefix, a full one replaces it", async () => {
    expect(await full(BOXES)).toBe(true);
    bo.control.shifts.revokeSsccBlock(W.issuerPrefix, 0, 200000);
    bo.control.shifts.addSsccBlock({ tenantId: TENANT, shiftId: BOXES, issuerPrefix: "4609999", extensionDigit: 0, fromSerial: 1, toSerial: 999 });
    expect(await reference(BOXES)).toBe(true);
    expect((await readShiftMirror(db, BOXES))?.issuerPrefix).toBe(W.issuerPrefix);
    expect(await full(BOXES)).toBe(true);
    expect((await readShiftMirror(db, BOXES))?.issuerPrefix).toBe("4609999");
  });

  it("a new production date replaces the stored one until a box is closed, then is ignored", async () => {
    expect(await full(BOXES)).toBe(true);
    bo.control.shifts.setProductionDate(BOXES, "2026-12-10");
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.production_date).toBe("2026-12-10");

    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('b-open', ?, '2026-12-16T08:00:00.000Z')", [BOXES]);
    bo.control.shifts.setProductionDate(BOXES, "2026-12-11");
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.production_date).toBe("2026-12-11");

    await db.run("UPDATE boxes_mirror SET closed_at = '2026-12-16T09:00:00.000Z' WHERE box_id = 'b-open'");
    bo.control.shifts.setProductionDate(BOXES, "2026-12-12");
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.production_date).toBe("2026-12-11");
    // The frozen date is also what the scope says; the bundle's was not taken.
    await db.run("DELETE FROM boxes_mirror");
  });

  it("a production date left out keeps the stored one", async () => {
    expect(await full(BOXES)).toBe(true);
    bo.control.shifts.setProductionDate(BOXES, undefined);
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.production_date).toBe(TODAY);
  });

  it.each([
    ["left out keeps the stored number", undefined, "DEC26-002"],
    ["null clears it", null, null],
    ["a value replaces it", "DEC26-077", "DEC26-077"],
  ] as const)("a number %s", async (_name, number, expected) => {
    expect(await full(BOXES)).toBe(true);
    bo.control.shifts.setNumber(BOXES, number);
    expect(await full(BOXES)).toBe(true);
    expect((await shiftRow(BOXES))?.number).toBe(expected);
    expect((await readShiftContext(db, BOXES))?.number).toBe(expected);
  });

  it("an image record is stored; absent changes nothing; null clears the columns and the pointer", async () => {
    expect(await full(BOXES)).toBe(true);
    const image = bo.control.state.products.get(W.products.yogurt)!.image!;
    expect(image).toMatchObject({ checksum: expect.stringMatching(/^[0-9a-f]{64}$/), contentType: "image/png", width: 48, height: 48 });
    expect((await readShiftContext(db, BOXES))?.image).toEqual(image);
    await awaitProductImageSyncs();
    await db.run("UPDATE product_mirror SET image_pointer_checksum = image_checksum WHERE id = ?", [W.products.yogurt]);

    const newer = { ...image, checksum: "b".repeat(64) };
    bo.control.shifts.setImage(BOXES, newer);
    expect(await full(BOXES)).toBe(true);
    expect(await productRow(W.products.yogurt)).toMatchObject({ image_checksum: newer.checksum, image_pointer_checksum: image.checksum });

    bo.control.shifts.setImage(BOXES, undefined);
    expect(await full(BOXES)).toBe(true);
    expect(await productRow(W.products.yogurt)).toMatchObject({ image_checksum: newer.checksum, image_width: 48, image_pointer_checksum: image.checksum });

    bo.control.shifts.setImage(BOXES, null);
    expect(await full(BOXES)).toBe(true);
    expect(await productRow(W.products.yogurt)).toMatchObject({
      image_checksum: null,
      image_content_type: null,
      image_byte_size: null,
      image_width: null,
      image_height: null,
      image_pointer_checksum: null,
    });
    expect((await readShiftContext(db, BOXES))?.image).toBeNull();
  });

  it("reads an image with a part missing as not known", async () => {
    expect(await full(BOXES)).toBe(true);
    await db.run("UPDATE product_mirror SET image_width = NULL WHERE id = ?", [W.products.yogurt]);
    const context = await readShiftContext(db, BOXES);
    expect(context).not.toHaveProperty("image");
  });
});

describe("the execution scope", () => {
  it("holds one template when the label, box and pallet templates share an id", async () => {
    await bo.control.reset(
      seed((s) => {
        const shift = s.shifts!.find((x) => x.id === PALLETS)!;
        shift.palletLabelTemplateId = W.templates.box;
      }),
    );
    expect(await full(PALLETS)).toBe(true);
    const scope = JSON.parse(String((await shiftRow(PALLETS))?.execution_scope_json));
    expect(scope.templates).toEqual([{ id: W.templates.box, spec: bo.control.state.labelTemplates.get(W.templates.box)?.spec }]);
  });

  it.each([
    ["the shift's number", (b: any) => delete b.shift.number],
    ["the shift's creation origin", (b: any) => delete b.shift.createdFrom],
    ["the pallet label template", (b: any) => delete b.palletLabelTemplate],
  ])("is NULL for a server that does not send %s", async (_name, omit) => {
    const answered = JSON.parse(JSON.stringify(shiftBundle(bo.control.state, bo.control.state.shifts.get(PALLETS)!)));
    omit(answered);
    bo.control.fault({ path: `/shifts/${PALLETS}/bundle`, status: 200, body: answered, times: 1 });
    expect(await full(PALLETS)).toBe(true);
    expect((await shiftRow(PALLETS))?.execution_scope_json).toBeNull();
  });

  it("is NULL once the server clears the number", async () => {
    bo.control.shifts.setNumber(PALLETS, null);
    expect(await full(PALLETS)).toBe(true);
    expect((await shiftRow(PALLETS))?.execution_scope_json).toBeNull();
  });

  it("is answered as stored while present, and refreshed from the reference bundle when missing or forced", async () => {
    const ensure = (force: boolean) => ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force, client, generation });
    const found = await ensure(false);
    expect(found).toMatchObject({ taskKind: "shift", taskId: BOXES, scope: { shift: { id: BOXES } } });
    expect(bundlePaths(BOXES).map((r) => r.path)).toEqual([`/shifts/${BOXES}/reference-bundle`]);

    bo.control.clearRequests();
    expect(await ensure(false)).toEqual(found);
    expect(bundlePaths(BOXES)).toHaveLength(0);

    bo.control.shifts.setNumber(BOXES, "DEC26-100");
    const forced = await ensure(true);
    expect(forced?.scope).toMatchObject({ shift: { number: "DEC26-100" } });
    expect(bundlePaths(BOXES)).toHaveLength(1);
  });

  it("is not refreshed while a box label print of the shift is pending, and a failed refresh answers the earlier scope", async () => {
    expect(await full(BOXES)).toBe(true);
    const stored = await ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force: false, client, generation });
    bo.control.clearRequests();
    const blocked = await ensureShiftExecutionScope({
      exec: db,
      shiftId: BOXES,
      terminalId: "d-1",
      force: true,
      client,
      generation,
      steps: { hasBlockingBoxPrint: async () => true },
    });
    expect(blocked).toEqual(stored);
    expect(bundlePaths(BOXES)).toHaveLength(0);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bo.control.fault({ path: `/shifts/${BOXES}/reference-bundle`, status: 503, body: { message: "down" } });
    const failed = await ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force: true, client, generation });
    expect(failed).toEqual(stored);
    expect(warn).toHaveBeenCalledWith("station: shift execution projection refresh failed", expect.anything());
  });
});

describe("a closed box waiting on its label print", () => {
  it("keeps the scope found when the refresh is forced, and asks the server nothing", async () => {
    expect(await full(BOXES)).toBe(true);
    await db.run("UPDATE shift_mirror SET box_label_template_spec = NULL, status = 'active' WHERE id = ?", [BOXES]);
    await db.run(
      "INSERT INTO boxes_mirror (box_id, shift_id, sscc, opened_at, closed_at, terminal_id, print_state) VALUES ('b-1', ?, '046012345600000429', 't0', 't1', 'd-1', 'pending')",
      [BOXES],
    );
    const stored = await ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force: false, client, generation });
    expect(stored).not.toBeNull();
    bo.control.clearRequests();
    expect(await ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force: true, client, generation })).toEqual(stored);
    expect(bundlePaths(BOXES)).toHaveLength(0);

    await db.run("UPDATE boxes_mirror SET print_state = 'printed'");
    await ensureShiftExecutionScope({ exec: db, shiftId: BOXES, terminalId: "d-1", force: true, client, generation });
    expect(bundlePaths(BOXES)).toHaveLength(1);
  });
});

describe("the per-shift queue", () => {
  it("runs two downloads of one shift in order while another shift's runs alongside", async () => {
    bo.control.fault({ path: `/shifts/${PALLETS}/bundle`, hang: true, times: 1 });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const first = full(PALLETS);
    const second = full(PALLETS);
    const other = full(BOXES);

    // The other shift is fetched and ingested while the first download of
    // PALLETS still waits for its answer; the second has not been sent.
    await bo.control.waitForRequest({ path: `/shifts/${PALLETS}/bundle`, outcome: "hung" });
    expect(await other).toBe(true);
    expect(bundlePaths(PALLETS)).toHaveLength(1);
    expect(await shiftRow(BOXES)).toBeDefined();

    // The first fails when its connection goes; only then is the second sent.
    bo.control.dropHung();
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    const [hung, answered] = bundlePaths(PALLETS);
    const boxes = bundlePaths(BOXES)[0]!;
    expect(hung!.outcome).toBe("hung");
    expect(answered!.seq).toBeGreaterThan(boxes.seq);
    expect(answered!.outcome).toBe("answered");
    expect(error).toHaveBeenCalledWith("station: shift bundle download/mirror failed", expect.anything());
    await awaitShiftBundleDownloads();
  });

  it("awaits every queued download", async () => {
    const results: boolean[] = [];
    for (const id of [PALLETS, BOXES, VALIDATION, PALLETS]) void full(id).then((ok) => results.push(ok));
    await awaitShiftBundleDownloads();
    // Each download's own continuation runs before the queue reports it settled.
    expect(results).toEqual([true, true, true, true]);
  });
});

describe("cancellation", () => {
  // The real client, with the credential's loss or the caller's change of
  // mind arriving while the answer is on its way.
  function clientThen(after: () => Promise<void> | void): StationApiClient {
    return {
      ...client,
      async get<T>(path: string) {
        const answer = await client.get<T>(path);
        await after();
        return answer;
      },
    };
  }

  it.each([
    ["a sealed generation", async () => void (await sealCredentialGeneration(generation)), () => true],
    ["a caller that is no longer current", () => {}, () => false],
  ])("%s between the answer and the ingest writes nothing", async (_name, after, isCurrent) => {
    const sscc = vi.fn(async () => {});
    let current = true;
    const result = await downloadShiftBundle(
      clientThen(async () => {
        await after();
        current = isCurrent();
      }),
      db,
      PALLETS,
      generation,
      () => current,
      { steps: { storeSsccBlocks: sscc } },
    );
    expect(result).toBe(false);
    expect(await shiftRow(PALLETS)).toBeUndefined();
    expect(await productRow(W.products.kefir)).toBeUndefined();
    expect(sscc).not.toHaveBeenCalled();
  });

  it("a generation sealed during the SSCC step writes no mirror rows", async () => {
    // The sealing waits for the step's commit lease, so it is started, not awaited.
    let sealed: Promise<boolean> | undefined;
    const result = await full(PALLETS, {
      storeSsccBlocks: async () => {
        sealed = sealCredentialGeneration(generation);
        expect(generation.sealed).toBe(true);
      },
    });
    expect(await sealed).toBe(true);
    expect(result).toBe(false);
    expect(await shiftRow(PALLETS)).toBeUndefined();
  });

  it("a generation sealed during the validation history answers false, the mirror row already written", async () => {
    const steps: Partial<ShiftBundleSteps> = {
      buildProductLabelContext: (b) => ({ policy: b.shift.validationPrint as { mode: string }, labelContext: null }),
      downloadValidationHistory: async ({ isCurrent }) => {
        await sealCredentialGeneration(generation);
        expect(isCurrent()).toBe(false);
      },
    };
    expect(await full(VALIDATION, steps)).toBe(false);
    expect((await readShiftMirror(db, VALIDATION))?.validationPrint).toMatchObject({ mode: "duplicate_dm" });
  });
});

describe("the duplicate print policy", () => {
  const context = { buildProductLabelContext: (b: any) => ({ policy: b.shift.validationPrint, labelContext: { productName: b.product.name } }) };

  it("stores the context, downloads the validation history, and survives its failure", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const history = vi.fn(async () => {
      throw new Error("history unavailable");
    });
    expect(await full(VALIDATION, { ...context, downloadValidationHistory: history })).toBe(true);
    expect(history).toHaveBeenCalledWith(expect.objectContaining({ shiftId: VALIDATION }));
    expect(warn).toHaveBeenCalledWith("station: validation history remains unconfirmed", expect.any(Error));
    const record = await readShiftMirror(db, VALIDATION);
    expect(record?.validationPrint).toMatchObject({ mode: "duplicate_dm", templateId: W.templates.duplicate });
    const scope = JSON.parse(String((await shiftRow(VALIDATION))?.execution_scope_json));
    expect(scope.templates.map((t: { id: string }) => t.id)).toEqual([W.templates.duplicate]);
  });

  it("builds the seeded shift's context by default: it reads back with its policy", async () => {
    expect(await full(VALIDATION)).toBe(true);
    const row = await shiftRow(VALIDATION);
    const stored = parseValidationPrintContext((row?.validation_print_context as string | null) ?? null);
    const served = bo.control.state.shifts.get(VALIDATION)!.validationPrint as { templateId: string; policyRevision: string };
    expect(stored?.policy).toMatchObject({ mode: "duplicate_dm", verification: "required", templateId: served.templateId, policyRevision: served.policyRevision });
    expect(stored?.labelContext).toMatchObject({ gtin14: expect.stringMatching(/^[0-9]{14}$/) });
    expect((await readShiftMirror(db, VALIDATION))?.validationPrint).toMatchObject({ mode: "duplicate_dm" });
  });

  it("stores the printing shifts beside it with their own verification and reprocessing, the closed earlier one too", async () => {
    await bo.control.reset(seed((s) => s.shifts!.push(...labelShiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY))));
    const L = LABEL_SHIFT_WORLD;
    const cases = [
      [L.unverified, "planned", "none", false],
      [L.reprocessing, "planned", "required", true],
      [L.earlier, "closed", "none", false],
    ] as const;
    for (const [id, status, verification, allow] of cases) {
      expect(await full(id), id).toBe(true);
      const row = await shiftRow(id);
      expect(row?.status).toBe(status);
      const stored = parseValidationPrintContext(row?.validation_print_context as string);
      expect(stored?.policy).toMatchObject({ mode: "duplicate_dm", verification, allowPreviouslyAcceptedCodes: allow });
    }
    const earlier = bo.control.state.shifts.get(L.earlier)!;
    expect(earlier.processedCodes?.map((c) => c.raw)).toEqual([...EARLIER_KEFIR_CODES]);
    for (const code of earlier.processedCodes ?? []) expect(code.codeHash).toBe(markingCodeHash(parseMarkingCode(code.raw)));
  });

  it("refuses a template that fails the duplicate-label check and writes nothing of the bundle", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const answered = JSON.parse(JSON.stringify(shiftBundle(bo.control.state, bo.control.state.shifts.get(VALIDATION)!)));
    const snapshot = answered.shift.validationPrint.snapshot;
    snapshot.spec.elements = snapshot.spec.elements.filter((e: { data?: string }) => e.data !== "km.code");
    snapshot.digest = canonicalJsonDigest({ id: snapshot.id, name: snapshot.name, spec: snapshot.spec });
    bo.control.fault({ path: `/shifts/${VALIDATION}/bundle`, status: 200, body: answered });
    expect(await full(VALIDATION)).toBe(false);
    expect(error.mock.calls[0]?.[1]).toMatchObject({ code: "PRODUCT_LABEL_CONTEXT_INVALID", message: "Duplicate label context is missing or inconsistent" });
    expect(await shiftRow(VALIDATION)).toBeUndefined();
  });

  it("refuses a bundle of another shift", async () => {
    const other = shiftBundle(bo.control.state, bo.control.state.shifts.get(VALIDATION)!);
    bo.control.fault({ path: `/shifts/${PALLETS}/reference-bundle`, status: 200, body: other });
    await expect(refreshShiftBundle(client, db, PALLETS, generation, { steps: context })).rejects.toMatchObject({
      code: "PRODUCT_LABEL_CONTEXT_INVALID",
      message: "Unexpected duplicate shift bundle",
    });
    expect(await shiftRow(VALIDATION)).toBeUndefined();
  });
});

describe("failures", () => {
  let deep = "1";
  for (let i = 0; i < 200; i++) deep = `[${deep}]`;

  it.each([
    ["a refusal", { status: 503, body: { message: "maintenance" } }, "maintenance"],
    ["a body that is not JSON", { status: 200, malformed: true }, "JSON"],
    ["an answer that is not a bundle", { status: 200, body: { items: [] } }, "Invalid shift bundle: shift"],
    ["a wrong type inside", { status: 200, body: { shift: { id: 1 }, product: {} } }, "Invalid shift bundle: shift.id"],
    ["a proxy's page", { status: 502, html: true }, "Bad Gateway"],
  ])("%s: the download answers false and writes nothing, the refresh passes the error on", async (_name, fault, message) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bo.control.fault({ path: `/shifts/${BOXES}/bundle`, ...fault });
    bo.control.fault({ path: `/shifts/${BOXES}/reference-bundle`, ...fault });
    expect(await full(BOXES)).toBe(false);
    expect(error).toHaveBeenCalledWith("station: shift bundle download/mirror failed", expect.anything());
    await expect(reference(BOXES)).rejects.toThrow(message);
    expect(await shiftRow(BOXES)).toBeUndefined();
  });

  it("refuses a deeply nested template without writing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const answered = JSON.parse(JSON.stringify(shiftBundle(bo.control.state, bo.control.state.shifts.get(BOXES)!)));
    answered.boxLabelTemplate.spec = JSON.parse(deep);
    bo.control.fault({ path: `/shifts/${BOXES}/bundle`, status: 200, body: answered });
    expect(await full(BOXES)).toBe(false);
    expect(String(error.mock.calls[0]?.[1])).toContain("Invalid shift bundle: boxLabelTemplate.spec");
    expect(await shiftRow(BOXES)).toBeUndefined();
  });
});
