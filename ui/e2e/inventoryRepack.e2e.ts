// The repack inventory in Chromium: the packed interface on the real
// development host, paired with the test server (whose default policy
// installs observe-mode grants at pairing), a socat pseudo-terminal scanner
// and a loopback TCP printer. The device's block is 5000–5099 with 5009
// used, and a production block of the same prefix from 100 sits in the
// pool: the first box opens with serial 5010, the production row stays as
// it was, the third bottle closes the box and prints its label at once,
// the label read back by an independent renderer and decoder carries the
// SSCC, the next box takes 5011, and after the leave the inventory's row is
// gone. A printer that is down fails the label; the retry prints the same
// SSCC. A second station, whose test server fails the grant configuration
// at pairing so that no install state exists, still adds the bottles and
// closes the box; a host killed while that station's next label is on its
// way to the printer leaves the print result unsaved, and the retry prints
// the same SSCC.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { INVENTORY_WORLD } from "../../backoffice/src/index";
import type { InventorySnapshotCode } from "../../backoffice/src/inventoryRecords";
import { browserLaunch } from "../playwright.config";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { buildSscc } from "../src/devices/codes/gs1";
import { insertSsccBlock } from "../src/store/sscc/pool";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { storeHardware } from "./support/stationSetup";
import { R, startInventoryRun, type InventoryRun, type InventoryRunOptions } from "./support/inventoryRun";

const REPACK = INVENTORY_WORLD.repack;
const PREFIX = INVENTORY_WORLD.ssccIssuerPrefix;

let browser: Browser;
let run: InventoryRun;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let deviceId: string;

const poolRows = () =>
  db.all<{ from_serial: number; next_serial: number }>("SELECT from_serial, next_serial FROM sscc_pool WHERE issuer_prefix = ? AND extension_digit = 0 ORDER BY from_serial", [PREFIX]);
const journalRows = async () =>
  Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_repack_journal WHERE inventory_id = ?", [REPACK.id]))[0]!.n);
const text = async (testId: string) => (await page.getByTestId(testId).textContent()) ?? "";

// Old boxes whose expected, unprotected children share one date, with three of those children each.
function oldBoxes(): Array<{ sscc: string; bottles: InventorySnapshotCode[] }> {
  const byBox = new Map<string, InventorySnapshotCode[]>();
  for (const c of run.codes(REPACK.id)) {
    if (c.parentSscc === null) continue;
    byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
  }
  return [...byBox.entries()]
    .map(([sscc, kids]) => ({ sscc, bottles: kids.filter((k) => k.expected && !k.protected) }))
    .filter((b) => new Set(b.bottles.map((k) => k.sourceProductionDate)).size === 1 && b.bottles.length >= 3 && b.bottles[0]!.sourceProductionDate !== null)
    .map((b) => ({ sscc: b.sscc, bottles: b.bottles.slice(0, 3) }));
}

// Scans are taken again once nothing is pending: the toolbar's buttons are enabled then.
const takesScans = () =>
  expect
    .poll(async () => (await page.getByRole("dialog").count()) === 0 && (await page.getByRole("button", { name: R.inventory.repack.corrections, exact: true }).isEnabled()), EVENT)
    .toBe(true);

// The prompt says when the screen takes scans (its subscription stands and
// no label, dialog or correction holds them back), and a scan is sent only then.
async function scanInto(value: string, rowsAfter: number): Promise<void> {
  await page.locator('[data-testid=repack-prompt][data-scanner-listening="true"]').waitFor(EVENT);
  run.scan(value);
  await expect.poll(journalRows, EVENT).toBe(rowsAfter);
}

// A station paired with a fresh test server, its box printer on the loopback listener, the repack
// inventory's box of 3 and the device's block 5000–5099 (5009 used) beside a production block from 100.
async function setUp(options: InventoryRunOptions = {}): Promise<void> {
  run = await startInventoryRun(browser, options);
  page = run.page();
  db = createStationDb();
  printer = await startTcpPrinter();
  await storeHardware(db, {
    printerRouting: onePrinter("box", { id: "boxes", name: "Box printer", target: printer.target }),
  });
  deviceId = [...run.bo.control.state.devices.values()][0]!.id;
  run.bo.control.state.inventories.get(REPACK.id)!.boxCapacity = 3;
  run.bo.control.inventories.setSsccBlock(REPACK.id, deviceId, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 });
  await insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 100, toSerial: 4999, consumedThroughSerial: null });
}

async function tearDown(): Promise<void> {
  await printer?.close();
  await run?.close();
}

async function joinRepack(): Promise<void> {
  await page.getByTestId("task-category").click();
  await page.getByTestId("warehouse-tasks").waitFor(EVENT);
  run.scan(REPACK.barcode);
  await page.getByTestId("inventory-repack").waitFor(EVENT);
}

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
}, 60_000);

afterAll(async () => {
  await browser?.close();
});

describe("a repack inventory on the floor", () => {
  beforeAll(() => setUp(), 240_000);
  afterAll(tearDown);

  it("opens 5010 from the inventory's block, prints the box of 3 at once, opens 5011 next, and drops its block after the leave", { timeout: 240_000 }, async () => {
    await page.getByTestId("task-category").click();
    await page.getByTestId("warehouse-tasks").waitFor(EVENT);
    run.scan(REPACK.barcode);
    await page.getByTestId("inventory-repack").waitFor(EVENT);
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    await expect.poll(() => text("repack-active-date"), EVENT).not.toBe("—");
    expect(await poolRows()).toEqual([
      { from_serial: 100, next_serial: 100 },
      { from_serial: 5000, next_serial: 5010 },
    ]);
    const [first, second] = oldBoxes();
    const sscc5010 = buildSscc(0, PREFIX, 5010);
    await scanInto(first!.sscc, 1);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(sscc5010);
    expect((await poolRows())[0]).toEqual({ from_serial: 100, next_serial: 100 });
    await scanInto(first!.bottles[0]!.canonicalRaw, 2);
    await scanInto(first!.bottles[1]!.canonicalRaw, 3);
    run.scan(first!.bottles[2]!.canonicalRaw);
    // A scan right after the closing bottle is not taken while the label is pending.
    run.scan(second!.sscc);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    await printer.received(1);
    expect(await text("repack-print-sscc")).toBe(sscc5010);
    const closes = await db.all<{ n: number }>(
      "SELECT COUNT(*) AS n FROM offline_grant_decisions WHERE event_id LIKE '%#inventory.box.close.v1' OR event_id LIKE '%#inventory.repack.v1'",
    );
    expect(Number(closes[0]!.n)).toBe(4);

    const manifest = JSON.parse(String((await db.all<{ j: string }>("SELECT active_manifest_json AS j FROM inventory_task_mirror WHERE inventory_id = ?", [REPACK.id]))[0]!.j));
    const spec = manifest.boxLabelTemplate.spec as { widthMm: number; heightMm: number };
    const read = await scanBackZpl(printer.labels[0]!, { widthMm: spec.widthMm, heightMm: spec.heightMm, dpi: 203 });
    expect(read.some((c) => c.symbology === "]C1" && c.text === `00${sscc5010}`)).toBe(true);

    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    const rowsBefore = await journalRows();
    await scanInto(second!.sscc, rowsBefore + 1);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(buildSscc(0, PREFIX, 5011));

    // Delivered in sequence.
    await expect
      .poll(() => run.bo.control.inventories.view(REPACK.id).events.filter((e) => e.deviceId === deviceId).length, { ...EVENT, timeout: 60_000 })
      .toBeGreaterThanOrEqual(rowsBefore + 1);
    const sequences = run.bo.control.inventories.view(REPACK.id).events.filter((e) => e.deviceId === deviceId).map((e) => e.event.deviceSequence);
    expect(sequences).toEqual([...sequences].sort((a, b) => a - b));

    await page.getByRole("button", { name: R.inventory.work.leave, exact: true }).click();
    await expect
      .poll(async () => ((await page.getByTestId("inventory-repack").count()) === 0 ? "left" : await text("repack-status")), { ...EVENT, timeout: 60_000 })
      .toBe("left");
    expect(await poolRows()).toEqual([{ from_serial: 100, next_serial: 100 }]);
  });

  it("retries a label the printer did not take with the same SSCC, corrects the box, clears a lost claim and follows the server's corrections", { timeout: 300_000 }, async () => {
    await page.getByTestId("task-category").click();
    await page.getByTestId("warehouse-tasks").waitFor(EVENT);
    run.scan(REPACK.barcode);
    await page.getByTestId("inventory-repack").waitFor(EVENT);
    // The box the first run opened last is still open, empty.
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.scanning);
    const boxes = oldBoxes();
    const source = boxes[1]!;
    const extra = run.codes(REPACK.id).filter(
      (c) => c.parentSscc === source.sscc && c.expected && !c.protected && !source.bottles.some((b) => b.codeHash === c.codeHash),
    );
    const openBoxId = async () =>
      String((await db.all<{ id: string }>("SELECT open_repack_box_id AS id FROM inventory_terminal_state WHERE inventory_id = ?", [REPACK.id]))[0]?.id ?? "");
    const serverItems = (boxId: string) => run.bo.control.inventories.view(REPACK.id).boxes.find((b) => b.boxId === boxId)?.items.filter((i) => !i.removed).length ?? -1;
    const dialog = () => page.getByRole("dialog");
    const boxA = await openBoxId();
    const sscc = await text("repack-new-sscc");
    expect(sscc).toBe(buildSscc(0, PREFIX, 5011));

    let rows = await journalRows();
    await scanInto(source.bottles[0]!.canonicalRaw, ++rows);
    // Remove last bottle, then the code goes back in.
    await page.getByRole("button", { name: R.inventory.repack.corrections, exact: true }).click();
    await dialog().getByRole("button", { name: R.inventory.repack.removeLast, exact: true }).click();
    await expect.poll(() => text("repack-count"), EVENT).toBe("0 / 3");
    await takesScans();
    rows += 1;
    await scanInto(source.bottles[0]!.canonicalRaw, ++rows);
    await expect.poll(() => text("repack-count"), EVENT).toBe("1 / 3");
    await scanInto(source.bottles[1]!.canonicalRaw, ++rows);
    await expect.poll(() => text("repack-count"), EVENT).toBe("2 / 3");

    // Another device wins an item of the open box.
    await expect.poll(() => serverItems(boxA), { ...EVENT, timeout: 90_000 }).toBeGreaterThan(0);
    run.bo.control.inventories.claimBoxItem(REPACK.id, boxA);
    await expect.poll(() => text("repack-prompt"), { ...EVENT, timeout: 90_000 }).toBe(R.inventory.repack.invalidated);
    await page.getByRole("button", { name: R.inventory.repack.corrections, exact: true }).click();
    await dialog().getByRole("button", { name: R.inventory.repack.resolveConflict, exact: true }).click();
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.scanning);
    expect(await text("repack-count")).toBe("0 / 3");
    await takesScans();
    rows = await journalRows();

    // The printer is down when the box closes: the label fails, the retry prints the same SSCC.
    await scanInto(extra[0]!.canonicalRaw, ++rows);
    await scanInto(extra[1]!.canonicalRaw, ++rows);
    await printer.down();
    const labelsBefore = printer.labels.length;
    run.scan(extra[2]!.canonicalRaw);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.failed);
    expect(await text("repack-print-error")).toBe(R.inventory.repack.print.errors.transportFailed);
    await printer.up();
    await page.getByRole("button", { name: R.inventory.repack.print.retry, exact: true }).click();
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    expect(await text("repack-print-sscc")).toBe(sscc);
    await printer.received(labelsBefore + 1);
    expect(printer.labels.at(-1)).toContain(sscc);

    // Reprint search: 3 digits list nothing, 4 list the printed boxes.
    await page.getByRole("button", { name: R.inventory.repack.corrections, exact: true }).click();
    const pad = dialog().getByRole("group", { name: R.inventory.repack.reprint.keypad });
    const tail = sscc.slice(-4);
    for (const d of tail.slice(0, 3)) await pad.getByRole("button", { name: d, exact: true }).click();
    await expect.poll(() => dialog().getByRole("button", { name: R.inventory.repack.reprint.action, exact: true }).count(), EVENT).toBe(0);
    await pad.getByRole("button", { name: tail[3]!, exact: true }).click();
    await expect.poll(() => dialog().getByRole("button", { name: R.inventory.repack.reprint.action, exact: true }).count(), EVENT).toBeGreaterThan(0);
    await page.keyboard.press("Escape");

    // A remote reprint prints once.
    await expect.poll(() => text("repack-status"), { ...EVENT, timeout: 90_000 }).toBe(R.inventory.work.pendingSync.replace("{{count}}", "0"));
    const printedBefore = printer.labels.length;
    run.bo.control.inventories.reprint(REPACK.id, boxA);
    await printer.received(printedBefore + 1, { patienceMs: 90_000 });
    expect(printer.labels.at(-1)).toContain(sscc);

    // An administrator invalidates the next open box.
    await takesScans();
    rows = await journalRows();
    await scanInto(boxes[3]!.sscc, ++rows);
    const boxB = await openBoxId();
    await expect.poll(() => serverItems(boxB), { ...EVENT, timeout: 90_000 }).toBe(0);
    run.bo.control.inventories.invalidateBox(REPACK.id, boxB);
    await expect.poll(() => text("repack-prompt"), { ...EVENT, timeout: 90_000 }).toBe(R.inventory.repack.adminInvalidated);
    expect(printer.labels.length).toBe(printedBefore + 1);
  });
});

describe("a repack inventory on a station whose grant configuration never installed", () => {
  beforeAll(() => setUp({ beforePairing: (bo) => void bo.control.fault({ path: "/station/grants/v1/configuration", status: 503 }) }), 240_000);
  afterAll(tearDown);

  it("adds the bottles as plain writes and closes and prints the box of 3", { timeout: 240_000 }, async () => {
    expect(run.bo.control.requests({ path: "/station/grants/v1/configuration" }).length).toBeGreaterThan(0);
    const installed = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM offline_grant_install_state"))[0]!.n);
    expect(await installed()).toBe(0);
    await joinRepack();
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    await expect.poll(() => text("repack-active-date"), EVENT).not.toBe("—");
    const [first] = oldBoxes();
    const sscc = buildSscc(0, PREFIX, 5010);
    await scanInto(first!.sscc, 1);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(sscc);
    await scanInto(first!.bottles[0]!.canonicalRaw, 2);
    await expect.poll(() => text("repack-count"), EVENT).toBe("1 / 3");
    await scanInto(first!.bottles[1]!.canonicalRaw, 3);
    await scanInto(first!.bottles[2]!.canonicalRaw, 4);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    await printer.received(1);
    expect(await text("repack-print-sscc")).toBe(sscc);
    expect(printer.labels[0]).toContain(sscc);
    // Nothing was decided under grants: the writes went in plain.
    const decided = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM offline_grant_decisions");
    expect(Number(decided[0]!.n)).toBe(0);
    expect(await installed()).toBe(0);
  });

  it("after a kill while the label is sending: the print result was not saved, and the retry prints the same SSCC", { timeout: 240_000 }, async () => {
    const [, second] = oldBoxes();
    const sscc = buildSscc(0, PREFIX, 5011);
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    let rows = await journalRows();
    await scanInto(second!.sscc, ++rows);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(sscc);
    await scanInto(second!.bottles[0]!.canonicalRaw, ++rows);
    await scanInto(second!.bottles[1]!.canonicalRaw, ++rows);
    // The label's bytes are held on their way to the printer; the host dies while they are.
    const hostUrl = run.host().url;
    const sending = new Promise<void>((heard) => {
      void page.route(
        (url) => url.origin === hostUrl && url.pathname === "/ipc/print_bytes",
        () => heard(),
      );
    });
    const labelsBefore = printer.labels.length;
    run.scan(second!.bottles[2]!.canonicalRaw);
    await sending;
    await run.restart();
    await run.signIn();
    await page.getByTestId("inventory-repack").waitFor(EVENT);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.failed);
    expect(await text("repack-print-error")).toBe(R.inventory.repack.print.errors.persistenceFailed);
    expect(printer.labels.length).toBe(labelsBefore);
    await page.getByRole("button", { name: R.inventory.repack.print.retry, exact: true }).click();
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    expect(await text("repack-print-sscc")).toBe(sscc);
    await printer.received(labelsBefore + 1);
    expect(printer.labels.at(-1)).toContain(sscc);
    expect(printer.labels.length).toBe(labelsBefore + 1);
  });
});

describe("scans the repack screen cannot take", () => {
  beforeAll(() => setUp(), 240_000);
  afterAll(tearDown);

  const answerText = () => text("repack-answer");
  const notSaved = R.inventory.work.verdict.writeFailed;

  it("answers every line: one read right after a label is taken or refused, one read during a dialog is refused", { timeout: 240_000 }, async () => {
    await joinRepack();
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    await expect.poll(() => text("repack-active-date"), EVENT).not.toBe("—");
    const [first, second] = oldBoxes();
    await scanInto(first!.sscc, 1);
    await scanInto(first!.bottles[0]!.canonicalRaw, 2);
    await scanInto(first!.bottles[1]!.canonicalRaw, 3);
    run.scan(first!.bottles[2]!.canonicalRaw);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    const rows = await journalRows();

    // The next box read the moment the label is printed: it opens the next
    // box, or it is refused as not saved; it is never left unanswered.
    run.scan(second!.sscc);
    await expect
      .poll(async () => ((await journalRows()) === rows + 1 ? "taken" : (await answerText()) === notSaved ? "refused" : "unanswered"), EVENT)
      .not.toBe("unanswered");
    if ((await journalRows()) !== rows + 1) await scanInto(second!.sscc, rows + 1);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(buildSscc(0, PREFIX, 5011));
    await expect.poll(answerText, EVENT).toBe(R.inventory.repack.oldSelected);

    // A bottle read while the date dialog is open is not counted and is answered as not saved.
    await page.getByRole("button", { name: R.inventory.work.change, exact: true }).click();
    await page.getByRole("dialog").waitFor(EVENT);
    run.scan(second!.bottles[0]!.canonicalRaw);
    await expect.poll(answerText, EVENT).toBe(notSaved);
    expect(await journalRows()).toBe(rows + 1);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count(), EVENT).toBe(0);
    // Scanned again, it goes into the box.
    await scanInto(second!.bottles[0]!.canonicalRaw, rows + 2);
    await expect.poll(() => text("repack-count"), EVENT).toBe("1 / 3");

    // A reprint of the printed box with the printer down fails; the work goes on and can be left.
    const printed = buildSscc(0, PREFIX, 5010);
    await printer.down();
    await page.getByRole("button", { name: R.inventory.repack.corrections, exact: true }).click();
    const pad = page.getByRole("dialog").getByRole("group", { name: R.inventory.repack.reprint.keypad });
    for (const d of printed.slice(-4)) await pad.getByRole("button", { name: d, exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: R.inventory.repack.reprint.action, exact: true }).click();
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.failed);
    await scanInto(second!.bottles[1]!.canonicalRaw, rows + 3);
    await expect.poll(() => text("repack-count"), EVENT).toBe("2 / 3");
    expect(await page.getByRole("button", { name: R.inventory.work.leave, exact: true }).isEnabled()).toBe(true);
    await printer.up();
    const labelsBefore = printer.labels.length;
    await page.getByRole("button", { name: R.inventory.repack.print.retry, exact: true }).click();
    await printer.received(labelsBefore + 1);
    expect(printer.labels.at(-1)).toContain(printed);
  });
});
