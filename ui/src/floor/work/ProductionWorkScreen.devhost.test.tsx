// The work screen on the real database of a development host: shifts
// downloaded from the back-office test server, scans typed into a scan
// source, labels sent by the native `print_bytes` to a loopback TCP printer.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { within as settlesWithin } from "../../../test/waiting";
import { createHardwareBridge } from "../../devices/hardware/hardwareBridge";
import type { PrintTarget } from "../../devices/hardware/printTarget";
import type { RasterizeText } from "../../devices/labels";
import type { FeedbackTone } from "../../devices/sound";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { readHardwareConfig, writeHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { apiPath, createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { reconcileCodeReleases } from "../../link/sync/codeReleases";
import { readShiftContext, readShiftMirror } from "../../store/ingest";
import { awaitShiftBundleDownloads, downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { GTIN_B, km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { PRODUCT_LABELS_UNAVAILABLE } from "./productLabelPort";
import { createProductLabelWork } from "./productLabelWork";
import { ProductionWorkScreen } from "./ProductionWorkScreen";
import { createWorkSession } from "./workSession";
import type { WorkSession, WorkSessionDeps } from "./workSessionApi";

connectedDevhost();
const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-work-screen";
const TODAY = "2026-12-16";
const BOXES: string = SHIFT_WORLD.shifts.aggregation;
const PALLETS = SHIFT_WORLD.shifts.aggregationWithPallets;
const PLAN = 4;

// Boxes of three codes and a plan of four.
function seed(): SeedData {
  const world = shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY);
  for (const shift of world.shifts) {
    if (shift.id === BOXES) Object.assign(shift, { boxCapacity: 3, plannedQty: PLAN });
    if (shift.id === PALLETS) Object.assign(shift, { boxCapacity: 2, palletBoxCapacity: 2, status: "active", openedAt: `${TODAY}T06:00:00.000Z` });
  }
  return {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...world,
  };
}

const TABLES = [
  "boxes_mirror",
  "pallets_mirror",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "box_exceptions_mirror",
  "pallet_exceptions_mirror",
  "printer_destinations",
  "sscc_pool",
  "shift_mirror",
  "product_mirror",
];

// Text outside printable ASCII is drawn by a canvas the test DOM lacks.
const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

let bo: Backoffice;
let db: StationDb;
let printer: TcpPrinter;
let gtin14: string;
// Every session a test opens; one a failed test left open is disposed
// after it, so that its queue and printing do not run into the next test.
let sessions: WorkSession[] = [];

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await db.run(TABLES.map((table) => `DELETE FROM ${table}`).join("; "));
  await bo.control.reset(seed());
  const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
  expect(await downloadShiftBundle(client, db, BOXES, createCredentialGeneration(API_KEY))).toBe(true);
  expect(await downloadShiftBundle(client, db, PALLETS, createCredentialGeneration(API_KEY))).toBe(true);
  printer = await startTcpPrinter();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    printerRouting: {
      printers: [{ id: "p", name: "Box printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: "p", duplicate: null, pallet: "p" },
    },
  });
  gtin14 = (await readShiftContext(db, BOXES))!.gtin14!;
});
afterEach(async () => {
  for (const session of sessions) session.dispose();
  sessions = [];
  await awaitShiftBundleDownloads();
  await printer.close();
});

interface Opened {
  session: WorkSession;
  tones: FeedbackTone[];
  scan(text: string): void;
  left: () => number;
}

type Print = (target: PrintTarget, bytes: ArrayLike<number>) => Promise<void>;

async function open(overrides: Partial<WorkSessionDeps> = {}, print?: Print, shiftId = BOXES): Promise<Opened> {
  const opened = await openWithoutBox(overrides, print, shiftId);
  const capacity = (await readShiftMirror(db, shiftId))!.boxCapacity!;
  await screen.findByText(t("box.progress", { items: 0, capacity }), { exact: false });
  return opened;
}

async function openWithoutBox(overrides: Partial<WorkSessionDeps> = {}, print?: Print, shiftId = BOXES): Promise<Opened> {
  const record = await readShiftMirror(db, shiftId);
  const context = (await readShiftContext(db, shiftId))!;
  const tones: FeedbackTone[] = [];
  let listener: ((text: string) => void) | null = null;
  let leaves = 0;
  const bridge = createHardwareBridge();
  const session = createWorkSession({
    db,
    shiftId,
    terminalId: "d-1",
    currentOperatorId: () => "op-1",
    context,
    record,
    issuerPrefix: record!.issuerPrefix,
    boxCapacity: record!.boxCapacity,
    palletBoxCapacity: record!.palletBoxCapacity,
    verificationRequired: false,
    printing: { db, settings: () => readHardwareConfig(db), print: print ?? bridge.print, rasterizeText: blockRasterizer },
    productLabels: null,
    playTone: (tone) => tones.push(tone),
    pendingDeliveries: () => 0,
    onLeave: () => void leaves++,
    ...overrides,
  });
  sessions.push(session);
  session.start();
  render(
    <ProductionWorkScreen
      session={session}
      db={db}
      shiftId={shiftId}
      terminalId="d-1"
      title={context.number ?? shiftId}
      productName={context.productName}
      gtin14={context.gtin14}
      counterparty={context.counterpartyName}
      plannedQty={context.plannedQty}
      boxCapacity={record!.boxCapacity}
      palletBoxCapacity={record!.palletBoxCapacity}
      scanSource={{
        start(l) {
          listener = l;
          return () => (listener = null);
        },
      }}
      printers={[]}
      onSetUpPrinter={() => undefined}
      onBackToShifts={() => undefined}
    />,
  );
  return {
    session,
    tones,
    scan: (text) => act(() => listener?.(text)),
    left: () => leaves,
  };
}

const rows = () => screen.queryAllByTestId("journal-row").map((row) => row.getAttribute("data-verdict"));
const codeCount = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM codes_mirror"))[0]!.n);
const eventCount = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM scan_events_mirror"))[0]!.n);
const afterQueue = async (session: WorkSession) => act(() => session.queue.idle());
const closedBoxCount = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM boxes_mirror WHERE closed_at IS NOT NULL"))[0]!.n);

// The label of a box whose last code the queue has already taken: the box
// closed within that scan, so a wait for its label ends at once when fewer
// boxes than that are closed.
async function boxLabel(labels: number, closedBoxes: number): Promise<void> {
  await printer.received(labels, {
    contrary: async () => {
      const closed = await closedBoxCount();
      return closed < closedBoxes ? `${closed} box(es) are closed after the box's last code, not ${closedBoxes}` : null;
    },
  });
}

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

describe("answering scans", () => {
  it.each([
    // verdict, the scanned text, tone, flash tone, its duration and title
    ["duplicate", (): string => km(gtin14, "SER001"), "duplicate", "duplicate", 900, t("signal.duplicate")],
    ["wrong_gtin", (): string => km(GTIN_B, "SER777"), "error", "error", 1200, t("signal.wrongGtin")],
    ["invalid", (): string => "not a marking code", "error", "error", 1200, t("signal.wrongCode")],
  ] as const)("%s: its tone, its flash for its time, and its journal row", async (verdict, text, tone, flashTone, ms, title) => {
    const { session, tones, scan } = await open();
    scan(km(gtin14, "SER001"));
    await afterQueue(session);
    expect(tones).toEqual(["ok"]);
    expect(screen.queryByTestId("work-flash")).toBeNull();

    // The flash is caught as it is drawn: on a loaded machine its time may be
    // up before the test looks at the page.
    const seen: { tone: string | null; duration: string | null; text: string }[] = [];
    const observer = new MutationObserver(() => {
      const shown = screen.queryByTestId("work-flash");
      if (shown && seen.length === 0) {
        seen.push({ tone: shown.getAttribute("data-tone"), duration: shown.getAttribute("data-duration"), text: shown.textContent ?? "" });
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    scan(text());
    await afterQueue(session);
    expect(tones).toEqual(["ok", tone]);
    await waitFor(() => expect(seen).toHaveLength(1));
    observer.disconnect();
    expect(seen[0]).toMatchObject({ tone: flashTone, duration: String(ms) });
    expect(seen[0]!.text).toContain(title);
    await waitFor(() => expect(rows()).toEqual([verdict, "ok"]));
    // The flash goes when its time is up.
    await waitFor(() => expect(screen.queryByTestId("work-flash")).toBeNull());
    session.dispose();
  });

  it("processes scans one at a time, in the order they came, even when they arrive together", async () => {
    let inFlight = 0;
    let most = 0;
    const counted: StationDb = {
      ...db,
      atomic: async (batch) => {
        inFlight++;
        most = Math.max(most, inFlight);
        try {
          return await db.atomic(batch);
        } finally {
          inFlight--;
        }
      },
    };
    const { session, scan } = await open({ db: counted });
    scan(km(gtin14, "ORD-A"));
    scan("garbage-1");
    scan(km(gtin14, "ORD-B"));
    await afterQueue(session);
    expect(most).toBe(1);
    const stored = await db.all<{ raw: string }>("SELECT raw FROM scan_events_mirror ORDER BY id");
    expect(stored.map((r) => r.raw)).toEqual([km(gtin14, "ORD-A"), "garbage-1", km(gtin14, "ORD-B")]);
    session.dispose();
  });
});

describe("a shift that prints product labels", () => {
  it.each([
    ["without a credential generation", "d-1", PRODUCT_LABELS_UNAVAILABLE.credential],
    ["without a station id", null, PRODUCT_LABELS_UNAVAILABLE.stationId],
  ])("refuses a complete code while label printing is not there (%s), says why, and writes nothing", async (_name, terminalId, reason) => {
    const VALIDATION = SHIFT_WORLD.shifts.validation;
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
    expect(await downloadShiftBundle(client, db, VALIDATION, createCredentialGeneration(API_KEY))).toBe(true);
    const kefir = (await readShiftContext(db, VALIDATION))!.gtin14!;
    const { session, tones, scan } = await openWithoutBox({ terminalId }, undefined, VALIDATION);
    scan(km(kefir, "PL0001"));
    await afterQueue(session);
    expect(await codeCount()).toBe(0);
    expect(await eventCount()).toBe(0);
    expect(tones).not.toContain("ok");
    const flash = await screen.findByTestId("work-flash");
    expect(flash).toHaveTextContent(t("signal.systemError"));
    expect(flash).toHaveTextContent(reason);
    expect((await readShiftMirror(db, VALIDATION))?.validationPrint).toMatchObject({ mode: "duplicate_dm" });
    session.dispose();
  });
});

describe("the open box", () => {
  it("undoes the last scan: the journal shows it undone, the box is one less and the code can be scanned again", async () => {
    const { session, scan } = await open();
    scan(km(gtin14, "UNDO-1"));
    await afterQueue(session);
    const undo = await screen.findByRole("button", { name: t("box.undoLastScan") });
    expect(screen.getByTestId("box-readout")).toHaveTextContent(t("box.progress", { items: 1, capacity: 3 }));
    act(() => undo.click());
    await waitFor(() => expect(rows()).toEqual(["undone", "ok"]));
    await waitFor(() => expect(screen.getByTestId("box-readout")).toHaveTextContent(t("box.progress", { items: 0, capacity: 3 })));
    expect(screen.queryByRole("button", { name: t("box.undoLastScan") })).toBeNull();

    scan(km(gtin14, "UNDO-1"));
    await afterQueue(session);
    await waitFor(() => expect(rows()[0]).toBe("ok"));
    session.dispose();
  });

  it("drops scans that arrive while a box closes, instead of filing them after it", async () => {
    const held = gate();
    const printed = gate();
    const bridge = createHardwareBridge();
    const { session, scan } = await open({}, async (target, bytes) => {
      printed.open();
      await held.promise;
      await bridge.print(target, bytes);
    });
    for (const serial of ["C-1", "C-2", "C-3"]) scan(km(gtin14, serial));
    // The third code fills the box; its close waits for the printer. A queue
    // that is done before anything went to the printer did not close it.
    await act(() =>
      settlesWithin(printed.promise, "the third code's close to send the box label", {
        contrary: () => (session.queue.busy() || session.queue.pending() > 0 ? null : `the queue is idle and the box reads "${screen.getByTestId("box-readout").textContent}"`),
      }),
    );
    expect(screen.getByTestId("work-screen")).toHaveAttribute("data-closing", "true");
    scan(km(gtin14, "DURING-1"));
    scan(km(gtin14, "DURING-2"));
    held.open();
    await afterQueue(session);
    await printer.received(1);
    await waitFor(() => expect(screen.getByTestId("box-readout")).toHaveTextContent(t("box.progress", { items: 0, capacity: 3 })));
    expect(await codeCount()).toBe(3);
    expect(await eventCount()).toBe(3);

    // The dropped codes were never recorded: scanned again, they are accepted.
    scan(km(gtin14, "DURING-1"));
    await afterQueue(session);
    expect(await codeCount()).toBe(4);
    session.dispose();
  });
});

describe("exceptions", () => {
  async function closedBox(scan: Opened["scan"], session: WorkSession) {
    for (const serial of ["E-1", "E-2", "E-3"]) {
      scan(km(gtin14, serial));
      await afterQueue(session);
    }
    await boxLabel(1, 1);
    return (await db.all<{ sscc: string; box_id: string }>("SELECT sscc, box_id FROM boxes_mirror WHERE closed_at IS NOT NULL"))[0]!;
  }

  it("reprints a closed box chosen by scanning its label, after a reason", async () => {
    const { session, scan } = await open();
    const box = await closedBox(scan, session);
    act(() => screen.getByRole("button", { name: t("work.exceptions") }).click());
    const flow = await screen.findByTestId("exception-flow");
    await waitFor(() => expect(within(flow).getByRole("button", { name: t("box.reprintAction") })).toBeEnabled());
    act(() => within(flow).getByRole("button", { name: t("box.reprintAction") }).click());
    await screen.findByTestId("exception-target");
    scan("not an sscc");
    expect(await screen.findByText(t("box.printNotSscc"))).toBeInTheDocument();
    scan("(00)000000000000000000");
    expect(await screen.findByText(t("box.scanTargetNotFound"))).toBeInTheDocument();
    scan(`00${box.sscc}`);
    const reason = await screen.findByRole("dialog", { name: t("box.reprintConfirmTitle") });
    act(() => within(reason).getByLabelText(t("box.reasons.reprint.damagedLabel")).click());
    act(() => within(reason).getByRole("button", { name: t("box.confirmReprint") }).click());
    expect(await screen.findByRole("dialog", { name: t("box.actionSucceeded") })).toBeInTheDocument();
    await printer.received(2);
    const exceptions = await db.all<{ kind: string; reason: string }>("SELECT kind, reason FROM box_exceptions_mirror WHERE box_id = ?", [box.box_id]);
    expect(exceptions).toEqual([{ kind: "reprint", reason: t("box.reasons.reprint.damagedLabel") }]);
    act(() => screen.getByRole("button", { name: t("work.backToWork") }).click());
    await waitFor(() => expect(screen.queryByTestId("exception-flow")).toBeNull());
    session.dispose();
  });

  it("disassembles a closed box chosen from the list by its last digits; its codes can be scanned again", async () => {
    const { session, scan } = await open();
    const box = await closedBox(scan, session);
    act(() => screen.getByRole("button", { name: t("work.exceptions") }).click());
    const flow = await screen.findByTestId("exception-flow");
    await waitFor(() => expect(within(flow).getByRole("button", { name: t("box.disassembleAction") })).toBeEnabled());
    act(() => within(flow).getByRole("button", { name: t("box.disassembleAction") }).click());
    const pad = await screen.findByRole("group", { name: t("box.searchTailGroup") });
    for (const digit of box.sscc.slice(-3)) act(() => within(pad).getByRole("button", { name: digit }).click());
    expect(screen.getByText(t("box.foundOf", { matched: 1, total: 1 }))).toBeInTheDocument();
    act(() => document.querySelector<HTMLButtonElement>(`[data-sscc="${box.sscc}"]`)!.click());
    const reason = await screen.findByRole("dialog", { name: t("box.disassembleIrreversibleTitle") });
    act(() => within(reason).getByLabelText(t("box.reasons.disassemble.wrongQuantity")).click());
    act(() => within(reason).getByRole("button", { name: t("box.confirmDisassemble") }).click());
    expect(await screen.findByRole("dialog", { name: t("box.actionSucceeded") })).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: t("work.backToWork") }).click());
    scan(km(gtin14, "E-1"));
    await afterQueue(session);
    await waitFor(() => expect(rows()[0]).toBe("ok"));
    session.dispose();
  });
});

describe("the pallet strip", () => {
  it("counts closed boxes, lists the pallet's contents, closes the pallet early after asking and reprints its label", async () => {
    const { session, scan } = await open({}, undefined, PALLETS);
    const kefir = (await readShiftContext(db, PALLETS))!.gtin14!;
    const strip = screen.getByTestId("pallet-strip");
    expect(within(strip).getByRole("button", { name: t("pallet.contents") })).toBeDisabled();
    expect(within(strip).getByRole("button", { name: t("pallet.closeCurrent") })).toBeDisabled();
    for (const serial of ["PAL-1", "PAL-2"]) {
      scan(km(kefir, serial));
      await afterQueue(session);
    }
    await boxLabel(1, 1);
    await waitFor(() => expect(screen.getByTestId("pallet-count")).toHaveTextContent("1"));
    expect(strip).toHaveTextContent(t("pallet.remaining", { count: 1 }));
    const sscc = (await db.all<{ sscc: string }>("SELECT sscc FROM boxes_mirror WHERE closed_at IS NOT NULL"))[0]!.sscc;
    expect(strip).toHaveTextContent(`${t("pallet.lastBoxShort")} ${sscc.slice(-6)}`);

    act(() => within(strip).getByRole("button", { name: t("pallet.contents") }).click());
    const contents = await screen.findByTestId("pallet-contents");
    expect(contents).toHaveTextContent(sscc);
    act(() => screen.getByRole("button", { name: t("pallet.backToAssembly") }).click());

    act(() => within(strip).getByRole("button", { name: t("pallet.closeCurrent") }).click());
    const ask = await screen.findByRole("dialog", { name: t("pallet.earlyClose") });
    expect(ask).toHaveTextContent(t("pallet.earlyCloseDetail", { count: 1, capacity: 2 }));
    act(() => within(ask).getByRole("button", { name: t("pallet.closeCurrent") }).click());
    const closed = await screen.findByRole("dialog", { name: t("pallet.closed") });
    await printer.received(2);
    const next = await within(closed).findByRole("button", { name: t("pallet.continue") });
    act(() => next.click());
    await waitFor(() => expect(screen.getByTestId("pallet-count")).toHaveTextContent("0"));

    // The one closed pallet is the target at once: a reason, then its label again.
    act(() => screen.getByRole("button", { name: t("work.exceptions") }).click());
    const flow = await screen.findByTestId("exception-flow");
    act(() => within(flow).getByRole("button", { name: t("pallet.exceptionsAction") }).click());
    await waitFor(() => expect(within(screen.getByTestId("exception-flow")).getByRole("button", { name: t("pallet.reprintAction") })).toBeEnabled());
    act(() => within(screen.getByTestId("exception-flow")).getByRole("button", { name: t("pallet.reprintAction") }).click());
    const reason = await screen.findByRole("dialog", { name: t("box.reprintConfirmTitle") });
    act(() => within(reason).getByLabelText(t("pallet.reasons.reprint.printerJam")).click());
    act(() => within(reason).getByRole("button", { name: t("box.confirmReprint") }).click());
    expect(await screen.findByRole("dialog", { name: t("box.actionSucceeded") })).toBeInTheDocument();
    await printer.received(3);
    expect(await db.all("SELECT kind, reason FROM pallet_exceptions_mirror")).toEqual([{ kind: "reprint", reason: t("pallet.reasons.reprint.printerJam") }]);
    session.dispose();
  });
});

describe("print recovery", () => {
  it("when the print state cannot be read, holds scanning; Retry recovery applies the schema and reads it again", async () => {
    // A damaged local schema: the pallet table the recovery reads is gone.
    await db.run("DROP TABLE pallets_mirror");
    try {
      const { session, scan } = await openWithoutBox();
      const dialog = await screen.findByRole("dialog", { name: t("box.printRecovery.restoreFailed") });
      scan(km(gtin14, "HELD-1"));
      await afterQueue(session);
      expect(await eventCount()).toBe(0);
      act(() => within(dialog).getByRole("button", { name: t("box.printRecovery.retryRestore") }).click());
      await screen.findByText(t("box.progress", { items: 0, capacity: 3 }), { exact: false });
      scan(km(gtin14, "AFTER-RETRY"));
      await afterQueue(session);
      await waitFor(() => expect(rows()).toEqual(["ok"]));
      session.dispose();
    } finally {
      // A failure before the retry leaves the table gone for every later test.
      await applyMigrations(db);
    }
  });
});

describe("hostile scans", () => {
  it("answers lone surrogates, control characters, deep brackets and a huge text without stopping", async () => {
    const { session, scan } = await open();
    for (const text of ["\ud800\udc00\ud800", "\u0000\u001d\u0007", "[".repeat(50_000), "9".repeat(300_000)]) scan(text);
    await afterQueue(session);
    scan(km(gtin14, "AFTER-HOSTILE"));
    await afterQueue(session);
    await waitFor(() => expect(rows()[0]).toBe("ok"));
    session.dispose();
  });
});

describe("the plan", () => {
  it("shows the plan-reached notice once, ignores scans while it is up, and not again after Continue", async () => {
    const { session, scan } = await open();
    // An undone code does not count towards the plan.
    scan(km(gtin14, "P-0"));
    await afterQueue(session);
    act(() => screen.getByRole("button", { name: t("box.undoLastScan") }).click());
    await waitFor(() => expect(rows()[0]).toBe("undone"));
    // One by one: the third closes the box, which drops scans still waiting.
    for (const serial of ["P-1", "P-2", "P-3"]) {
      scan(km(gtin14, serial));
      await afterQueue(session);
    }
    expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull();
    for (const serial of ["P-4"]) {
      scan(km(gtin14, serial));
      await afterQueue(session);
    }
    const notice = await screen.findByRole("dialog", { name: t("work.planReachedTitle") });
    expect(within(notice).getByTestId("plan-reached")).toHaveTextContent(t("work.planReachedDetail", { count: PLAN }));
    const before = await eventCount();
    scan(km(gtin14, "P-IGNORED"));
    await afterQueue(session);
    expect(await eventCount()).toBe(before);

    act(() => within(notice).getByRole("button", { name: t("work.continue") }).click());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull());
    scan(km(gtin14, "P-5"));
    await afterQueue(session);
    await waitFor(async () => expect(await eventCount()).toBe(before + 1));
    expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull();
    session.dispose();
  });
});

describe("the label scan-back", () => {
  it("names the closed box by its number beside its SSCC, box after box", async () => {
    const { session, scan } = await open({ verificationRequired: true });
    const sscc = async (n: number) =>
      (await db.all<{ sscc: string }>("SELECT sscc FROM boxes_mirror WHERE sscc IS NOT NULL ORDER BY closed_at, box_id"))[n - 1]!.sscc;
    for (const [number, serials] of [[1, ["V-1", "V-2", "V-3"]], [2, ["V-4", "V-5", "V-6"]]] as const) {
      for (const serial of serials) {
        // Each scan once the box takes scans again.
        await waitFor(() => {
          const box = session.snapshot().box;
          expect(box?.openBox !== null && !box?.busy && box?.notice === null).toBe(true);
        }, { timeout: 15_000 });
        scan(km(gtin14, serial));
        await afterQueue(session);
        // The fourth code reaches the plan of four.
        if (session.snapshot().planReached) act(() => session.continueAfterPlan());
      }
      const dialog = await screen.findByRole("dialog", { name: t("box.printExpected") }, { timeout: 15_000 });
      await waitFor(() => expect(within(dialog).getByTestId("expected-box")).toHaveTextContent(t("work.boxNumber", { number })));
      const expected = await sscc(number);
      expect(within(dialog).getByTestId("expected-sscc").textContent!.replace(/\s/g, "")).toBe(expected);
      scan(`00${expected}`);
      await waitFor(() => expect(screen.queryByRole("dialog", { name: t("box.printExpected") })).toBeNull(), { timeout: 15_000 });
      await waitFor(() => expect(session.snapshot().box?.openBox).not.toBeNull(), { timeout: 15_000 });
    }
    expect(await db.all("SELECT COUNT(*) AS n FROM boxes_mirror WHERE print_verified_at IS NOT NULL")).toEqual([{ n: 2 }]);
    session.dispose();
  });
});

describe("the plan after the server released codes", () => {
  it("counts the shift's processed codes again once a release pass removed some, so the notice comes at the plan", async () => {
    const { session, scan } = await open();
    for (const serial of ["R-1", "R-2"]) {
      scan(km(gtin14, serial));
      await afterQueue(session);
    }
    // A manager released the first code: the release pass deletes it here.
    const [released] = await db.all<{ code_hash: string }>("SELECT code_hash FROM codes_mirror WHERE serial = 'R-1'");
    bo.control.codes.release([released!.code_hash]);
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
    await reconcileCodeReleases(db, client);
    expect(await codeCount()).toBe(1);

    // Two more codes make three processed: one short of the plan.
    for (const serial of ["R-3", "R-4"]) {
      scan(km(gtin14, serial));
      await afterQueue(session);
    }
    expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull();
    scan(km(gtin14, "R-5"));
    await afterQueue(session);
    const notice = await screen.findByRole("dialog", { name: t("work.planReachedTitle") });
    expect(within(notice).getByTestId("plan-reached")).toHaveTextContent(t("work.planReachedDetail", { count: PLAN }));
    expect(await codeCount()).toBe(PLAN);
    session.dispose();
  });
});

describe("pause", () => {
  it("asks first while scans are undelivered; Stay keeps the screen and Leave anyway leaves", async () => {
    const { left } = await open({ pendingDeliveries: () => 2 });
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    const ask = await screen.findByRole("dialog", { name: t("work.pause") });
    expect(within(ask).getByText(t("work.exitPending", { count: 2 }))).toBeInTheDocument();
    act(() => within(ask).getByRole("button", { name: t("work.stay") }).click());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: t("work.pause") })).toBeNull());
    expect(left()).toBe(0);

    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    act(() => within(screen.getByRole("dialog", { name: t("work.pause") })).getByRole("button", { name: t("work.exitAnyway") }).click());
    await waitFor(() => expect(left()).toBe(1));
  });

  it("leaves without asking when every scan is delivered; a failing pause step keeps the screen and shows why", async () => {
    let fail = true;
    const { left, session, scan } = await open({
      onPause: async () => {
        if (fail) throw new Error("audit failed");
      },
    });
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    expect(await screen.findByText("audit failed")).toBeInTheDocument();
    expect(left()).toBe(0);
    // The queue was opened again: scans are taken.
    scan(km(gtin14, "AFTER-FAIL"));
    await afterQueue(session);
    await waitFor(() => expect(rows()).toEqual(["ok"]));
    fail = false;
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    await waitFor(() => expect(left()).toBe(1));
    expect(session.queue.enqueue("x")).toBe(false);
  });

  it("in a printing shift, a pause whose audit fails opens the label work again with the queue: the next unit prints", async () => {
    const VALIDATION = SHIFT_WORLD.shifts.validation;
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
    await client.post(apiPath`/shifts/${VALIDATION}/open`, { entryMethod: "list" });
    await db.run("DELETE FROM product_label_accept_commands; DELETE FROM validation_occurrences");
    const generation = createCredentialGeneration(API_KEY);
    expect(await downloadShiftBundle(client, db, VALIDATION, generation)).toBe(true);
    const config = await readHardwareConfig(db);
    const duplicate = { id: "dup", name: "Duplicate printer", target: printer.target, language: "zpl" as const, dpi: 203 as const };
    await writeHardwareConfig(db, { ...config, printerRouting: { printers: [duplicate], assignments: { box: null, pallet: null, duplicate: "dup" } } });
    const labels = createProductLabelWork({
      db,
      shiftId: VALIDATION,
      generation,
      deviceId: "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4",
      operatorId: "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      operatorName: "Op",
      settings: () => readHardwareConfig(db),
      print: createHardwareBridge().print,
      rasterizeText: blockRasterizer,
      log: () => undefined,
    });
    await labels.open();
    const kefir = (await readShiftContext(db, VALIDATION))!.gtin14!;
    const { session, scan, left } = await openWithoutBox(
      {
        productLabels: labels,
        onPause: async () => {
          throw new Error("audit failed");
        },
      },
      undefined,
      VALIDATION,
    );
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    expect(await screen.findByText("audit failed")).toBeInTheDocument();
    expect(left()).toBe(0);
    await act(() => labels.idle());
    expect(labels.canAccept()).toBe(true);

    scan(km(kefir, "PAUSE01"));
    await afterQueue(session);
    expect(await db.all("SELECT serial FROM product_label_accept_commands")).toEqual([{ serial: "PAUSE01" }]);
    await printer.received(1);
    await labels.close();
  });
});
