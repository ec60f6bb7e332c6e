// The update centre in Chromium against the update test build of the
// development host (its release channel on loopback, its own update key, the
// test certificate authority), the release server of e2e/support and the
// back-office test server, signed in. The install at the end really runs:
// the test package's installer is a shell script that writes its arguments
// to a file, and the host ends itself once it has started it.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { catalogues } from "../src/foundation/texts";
import { EVENT, openStation, type Station } from "./stationPage";
import { pair, scanShiftForm, signInOperator, typeScan } from "./support/stationSetup";
import { makeZip, recordingInstaller, signPackage, startReleaseServer, updateTestBuild, type ReleaseServer, type UpdateTestBuild } from "./support/releaseServer";

const { seed, secrets } = demoSeed({ pairingCode: "51826374", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const DAY = 86_400_000;

let build: UpdateTestBuild;
let work: string;
let argsFile: string;
let browser: Browser;
let bo: Backoffice;
let releases: ReleaseServer;
let station: Station;
let page: Page;

// The feed writes its dates to the second; the station keeps them in milliseconds.
const feedDate = (ms: number) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(".000Z", "Z");

// The release date the feed says now.
let publishedAt = "";

function publish(bytes: Buffer, pubDate = feedDate(Date.now() - DAY), tamper = false) {
  publishedAt = pubDate;
  const signature = signPackage(build, bytes);
  const served = Buffer.from(bytes);
  // One byte changed after signing.
  if (tamper) served.writeUInt8(served.readUInt8(served.length >> 1) ^ 0x01, served.length >> 1);
  releases.publish({ version: "2.2.0", pubDate, bytes: served, signature });
}

const button = (name: string) => page.getByRole("button", { name, exact: true });
const status = () => page.locator(".station-update-center__status");

async function openCentre() {
  await page.locator(".station-update-indicator").click();
  await page.getByRole("heading", { name: R.updates.title }).waitFor(EVENT);
}

async function lastSuccessfulCheck(): Promise<string | null> {
  const rows = (await sql("SELECT value FROM station_meta WHERE key = ?", ["station_update_state_v1"])) as { value: string }[];
  return rows[0] ? (JSON.parse(rows[0].value).lastSuccessfulCheckAt ?? null) : null;
}

// The status reads the same before the click reaches the page and after the
// check ends, so the check's end is the new success it writes to the record.
async function checkNow() {
  const before = await lastSuccessfulCheck();
  await button(R.updates.check).click();
  await expect.poll(lastSuccessfulCheck, EVENT).not.toBe(before);
  await expect.poll(() => status().textContent(), EVENT).toBe(R.updates.manualOnly);
}

async function confirmInstall() {
  await button(R.updates.downloadInstall).click();
  await button(R.updates.confirm).click();
}

async function sql(query: string, values: unknown[] = []) {
  return page.evaluate(
    async ([q, v]) => {
      const db = await window.__dorvane!.invoke("plugin:sql|load", { db: "sqlite:station-mirror.db" });
      return window.__dorvane!.invoke(q.startsWith("SELECT") ? "plugin:sql|select" : "plugin:sql|execute", { db, query: q, values: v });
    },
    [query, values] as const,
  );
}

beforeAll(async () => {
  build = updateTestBuild();
  work = mkdtempSync(join(tmpdir(), "dorvane-updates-"));
  argsFile = join(work, "installer-args.txt");
  releases = await startReleaseServer(build);
  publish(recordingInstaller(argsFile));
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo, { binary: build.devhost, args: ["--updater-ca", build.caFile] });
  page = station.page;
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
});
afterAll(async () => {
  await station?.close();
  await browser?.close();
  await bo?.close();
  await releases?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the update centre against a signed release on loopback", () => {
  it("opens from the indicator, checks, shows the offer and its source, and keeps the record", async () => {
    await openCentre();
    await expect.poll(() => page.getByTestId("installed-version").textContent(), EVENT).toBe("2.1.0");
    await checkNow();
    expect(await page.getByTestId("available-version").textContent()).toBe("2.2.0");
    await page.getByText(R.updates.age.info, { exact: true }).waitFor(EVENT);
    expect(await page.locator(".station-update-center__source-chip").textContent()).toContain(R.updates.source.primary);

    const rows = (await sql("SELECT value FROM station_meta WHERE key = ?", ["station_update_state_v1"])) as { value: string }[];
    const record = JSON.parse(rows[0]!.value);
    expect(Object.keys(record)).toEqual(["schemaVersion", "lastAttemptAt", "lastSuccessfulCheckAt", "available"]);
    expect(record.available).toEqual({ version: "2.2.0", publishedAt: new Date(Date.parse(publishedAt)).toISOString() });
    expect(Date.parse(record.lastSuccessfulCheckAt)).toBeGreaterThanOrEqual(Date.parse(record.lastAttemptAt));

    publish(recordingInstaller(argsFile), feedDate(Date.now() - 8 * DAY));
    await checkNow();
    await page.getByText(R.updates.age.warn, { exact: true }).waitFor(EVENT);
    expect(await page.locator(".station-update-center").getAttribute("data-update-severity")).toBe("warn");
    expect(await page.locator(".station-update-indicator").getAttribute("data-update-severity")).toBe("warn");
    expect(releases.requests.filter((r) => r.origin === "primary" && r.path.endsWith("latest.json")).length).toBeGreaterThanOrEqual(2);
  });

  it("refuses a package changed after signing, runs nothing and leaves the floor usable", async () => {
    publish(recordingInstaller(argsFile), feedDate(Date.now() - DAY), true);
    await checkNow();
    await confirmInstall();
    await page.getByText(R.updates.errors["integrity-failed"], { exact: true }).waitFor(EVENT);
    expect(await status().textContent()).toBe(R.updates.manualOnly);
    expect(existsSync(argsFile)).toBe(false);
    await button(R.updates.back).click();
    await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
  });

  it("checks through the backup when the primary answers 503", async () => {
    publish(recordingInstaller(argsFile));
    releases.fault("primary", "manifest", { status: 503 });
    await openCentre();
    await checkNow();
    expect(await page.locator(".station-update-center__source-chip").textContent()).toContain(R.updates.source.backup);
    await page.getByText(R.updates.source.discoveryFallback["primary-unavailable"], { exact: true }).waitFor(EVENT);
    expect(releases.requests.some((r) => r.origin === "code" && r.path.endsWith("station-stable-channel/latest.json"))).toBe(true);
    releases.fault("primary", "manifest", null);
  });

  it("moves the download to the backup when the primary package is missing; an MSI inside ends as install-failed", async () => {
    const from = releases.requests.length;
    publish(makeZip({ "dorvane-station-setup.msi": Buffer.alloc(4096, 7) }));
    releases.fault("primary", "package", { status: 404 });
    releases.chunking(32, 400);
    await checkNow();
    expect(await page.locator(".station-update-center__source-chip").textContent()).toContain(R.updates.source.primary);
    await confirmInstall();
    await page.getByText(R.updates.source.packageFallback, { exact: true }).waitFor(EVENT);
    await page.getByText(R.updates.errors["install-failed"], { exact: true }).waitFor(EVENT);
    const packages = releases.requests.slice(from).filter((r) => r.path.endsWith(".nsis.zip"));
    expect(packages.map((r) => [r.origin, r.status])).toEqual([
      ["primary", 404],
      ["code", 200],
    ]);
    expect(existsSync(argsFile)).toBe(false);
    releases.fault("primary", "package", null);
    await button(R.updates.back).click();
  });

  it("during a shift: the banner and no download; waiting operations are counted; back mid-download abandons it", async () => {
    await page.locator("body").click({ position: { x: 1, y: 1 } });
    await scanShiftForm(page, W.shifts.aggregation, (form) => typeScan(page, form));
    await page.getByTestId("work-screen").waitFor(EVENT);
    await button(R.shell.expandStatusBar).click();
    await openCentre();
    await page.getByText(R.updates.activeShift, { exact: true }).waitFor(EVENT);
    expect(await button(R.updates.downloadInstall).isDisabled()).toBe(true);
    await button(R.updates.back).click();
    // Nothing waits to be delivered, so the pause leaves the shift at once.
    await button(R.work.pause).click();
    await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);

    // Three scans the server does not take stay waiting.
    bo.control.fault({ method: "POST", path: "/station/scans", status: 503 });
    for (let i = 0; i < 3; i++) {
      await sql("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", [
        W.shifts.aggregation,
        null,
        `raw-${i}`,
        "accepted",
        new Date().toISOString(),
        `hash-${i}`,
        "04600000000000",
        `serial-${i}`,
      ]);
    }
    await openCentre();
    await page.getByText(catalogues.ru.updates.pending_few.replace("{{count}}", "3"), { exact: true }).waitFor({ timeout: 90_000 });

    publish(recordingInstaller(argsFile));
    releases.chunking(1024, 0);
    releases.fault("primary", "package", { stallAfter: 16 });
    await checkNow();
    await confirmInstall();
    await expect.poll(() => status().textContent(), EVENT).toBe(R.updates.phases.downloading);
    await button(R.updates.back).click();
    await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
    await openCentre();
    expect(await status().textContent()).toBe(R.updates.manualOnly);
    expect(existsSync(argsFile)).toBe(false);
    releases.fault("primary", "package", null);
  });

  it("downloads with the bar rising, installs, and the host ends itself after starting the installer", async () => {
    const bytes = recordingInstaller(argsFile);
    publish(bytes);
    releases.chunking(Math.ceil(bytes.length / 5), 500);
    await checkNow();
    await page.evaluate(() => {
      const seen: { max: string | null; value: string | null }[] = [];
      const statuses: string[] = [];
      Object.assign(window, { __bar: seen, __statuses: statuses });
      new MutationObserver(() => {
        const bar = document.querySelector(".station-update-center__progress");
        if (bar) seen.push({ max: bar.getAttribute("max"), value: bar.getAttribute("value") });
        const text = document.querySelector(".station-update-center__status")?.textContent ?? "";
        if (statuses[statuses.length - 1] !== text) statuses.push(text);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    let ended: number | null | undefined;
    void station.host.exited.then((code) => (ended = code));
    await confirmInstall();
    // The host ending itself is the install's end. It sends "Finished" and
    // ends at once after starting the installer, so whether the page got
    // that message first (and showed "installing") is a race the host does
    // not wait out; the controller's own tests hold that sequence.
    await expect.poll(() => ended, { timeout: 120_000, message: "the host to end itself after starting the installer" }).not.toBeUndefined();
    expect(ended).toBe(0);
    const statuses = await page.evaluate(() => (window as unknown as { __statuses: string[] }).__statuses);
    expect(statuses, "the statuses the centre showed").toContain(R.updates.phases.downloading);
    await expect.poll(() => existsSync(argsFile), EVENT).toBe(true);
    await expect.poll(() => readFileSync(argsFile, "utf8").split("\n").filter(Boolean).length, EVENT).toBeGreaterThanOrEqual(7);
    const args = readFileSync(argsFile, "utf8").split("\n").filter(Boolean);
    expect(args).toEqual(["/P", "/R", "/UPDATE", "/ARGS", "--until-stdin-closes", "--updater-ca", build.caFile]);

    const seen = await page.evaluate(() => (window as unknown as { __bar: { max: string | null; value: string | null }[] }).__bar);
    const values = seen.filter((s) => s.max !== null && s.value !== null).map((s) => Number(s.value));
    expect(seen.some((s) => s.max === String(bytes.length))).toBe(true);
    const steps = [...new Set(values)];
    expect(steps.length).toBeGreaterThanOrEqual(3);
    expect(steps).toEqual([...steps].sort((a, b) => a - b));
    expect(Math.max(...steps)).toBeLessThanOrEqual(bytes.length);
    // The last chunk and the end may reach the page in one render.
    expect(Math.max(...steps)).toBeGreaterThanOrEqual(bytes.length - Math.ceil(bytes.length / 5));
  });
});
