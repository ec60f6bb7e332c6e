// Inventories under strict offline grants, in Chromium on the real
// development host with its test clock, the back-office test server with
// its own clock and a strict policy, a scanner on a pseudo-terminal made by
// socat and, for the repack, the box printer on a loopback TCP listener.
// Three stations:
// - a check inventory entered online, then the server away for an hour:
//   40 codes counted (and one scan refused while the wall clock is set
//   back, which writes nothing); the host killed while its first evidence
//   POST hangs, with two more codes counted meanwhile; back online every
//   event goes out as evidence, the hung batch sent again as it was, its
//   first answer lost after the server applied it and the resend the
//   pinned envelope byte for byte; then "Leave task" through the evidence
//   leave;
// - a repack inventory entered online, two boxes of 3 closed and printed
//   while the server is away, delivered as evidence afterwards (only the
//   actions written without a decision take the plain route); a budget of
//   two box closes refuses the third close, which writes nothing of that
//   scan and leaves the box open;
// - the task grant route away at the entry: the strict refusal and no
//   admission; then, entered with a budget of 3 units, the fourth code is
//   refused and its event ends failed without claim or outbox row.
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { INVENTORY_WORLD, type Backoffice } from "../../backoffice/src/index";
import type { InventorySnapshotCode } from "../../backoffice/src/inventoryRecords";
import { browserLaunch } from "../playwright.config";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { buildSscc } from "../src/devices/codes/gs1";
import { evidenceBatchPath, plainBatchPath } from "../src/floor/inventory/delivery/delivery";
import { evidenceLeavePath, plainLeavePath } from "../src/floor/inventory/delivery/leave";
import { FLOOR_TASK_POINTER_KEY } from "../src/floor/inventory/delivery/receipts";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { storeHardware } from "./support/stationSetup";
import { CHECK, joinCheckByBarcode, R, scanAndWait, startInventoryRun, type InventoryRun } from "./support/inventoryRun";

const REPACK = INVENTORY_WORLD.repack;
const PREFIX = INVENTORY_WORLD.ssccIssuerPrefix;
const HOUR = 3_600_000;
const SCANS = 40;
// The inventory delivery retries at most a minute apart.
const DELIVERY = { timeout: 240_000, interval: 500 };

let browser: Browser;
beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
}, 60_000);
afterAll(async () => {
  await browser?.close();
});

interface StrictRun {
  run: InventoryRun;
  page: Page;
  db: StationDb;
  clockFile: string;
  /** Moves the host's clocks: the time since boot and the wall clock offsets. */
  clock(sinceBootOffsetMs: number, wallOffsetMs: number): void;
  count(sql: string, values?: unknown[]): Promise<number>;
}

// One station per describe block, paired under a strict policy with its
// host on a test clock; `prepare` sets up the server before pairing.
function strictStation(name: string, prepare: (bo: Backoffice) => void = () => undefined): StrictRun {
  const s = {} as StrictRun;
  let dir = "";
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), `dorvane-inventory-strict-${name}-`));
    s.clockFile = join(dir, "clock.json");
    s.run = await startInventoryRun(browser, {
      args: ["--test-clock", s.clockFile],
      beforePairing(bo) {
        const tenantId = [...bo.control.state.tenants.keys()][0]!;
        bo.control.grantIssuer.setPolicy(tenantId, { mode: "strict", revision: "policy-inv-1" });
        prepare(bo);
      },
    });
    s.page = s.run.page();
    s.db = createStationDb();
    s.clock = (since, wall) => writeFileSync(s.clockFile, JSON.stringify({ sinceBootOffsetMs: since, wallOffsetMs: wall }));
    s.count = async (sql, values = []) => Number((await s.db.all<{ n: number }>(sql, values as string[]))[0]!.n);
    expect(await s.count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'strict'")).toBe(1);
  }, 240_000);
  afterAll(async () => {
    await s.run?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  return s;
}

const admissions = (s: StrictRun, inventoryId: string) =>
  s.count("SELECT COUNT(*) AS n FROM offline_grant_task_admissions WHERE task_kind = 'inventory' AND task_id = ?", [inventoryId]);
const taskGrantOf = async (s: StrictRun, inventoryId: string) =>
  (
    await s.db.all<{ grant_id: string }>(
      `SELECT grant_id FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task'
       AND json_extract(grant_json, '$.taskKind') = 'inventory' AND json_extract(grant_json, '$.taskId') = ? ORDER BY installed_sequence DESC`,
      [inventoryId],
    )
  )[0]?.grant_id;
const committed = (s: StrictRun, inventoryId: string) =>
  s.count("SELECT COUNT(*) AS n FROM inventory_scan_events_mirror WHERE inventory_id = ? AND commit_state = 'committed'", [inventoryId]);
const outboxRows = (s: StrictRun, inventoryId: string) => s.count("SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ?", [inventoryId]);
const answerText = async (page: Page) => (await page.getByTestId("inventory-answer").textContent().catch(() => null)) ?? "";

// Loose codes of the check inventory that share one date inside its range:
// a run of them meets at most one date dialog.
function looseCodes(run: InventoryRun, count: number, skip = 0): InventorySnapshotCode[] {
  const inventory = run.bo.control.state.inventories.get(CHECK.id)!;
  const byDate = new Map<string, InventorySnapshotCode[]>();
  for (const c of run.codes()) {
    const date = c.sourceProductionDate;
    if (c.parentSscc !== null || date === null || date < inventory.productionDateFrom || date > inventory.productionDateTo) continue;
    byDate.set(date, [...(byDate.get(date) ?? []), c]);
  }
  const [, codes] = [...byDate.entries()].sort((a, b) => b[1].length - a[1].length || a[0].localeCompare(b[0]))[0]!;
  expect(codes.length).toBeGreaterThanOrEqual(skip + count);
  return codes.slice(skip, skip + count);
}

// Back online after the outage: the first evidence answer of `path` is lost
// after the server applied it, then the server's every route comes back.
function backOnline(bo: Backoffice, path: string): number {
  const drop = bo.control.fault({ path, drop: "after", times: 1 });
  for (const rule of bo.control.listFaults()) if (rule.path === "*") bo.control.removeFault(rule.id);
  return drop;
}

// The lost answer's request and its resend: the same bytes, and the bytes of the pinned envelope.
async function expectResendOfPin(s: StrictRun, path: string, drop: number): Promise<void> {
  const posts = s.run.bo.control.requests({ method: "POST", path });
  const lost = posts.findIndex((p) => p.faultId === drop);
  expect(lost).toBeGreaterThanOrEqual(0);
  const resend = posts[lost + 1]!;
  expect(resend.body).toBe(posts[lost]!.body);
  const batchId = JSON.parse(resend.body).batchId as string;
  const pins = await s.db.all<{ key: string; value: string }>("SELECT key, value FROM station_meta WHERE key LIKE 'offline_grant_evidence_pin:%'");
  const pin = pins.find((p) => p.key.endsWith(`:${batchId}`));
  expect(pin).toBeDefined();
  expect(resend.body).toBe(JSON.stringify(JSON.parse(pin!.value).pin.envelope));
}

// Every event of the station on the server once. The events decided under
// the grants (scans, bottles packed, boxes closed) came in evidence batches
// whose pointers name the inventory's task grant; only events written
// without a decision (an old box opened, a print outcome) may use the plain
// route.
async function expectDeliveredAsEvidence(s: StrictRun, inventoryId: string, eventTypes: string[]): Promise<void> {
  const { bo } = s.run;
  const view = bo.control.inventories.view(inventoryId);
  const local = await s.db.all<{ event_id: string }>(
    "SELECT event_id FROM inventory_scan_events_mirror WHERE inventory_id = ? AND commit_state = 'committed'",
    [inventoryId],
  );
  const received = view.events.map((e) => e.event.eventId as string);
  expect(new Set(received).size).toBe(received.length);
  expect([...received].sort()).toEqual(local.map((r) => r.event_id).sort());
  const allowed = new Set(
    (await s.db.all<{ event_id: string }>("SELECT event_id FROM offline_grant_decisions WHERE json_extract(decision_json, '$.allow') = 1")).map((d) =>
      d.event_id.replace(/#inventory\.(repack|box\.close)\.v1$/, ""),
    ),
  );
  const evidenceBatches = new Set(view.evidence.filter((e) => e.route === "event-batches").map((e) => e.batchId));
  const viaEvidence = view.events.filter((e) => evidenceBatches.has(e.batchId)).map((e) => e.event.eventId as string);
  const plain = view.events.filter((e) => !evidenceBatches.has(e.batchId)).map((e) => e.event.eventId as string);
  expect(viaEvidence.length).toBeGreaterThan(0);
  expect(viaEvidence.filter((id) => !allowed.has(id))).toEqual([]);
  expect(plain.filter((id) => allowed.has(id))).toEqual([]);
  if (plain.length === 0) expect(bo.control.requests({ method: "POST", path: plainBatchPath(inventoryId) })).toEqual([]);
  const grant = await taskGrantOf(s, inventoryId);
  const links = view.evidence.filter((e) => e.route === "event-batches").flatMap((e) => Object.entries(e.eventGrants));
  expect(new Set(links.map(([, grantId]) => grantId))).toEqual(new Set([grant]));
  expect(new Set(links.map(([pointer]) => pointer.slice(pointer.indexOf("#") + 1)))).toEqual(new Set(eventTypes));
  // One link per decided event.
  expect(links.length).toBe(
    (await s.db.all("SELECT 1 FROM offline_grant_decisions WHERE json_extract(decision_json, '$.allow') = 1 AND event_id NOT LIKE '%#inventory.close.v1'")).length,
  );
}

// "Leave task": through the evidence leave, never the plain one; the outbox and the pointer are gone.
async function leaveThroughEvidence(s: StrictRun, inventoryId: string, button: () => Promise<void>): Promise<void> {
  await button();
  await s.page.getByTestId("task-category").waitFor(DELIVERY);
  const { bo } = s.run;
  expect(bo.control.requests({ method: "POST", path: evidenceLeavePath(inventoryId) }).length).toBeGreaterThan(0);
  expect(bo.control.requests({ method: "POST", path: plainLeavePath(inventoryId) })).toEqual([]);
  expect(bo.control.inventories.view(inventoryId).evidence.some((e) => e.route === "leave")).toBe(true);
  expect(await outboxRows(s, inventoryId)).toBe(0);
  expect(await s.count("SELECT COUNT(*) AS n FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toBe(0);
}

describe("an hour without the server on a check inventory", () => {
  const s = strictStation("check");
  let drop = 0;
  let hung = "";

  it("enters the check inventory online under its task grant", async () => {
    await joinCheckByBarcode(s.run);
    expect(await admissions(s, CHECK.id)).toBe(1);
    expect(await taskGrantOf(s, CHECK.id)).toBeDefined();
  });

  it(`counts ${SCANS} codes while every route fails and an hour passes`, { timeout: 600_000 }, async () => {
    const { bo } = s.run;
    bo.control.fault({ path: "*", status: 503 });
    bo.control.advanceTime(HOUR);
    s.clock(HOUR, HOUR);
    for (const code of looseCodes(s.run, SCANS)) expect(await scanAndWait(s.run, code.canonicalRaw)).toBe("recorded");
    // A scan counts as taken once its event is reserved; its decision follows.
    await expect.poll(() => committed(s, CHECK.id), EVENT).toBe(SCANS);
    expect(await outboxRows(s, CHECK.id)).toBe(SCANS);
    expect(bo.control.inventories.view(CHECK.id).events).toEqual([]);
  });

  it("refuses a scan while the wall clock is set back and writes nothing of it; scanned again once the clock is right, it counts", { timeout: 240_000 }, async () => {
    const [code] = looseCodes(s.run, 1, SCANS);
    const hash = code!.codeHash;
    const written = async () => ({
      events: await s.run.events(),
      claims: await s.count("SELECT COUNT(*) AS n FROM inventory_code_results_mirror WHERE inventory_id = ? AND code_hash = ?", [CHECK.id, hash]),
      outbox: await outboxRows(s, CHECK.id),
      decisions: await s.count("SELECT COUNT(*) AS n FROM offline_grant_decisions"),
    });
    const before = await written();
    // Only the wall clock moves: a time since boot pushed ahead of the
    // server's would leave the trusted time untrusted after the next anchor
    // until the server's time caught up with the highest time used.
    s.clock(HOUR, -HOUR);
    s.run.scan(code!.canonicalRaw);
    await expect.poll(() => answerText(s.page), EVENT).toContain(R.inventory.work.verdict.writeFailed);
    expect(await written()).toEqual(before);
    s.clock(HOUR, HOUR);
    expect(await scanAndWait(s.run, code!.canonicalRaw)).toBe("recorded");
    await expect.poll(() => committed(s, CHECK.id), EVENT).toBe(SCANS + 1);
    expect(await outboxRows(s, CHECK.id)).toBe(SCANS + 1);
  });

  it("killed (kill -9) while its evidence POST hangs, it is back on the check screen with that batch still pinned although new scans came meanwhile", { timeout: 300_000 }, async () => {
    const { bo } = s.run;
    const path = evidenceBatchPath(CHECK.id);
    const hang = bo.control.fault({ path, hang: true });
    for (const rule of bo.control.listFaults()) if (rule.path === "*") bo.control.removeFault(rule.id);
    await expect.poll(() => bo.control.requests({ method: "POST", path }).some((r) => r.faultId === hang), DELIVERY).toBe(true);
    hung = bo.control.requests({ method: "POST", path }).find((r) => r.faultId === hang)!.body;
    for (const code of looseCodes(s.run, 2, SCANS + 1)) expect(await scanAndWait(s.run, code.canonicalRaw)).toBe("recorded");
    await expect.poll(() => committed(s, CHECK.id), EVENT).toBe(SCANS + 3);
    await s.run.restart();
    // Back up, the server answers again, but its first answer to the batch is lost after it applied it.
    bo.control.removeFault(hang);
    drop = bo.control.fault({ path, drop: "after", times: 1 });
    await s.run.signIn();
    await s.page.locator(".inventory-check").waitFor(EVENT);
  });

  it("back online, every event goes out once as evidence, the hung and the lost batch resent byte for byte from the pin", { timeout: 300_000 }, async () => {
    const path = evidenceBatchPath(CHECK.id);
    await expect.poll(() => outboxRows(s, CHECK.id), DELIVERY).toBe(0);
    await expectResendOfPin(s, path, drop);
    const posts = s.run.bo.control.requests({ method: "POST", path });
    // The batch that hung before the kill is the one sent after it: same batch id, same bytes.
    expect(posts.find((p) => p.faultId === drop)!.body).toBe(hung);
    await expectDeliveredAsEvidence(s, CHECK.id, ["inventory.scan.v1"]);
    expect(s.run.bo.control.inventories.view(CHECK.id).events).toHaveLength(SCANS + 3);
    expect(s.run.bo.control.requests({ method: "POST", path: plainBatchPath(CHECK.id) })).toEqual([]);
  });

  it("leaves the task through the evidence leave", { timeout: 300_000 }, async () => {
    await leaveThroughEvidence(s, CHECK.id, () => s.page.getByTestId("inventory-leave").click());
  });
});

describe("an hour without the server on a repack inventory", () => {
  // Two box closes: the third is over budget.
  const budget = [
    { id: "inventory.scan.v1:events", unit: "event", maximum: 1000 },
    { id: "inventory.scan.v1:units", unit: "unit", maximum: 1000 },
    { id: "inventory.repack.v1:events", unit: "event", maximum: 1000 },
    { id: "inventory.repack.v1:units", unit: "unit", maximum: 1000 },
    { id: "inventory.box.close.v1:events", unit: "event", maximum: 1000 },
    { id: "inventory.box.close.v1:containers", unit: "container", maximum: 2 },
    { id: "inventory.close.v1:events", unit: "event", maximum: 1 },
  ];
  const s = strictStation("repack", (bo) => bo.control.grantIssuer.setBudget(budget as never));
  let printer: TcpPrinter;
  let deviceId = "";
  const text = async (testId: string) => (await s.page.getByTestId(testId).textContent()) ?? "";
  const journalRows = () => s.count("SELECT COUNT(*) AS n FROM inventory_repack_journal WHERE inventory_id = ?", [REPACK.id]);
  // A line is read once the screen's scan subscription stands: it is made
  // again after each label.
  const scanInto = async (value: string, rowsAfter: number) => {
    await s.page.locator('[data-testid=repack-prompt][data-scanner-listening="true"]').waitFor(EVENT);
    s.run.scan(value);
    await expect.poll(journalRows, EVENT).toBe(rowsAfter);
  };
  // Old boxes whose expected, unprotected children share one date, three of those children each.
  const oldBoxes = () => {
    const byBox = new Map<string, InventorySnapshotCode[]>();
    for (const c of s.run.codes(REPACK.id)) if (c.parentSscc !== null) byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
    return [...byBox.entries()]
      .map(([sscc, kids]) => ({ sscc, bottles: kids.filter((k) => k.expected && !k.protected) }))
      .filter((b) => new Set(b.bottles.map((k) => k.sourceProductionDate)).size === 1 && b.bottles.length >= 3 && b.bottles[0]!.sourceProductionDate !== null)
      .map((b) => ({ sscc: b.sscc, bottles: b.bottles.slice(0, 3) }));
  };
  // An old box opened and three of its bottles packed: the third closes the new box and prints its label.
  const packBox = async (box: { sscc: string; bottles: InventorySnapshotCode[] }, labels: number, serial: number) => {
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    let rows = await journalRows();
    await scanInto(box.sscc, ++rows);
    await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(buildSscc(0, PREFIX, serial));
    for (const bottle of box.bottles) await scanInto(bottle.canonicalRaw, ++rows);
    await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
    await printer.received(labels);
    expect(await text("repack-print-sscc")).toBe(buildSscc(0, PREFIX, serial));
  };

  beforeAll(async () => {
    printer = await startTcpPrinter();
    await storeHardware(s.db, {
      printerRouting: onePrinter("box", { id: "boxes", name: "Box printer", target: printer.target }),
    });
    deviceId = [...s.run.bo.control.state.devices.values()][0]!.id;
    s.run.bo.control.state.inventories.get(REPACK.id)!.boxCapacity = 3;
    s.run.bo.control.inventories.setSsccBlock(REPACK.id, deviceId, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 });
  }, 60_000);
  afterAll(async () => {
    await printer?.close();
  });

  it("enters the repack inventory online under its task grant", { timeout: 240_000 }, async () => {
    await s.page.getByTestId("task-category").click();
    await s.page.getByTestId("warehouse-tasks").waitFor(EVENT);
    s.run.scan(REPACK.barcode);
    await s.page.getByTestId("inventory-repack").waitFor(EVENT);
    await expect.poll(() => text("repack-active-date"), EVENT).not.toBe("—");
    expect(await admissions(s, REPACK.id)).toBe(1);
  });

  it("closes and prints two boxes of 3 while every route fails and an hour passes", { timeout: 300_000 }, async () => {
    const { bo } = s.run;
    bo.control.fault({ path: "*", status: 503 });
    bo.control.advanceTime(HOUR);
    s.clock(HOUR, HOUR);
    const [first, second] = oldBoxes();
    await packBox(first!, 1, 5010);
    await packBox(second!, 2, 5011);
    // Each label read back by an independent renderer and decoder carries its box's SSCC.
    const manifest = JSON.parse(
      String((await s.db.all<{ j: string }>("SELECT active_manifest_json AS j FROM inventory_task_mirror WHERE inventory_id = ?", [REPACK.id]))[0]!.j),
    );
    const spec = manifest.boxLabelTemplate.spec as { widthMm: number; heightMm: number };
    for (const [i, label] of printer.labels.entries()) {
      const read = await scanBackZpl(label, { widthMm: spec.widthMm, heightMm: spec.heightMm, dpi: 203 });
      expect(read.some((c) => c.symbology === "]C1" && c.text === `00${buildSscc(0, PREFIX, 5010 + i)}`)).toBe(true);
    }
    expect(bo.control.inventories.view(REPACK.id).events).toEqual([]);
  });

  it("back online, the boxes go out as evidence, the lost answer resent byte for byte from the pin", { timeout: 300_000 }, async () => {
    const drop = backOnline(s.run.bo, evidenceBatchPath(REPACK.id));
    await expect.poll(() => outboxRows(s, REPACK.id), DELIVERY).toBe(0);
    await expectResendOfPin(s, evidenceBatchPath(REPACK.id), drop);
    await expectDeliveredAsEvidence(s, REPACK.id, ["inventory.repack.v1", "inventory.box.close.v1"]);
    const boxes = s.run.bo.control.inventories.view(REPACK.id).boxes.filter((b) => b.state === "closed");
    expect(boxes.map((b) => b.newSscc).sort()).toEqual([buildSscc(0, PREFIX, 5010), buildSscc(0, PREFIX, 5011)]);
    expect(boxes.map((b) => b.items.filter((i) => !i.removed).length)).toEqual([3, 3]);
  });

  it("refuses the third box close over budget: nothing of that scan is written and the box stays open", { timeout: 240_000 }, async () => {
    const [, , third] = oldBoxes();
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    let rows = await journalRows();
    await scanInto(third!.sscc, ++rows);
    await scanInto(third!.bottles[0]!.canonicalRaw, ++rows);
    await scanInto(third!.bottles[1]!.canonicalRaw, ++rows);
    await expect.poll(() => text("repack-count"), EVENT).toBe("2 / 3");
    const decisions = () => s.count("SELECT COUNT(*) AS n FROM offline_grant_decisions WHERE json_extract(decision_json, '$.allow') = 0");
    s.run.scan(third!.bottles[2]!.canonicalRaw);
    await expect.poll(decisions, EVENT).toBeGreaterThan(0);
    await s.page.getByText(R.inventory.work.verdict.writeFailed).waitFor(EVENT);
    const refused = await s.db.all<{ reason: string }>(
      "SELECT json_extract(decision_json, '$.reason') AS reason FROM offline_grant_decisions WHERE json_extract(decision_json, '$.allow') = 0",
    );
    expect(new Set(refused.map((r) => r.reason))).toEqual(new Set(["budget_exhausted"]));
    expect(await journalRows()).toBe(rows);
    expect(await text("repack-count")).toBe("2 / 3");
    expect(await s.count("SELECT COUNT(*) AS n FROM inventory_repack_boxes_mirror WHERE inventory_id = ? AND state = 'open' AND closed_at IS NULL", [REPACK.id])).toBe(1);
    expect(printer.labels).toHaveLength(2);
  });

  it("leaves the task through the evidence leave", { timeout: 300_000 }, async () => {
    await leaveThroughEvidence(s, REPACK.id, () => s.page.getByRole("button", { name: R.inventory.work.leave, exact: true }).click());
  });
});

describe("a check inventory entered without its task grant, then with a budget of 3 units", () => {
  const budget = [
    { id: "inventory.scan.v1:events", unit: "event", maximum: 1000 },
    { id: "inventory.scan.v1:units", unit: "unit", maximum: 3 },
    { id: "inventory.close.v1:events", unit: "event", maximum: 1 },
  ];
  const s = strictStation("budget", (bo) => bo.control.grantIssuer.setBudget(budget as never));

  it("refuses the entry with the strict text while the task grant cannot be had, and records no admission", { timeout: 240_000 }, async () => {
    const { bo } = s.run;
    const away = bo.control.fault({ path: "/station/grants/v1/tasks", status: 503 });
    const page = s.page;
    await page.getByTestId("task-category").click();
    await page.getByTestId("warehouse-tasks").waitFor(EVENT);
    s.run.scan(CHECK.barcode);
    await expect.poll(async () => (await page.getByTestId("warehouse-message").textContent().catch(() => null)) ?? "", EVENT).toBe(R.inventory.offlineGrantDenied);
    expect(await page.locator(".inventory-check").count()).toBe(0);
    expect(await admissions(s, CHECK.id)).toBe(0);
    expect(await taskGrantOf(s, CHECK.id)).toBeUndefined();
    expect(await s.count("SELECT COUNT(*) AS n FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toBe(0);
    bo.control.removeFault(away);
  });

  it("counts three codes, then refuses the fourth over budget: its event failed, no claim and no outbox row", { timeout: 240_000 }, async () => {
    s.run.scan(CHECK.barcode);
    // Scans are seen once the date is read and the scanner subscription stands.
    await s.page.locator('.inventory-check__scan[data-scanner-listening="true"]').waitFor(EVENT);
    expect(await admissions(s, CHECK.id)).toBe(1);
    const codes = looseCodes(s.run, 4);
    for (const code of codes.slice(0, 3)) expect(await scanAndWait(s.run, code.canonicalRaw)).toBe("recorded");
    const fourth = codes[3]!;
    expect(await scanAndWait(s.run, fourth.canonicalRaw)).toBe("recorded");
    await expect.poll(() => answerText(s.page), EVENT).toContain(R.inventory.work.verdict.writeFailed);
    const events = await s.db.all<{ event_id: string; commit_state: string; code_hash: string | null }>(
      "SELECT event_id, commit_state, code_hash FROM inventory_scan_events_mirror WHERE inventory_id = ? ORDER BY device_sequence",
      [CHECK.id],
    );
    expect(events.map((e) => e.commit_state)).toEqual(["committed", "committed", "committed", "failed"]);
    const failed = events[3]!;
    const decision = await s.db.all<{ allow: number; reason: string }>(
      "SELECT json_extract(decision_json, '$.allow') AS allow, json_extract(decision_json, '$.reason') AS reason FROM offline_grant_decisions WHERE event_id = ?",
      [failed.event_id],
    );
    expect(decision).toEqual([{ allow: 0, reason: "budget_exhausted" }]);
    expect(await s.count("SELECT COUNT(*) AS n FROM inventory_code_results_mirror WHERE inventory_id = ? AND code_hash = ?", [CHECK.id, fourth.codeHash])).toBe(0);
    expect(await s.count("SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ? AND event_id = ?", [CHECK.id, failed.event_id])).toBe(0);
  });
});
