// @vitest-environment node
// "Start" of the new-shift screen against the real test server: the create
// request as sent, the open, the printing shift's retry without a second
// creation, the refusals with their texts, and hostile answers.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { defaultHardwareConfig, type HardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createStationApiClient } from "../../link/api";
import { OfflineGrantDeniedError } from "../../link/offlineGrantDenied";
import type { ShiftEntryLease } from "../orchestration/orchestrator";
import type { ShiftSummary } from "../tasks/shiftList";
import { emptyDraft, localDate, withProduct, type NewShiftDraft } from "./draft";
import { findProduct, loadBoxTemplates, loadPalletTemplates, loadPlanningConfig, loadProductLabelTemplates, MAX_LISTED } from "./server";
import { startNewShift, type StartInputs } from "./start";

const W = SHIFT_WORLD;
const KEY = "device-key-1";
const TENANT = "t-1";
const seed = (): SeedData => ({
  tenants: [{ id: TENANT, organizationName: "Org", ssccIssuerPrefix: W.issuerPrefix }],
  lines: [{ id: "line-1", tenantId: TENANT, name: "Line 1" }],
  devices: [{ id: "device-1", tenantId: TENANT, name: "Station", lineId: "line-1", apiKey: KEY }],
  ...shiftWorld({ tenantId: TENANT, lineId: "line-1" }, "2026-12-16"),
});

const NOW = new Date(2026, 11, 16, 23, 30);
const KEFIR = { id: W.products.kefir, gtin14: "04601234567893", name: "Kefir 1% 900 g", palletBoxCapacity: 40 };

const withDuplicatePrinter = (dpi: 203 | null = 203): HardwareConfig => ({
  ...defaultHardwareConfig(),
  printerRouting: {
    printers: [{ id: "d", name: "Duplicates", target: { kind: "tcp", host: "127.0.0.1", port: 9100 }, language: "zpl", dpi }],
    assignments: { box: null, duplicate: "d", pallet: null },
  },
});

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
beforeEach(async () => {
  await bo.control.reset(seed());
});

const client = () => createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: KEY }, { timeoutMs: 10_000 });
const creates = () => bo.control.requests({ method: "POST", path: "/shifts" });
const opens = () => bo.control.requests({ method: "POST" }).filter((r) => /^\/shifts\/[^/]+\/open$/.test(r.path));

interface Run {
  started: ShiftSummary[];
  released: number;
  logged: unknown[];
}

function inputs(draft: NewShiftDraft, over: Partial<StartInputs> = {}, run: Run = { started: [], released: 0, logged: [] }): StartInputs {
  return {
    client: client(),
    draft,
    mode: "validation",
    printSettingsApplied: false,
    boxTemplateId: null,
    palletTemplateId: null,
    hardware: defaultHardwareConfig(),
    acquireShiftEntry: (): ShiftEntryLease => {
      let current = true;
      return {
        isCurrent: () => current,
        release: () => {
          current = false;
          run.released++;
        },
      };
    },
    onStarted: async (shift) => void run.started.push(shift),
    isCurrent: () => true,
    now: () => NOW,
    log: (_m, e) => void run.logged.push(e),
    ...over,
  };
}

const printing = (over: Partial<NewShiftDraft> = {}): NewShiftDraft => ({
  ...withProduct(emptyDraft(), KEFIR),
  printEnabled: true,
  productLabelTemplate: { id: W.templates.duplicate, name: "Product duplicate 40×25", widthMm: 40, heightMm: 25, dpi: 203 },
  ...over,
});

describe("starting a shift", () => {
  it("an aggregation shift with pallets: one create with the request as given, one open, the shift handed over with its /S number", async () => {
    const run: Run = { started: [], released: 0, logged: [] };
    const result = await startNewShift(
      inputs(withProduct(emptyDraft(), KEFIR), { mode: "aggregation", boxTemplateId: W.templates.box, palletTemplateId: W.templates.pallet }, run),
    );
    expect(result.outcome).toEqual({ kind: "started" });
    expect(creates()).toHaveLength(1);
    expect(JSON.parse(creates()[0]!.body)).toEqual({
      productId: W.products.kefir,
      mode: "aggregation",
      plannedDate: "2026-12-16",
      productionDate: null,
      boxLabelTemplateId: W.templates.box,
      palletsEnabled: true,
      palletLabelTemplateId: W.templates.pallet,
    });
    expect(opens()).toHaveLength(1);
    expect(opens()[0]!.body).toBe("");
    expect(run.started).toHaveLength(1);
    expect(run.started[0]!.number).toMatch(/\/S$/);
    expect(run.started[0]!.status).toBe("active");
    expect(run.released).toBe(1);
    expect(result.draft.createdWithPrint).toBeNull();
  });

  it("a validation shift without printing and without print settings is created without a print choice", async () => {
    await startNewShift(inputs(withProduct(emptyDraft(), KEFIR)));
    expect(JSON.parse(creates()[0]!.body)).toEqual({ productId: W.products.kefir, mode: "validation", plannedDate: "2026-12-16", productionDate: null });
    await startNewShift(inputs(withProduct(emptyDraft(), KEFIR), { printSettingsApplied: true }));
    expect(JSON.parse(creates()[1]!.body).validationPrint).toEqual({ mode: "none" });
  });

  it("a printing shift whose open failed is opened on the retry without being created again", async () => {
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 503, times: 1 });
    const first = await startNewShift(inputs(printing(), { hardware: withDuplicatePrinter() }));
    expect(first.outcome).toEqual({ kind: "failed", key: "shifts.actionFailed", printerSettings: false });
    expect(first.draft.createdWithPrint?.shift.number).toMatch(/\/S$/);
    expect(JSON.parse(creates()[0]!.body).validationPrint).toEqual({
      mode: "duplicate_dm",
      templateId: W.templates.duplicate,
      verification: "required",
      allowPreviouslyAcceptedCodes: false,
    });

    const run: Run = { started: [], released: 0, logged: [] };
    const second = await startNewShift(inputs(first.draft, { hardware: withDuplicatePrinter() }, run));
    expect(second.outcome).toEqual({ kind: "started" });
    expect(creates()).toHaveLength(1);
    expect(opens()).toHaveLength(2);
    expect(run.started[0]!.id).toBe(first.draft.createdWithPrint!.shift.id);
  });

  it.each([
    ["a template changed in between", (d: NewShiftDraft) => ({ ...d, verificationRequired: false })],
    ["a production date chosen in between", (d: NewShiftDraft) => ({ ...d, productionDate: "2026-12-15" })],
  ])("%s is refused as unconfirmed printing, without a second create", async (_what, change) => {
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", drop: "before", times: 1 });
    const first = await startNewShift(inputs(printing(), { hardware: withDuplicatePrinter() }));
    const second = await startNewShift(inputs(change(first.draft), { hardware: withDuplicatePrinter() }));
    expect(second.outcome).toEqual({ kind: "failed", key: "shifts.printPolicyNotConfirmed", printerSettings: false });
    expect(creates()).toHaveLength(1);
  });

  it("an opened shift with another verification than asked for is not handed over", async () => {
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 503, times: 1 });
    const first = await startNewShift(inputs(printing(), { hardware: withDuplicatePrinter() }));
    const shift = bo.control.state.shifts.get(first.draft.createdWithPrint!.shift.id)!;
    shift.validationPrint = { ...shift.validationPrint!, verification: "none" };
    const run: Run = { started: [], released: 0, logged: [] };
    const second = await startNewShift(inputs(first.draft, { hardware: withDuplicatePrinter() }, run));
    expect(second.outcome).toEqual({ kind: "failed", key: "shifts.printPolicyNotConfirmed", printerSettings: false });
    expect(run.started).toEqual([]);
    expect(run.released).toBe(1);
  });

  it.each([
    ["no duplicate printer", () => printing(), defaultHardwareConfig(), "shifts.printHardwareRequired", true],
    ["a duplicate printer without resolution", () => printing(), withDuplicatePrinter(null), "shifts.printHardwareRequired", true],
    ["a template the server no longer lists", () => printing({ productLabelTemplate: { id: "0f0e0d0c-0b0a-4998-8776-655443322110", name: "Gone", widthMm: 40, heightMm: 25, dpi: 203 } }), withDuplicatePrinter(), "shifts.productTemplateUnavailable", false],
  ] as const)("printing with %s fails before anything is created", async (_what, draft, hardware, key, printerSettings) => {
    const result = await startNewShift(inputs(draft(), { hardware }));
    expect(result.outcome).toEqual({ kind: "failed", key, printerSettings });
    expect(creates()).toHaveLength(0);
    if (key === "shifts.productTemplateUnavailable") expect(result.draft.productLabelTemplate).toBeNull();
  });

  it("follows the planning configuration: no print protocol, no reprocessing protocol", async () => {
    bo.control.newShifts.setPlanningConfig(TENANT, { validationReprocessingProtocol: null });
    const refused = await startNewShift(inputs(printing({ allowPreviouslyAcceptedCodes: true }), { hardware: withDuplicatePrinter() }));
    expect(refused.outcome).toMatchObject({ kind: "failed", key: "shifts.reprocessingUnavailable" });
    // Without the protocol and without reprocessing the key is left out.
    const plain = await startNewShift(inputs(printing({ verificationRequired: false }), { hardware: withDuplicatePrinter() }));
    expect(plain.outcome).toEqual({ kind: "started" });
    expect(JSON.parse(creates()[0]!.body).validationPrint).toEqual({ mode: "duplicate_dm", templateId: W.templates.duplicate, verification: "none" });

    bo.control.newShifts.setPlanningConfig(TENANT, { validationPrintProtocol: null });
    const none = await startNewShift(inputs(printing(), { hardware: withDuplicatePrinter() }));
    expect(none.outcome).toMatchObject({ kind: "failed", key: "shifts.printUnavailable" });
    expect(creates()).toHaveLength(1);
  });

  it.each([
    ["BOX_LABEL_TEMPLATE_REQUIRED", { status: 422, body: { message: "A box label template is required", code: "BOX_LABEL_TEMPLATE_REQUIRED" } }, "shifts.boxLabelTemplateRequired"],
    ["another refusal", { status: 409, body: { message: "No", code: "SOMETHING_ELSE" } }, "shifts.actionFailed"],
    ["an answer of wrong types", { status: 201, body: { id: 7, mode: ["aggregation"], status: null } }, "shifts.actionFailed"],
    ["a body that does not parse", { status: 201, malformed: true }, "shifts.actionFailed"],
    ["a shift without the chosen production date", { status: 201, body: { id: "s-old", mode: "aggregation", status: "planned" } }, "shifts.productionDateNotConfirmed"],
  ] as const)("a create answered with %s", async (_what, fault, key) => {
    bo.control.fault({ method: "POST", path: "/shifts", ...fault });
    const run: Run = { started: [], released: 0, logged: [] };
    const draft = { ...withProduct(emptyDraft(), KEFIR), productionDate: "2026-12-15" };
    const result = await startNewShift(inputs(draft, { mode: "aggregation", boxTemplateId: W.templates.box }, run));
    expect(result.outcome).toEqual({ kind: "failed", key, printerSettings: false });
    expect(run.started).toEqual([]);
    expect(run.released).toBe(1);
    expect(opens()).toHaveLength(0);
  });

  it("an offline grant refusal of the hand-over shows the offline texts", async () => {
    const refuse = (reason: string) => async () => {
      throw new OfflineGrantDeniedError(reason);
    };
    const clock = await startNewShift(inputs(withProduct(emptyDraft(), KEFIR), { onStarted: refuse("clock_untrusted") }));
    expect(clock.outcome).toMatchObject({ key: "shifts.offlineGrantClock" });
    const denied = await startNewShift(inputs(withProduct(emptyDraft(), KEFIR), { onStarted: refuse("expired") }));
    expect(denied.outcome).toMatchObject({ key: "shifts.offlineGrantDenied" });
  });

  it("stops quietly when the screen goes stale or no lease is to be had", async () => {
    let current = true;
    const stale = await startNewShift(
      inputs(withProduct(emptyDraft(), KEFIR), {
        isCurrent: () => current,
        client: {
          ...client(),
          post: async <T,>(path: string, body?: unknown) => {
            const answer = await client().post<T>(path, body);
            current = false;
            return answer;
          },
        },
      }),
    );
    expect(stale.outcome).toEqual({ kind: "stopped" });
    expect(opens()).toHaveLength(0);
    const busy = await startNewShift(
      inputs(withProduct(emptyDraft(), KEFIR), {
        acquireShiftEntry: () => {
          throw new Error("shift entry is already active");
        },
      }),
    );
    expect(busy.outcome).toEqual({ kind: "stopped" });
    expect(creates()).toHaveLength(1);
  });

  it("plans for the station's local day", () => {
    expect(localDate(new Date(2026, 0, 2, 0, 5))).toBe("2026-01-02");
    expect(localDate(new Date(2026, 11, 31, 23, 59))).toBe("2026-12-31");
  });
});

describe("hostile answers of the lookups", () => {
  const many = (n: number, item: (i: number) => unknown) => Array.from({ length: n }, (_, i) => item(i));
  const template = (i: number) => ({ id: `t-${i}`, name: `T ${i}`, widthMm: 58, heightMm: 40 });

  it.each([
    ["GET", "/products", { items: many(MAX_LISTED + 1, (i) => ({ id: `p-${i}`, gtin14: "04601234567893", name: "P" })) }, () => findProduct(client(), KEFIR.gtin14), "Invalid product list response"],
    ["GET", "/products", { items: [{ id: "p", gtin14: 4601234567893, name: "P" }] }, () => findProduct(client(), KEFIR.gtin14), "Invalid product list response"],
    ["GET", "/products", "items", () => findProduct(client(), KEFIR.gtin14), "Invalid product list response"],
    ["GET", "/shifts/box-label-templates", { items: many(MAX_LISTED + 1, template) }, () => loadBoxTemplates(client(), KEFIR.id), "Invalid label template list response"],
    ["GET", "/shifts/pallet-label-templates", { items: [{ ...template(1), widthMm: "58" }] }, () => loadPalletTemplates(client(), KEFIR.id), "Invalid label template list response"],
    ["GET", "/shifts/product-label-templates", { items: [{ ...template(1), id: W.templates.duplicate, dpi: 203, extra: true }] }, () => loadProductLabelTemplates(client(), KEFIR.id), "Invalid product label template list"],
    ["GET", "/shifts/planning-config", { validationPrintProtocol: 1 }, () => loadPlanningConfig(client(), KEFIR.id), "Invalid planning configuration response"],
  ] as const)("%s %s answering a wrong shape fails clearly", async (method, path, body, load, message) => {
    bo.control.fault({ method, path, status: 200, body });
    await expect(load()).rejects.toThrow(message);
  });

  it("a product deeply nested or not exactly the GTIN is no product", async () => {
    let nested: unknown = {};
    for (let i = 0; i < 500; i++) nested = { nested };
    bo.control.fault({ method: "GET", path: "/products", status: 200, body: { items: [{ id: "p", gtin14: "04601234567894", name: "Near", extra: nested }] } });
    expect(await findProduct(client(), KEFIR.gtin14)).toBeNull();
  });
});
