// Benchmark (not a test): the station's memory over a long shift in the
// real station window (WebKitGTK, driven through WebKitWebDriver in its
// test-only automation mode, on a private X server), paired with the
// back-office test server and signed in. Codes are written on a
// pseudo-terminal made by socat, read by the real reader thread, and go
// through the work screen as an operator's scans do; all of them into one
// box that never closes, and the shift has no plan, so the pace of the run
// does not fall as the shift grows (the plan check counts the shift's
// codes at every scan).
//
// Printed: the resident (RSS) and proportional (PSS) memory of each of the
// station's processes (the program, the engine's web and network
// processes), and the station's resident pages counted once (what its PSS
// adds up to when nothing else maps the engine's libraries), at the pairing
// screen, when the work screen has loaded its accepted-key set, and after
// every BENCH_SAMPLE_EVERY codes (1000), up to BENCH_SCANS codes (20 000);
// beside each sample from the second on, the growth since the one before
// per 1000 codes, and at the end the growth per 1000 codes from the first
// sample on (what the first thousand leaves, the script engine's compiled
// code among it, is not growth). Codes are fed as fast as the station
// answers: in bursts of BENCH_BURST (10), the next burst when the journal
// shows the last code of the one before, so a run takes minutes, not the
// hours of a shift's pace. Each sample checks that the station stored every
// code so far. The run keeps only counts, never a record per code, in the
// page or here, so what grows is the station's. BENCH_EXISTING codes (none)
// are put in an earlier shift first.
//
// BENCH_SHIFTS (1) splits the codes over that many shifts of the same
// product, one after another as a station runs for weeks: after each
// shift's share the operator pauses it ("Pause", then "Leave anyway" while
// deliveries wait), the station goes back to its shift list and the next
// shift is entered by its form. The three-shift run the station's memory
// goal is counted on: BENCH_EXISTING=20000 BENCH_SHIFTS=3 BENCH_SCANS=40000
// (20 000 to 60 000 codes); its growth per 1000 codes is printed from the
// first sample on and from the first sample of the second shift on.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/shift-memory-window.ts
import { loadavg } from "node:os";
import { demoSeed, SHIFT_WORLD, type Backoffice } from "../../../backoffice/src/index";
import { GS } from "../../src/devices/codes";
import { describeMemory, largestMappings, mb, memoryTotals, stationProcesses, type MemoryTotals } from "../process-memory";
import { shiftForm, startSocatScanner } from "../station-setup";
import { measuredAgainOnceIfLost, openStationWindow, type Session } from "../webdriver";
import { boxHolds, enterShiftByForm, keepPicture, pair, signInOperator, startServerForBuild, storeHardware, until } from "../window-setup";
import { rerunInPrivateNetwork } from "../private-network";

const SCANS = Number(process.env.BENCH_SCANS ?? 20_000);
const SAMPLE_EVERY = Number(process.env.BENCH_SAMPLE_EVERY ?? 1000);
const BURST = Math.max(1, Number(process.env.BENCH_BURST ?? 10));
const EXISTING = Number(process.env.BENCH_EXISTING ?? 0);
const DETAIL = process.env.BENCH_DETAIL === "1";
const SHIFTS = Math.max(1, Number(process.env.BENCH_SHIFTS ?? 1));
const DB = "sqlite:station-mirror.db";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: SCANS + 10, plannedQty: null });
// The later shifts: the same product and box, each its own shift and number.
const shiftIds: string[] = [SHIFT];
for (let k = 1; k < SHIFTS; k++) {
  const id = `${SHIFT.slice(0, -2)}${String(50 + k).padStart(2, "0")}`;
  const seq = 100 + k;
  seed.shifts!.push({ ...shift, id, number: `${shift.number!.replace(/\d+$/, "")}${seq}`, numberSeq: seq });
  // Its own box serials, as the server holds them per shift.
  const block = seed.ssccBlocks!.find((b) => b.shiftId === SHIFT)!;
  seed.ssccBlocks!.push({ ...block, shiftId: id, fromSerial: 300_000 + 1000 * k, toSerial: 300_999 + 1000 * k, consumedThroughSerial: undefined });
  shiftIds.push(id);
}
const perShift = Math.ceil(SCANS / SHIFTS);
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const serialOf = (n: number) => `SV${String(n).padStart(7, "0")}`;
const markingCode = (serial: string) => `01${GTIN}21${serial}${GS}91EE10${GS}92benchcryptotail=`;
// A station that has just loaded a large accepted-key set takes its time.
const SET_UP_PATIENCE_MS = 120_000;

// Resolves with the verdict once the journal's first row shows the serial.
const WAIT_FOR_SCAN = `
  const [serial] = args;
  const row = () => document.querySelector("[data-testid=journal-row]");
  const shows = () => (row()?.textContent ?? "").includes(serial);
  if (!shows()) {
    await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (!shows()) return;
        observer.disconnect();
        resolve();
      });
      observer.observe(document.querySelector("[data-testid=work-screen]") ?? document, { childList: true, subtree: true, characterData: true });
    });
  }
  return row().getAttribute("data-verdict") ?? "";
`;

const COUNT_STORED = `
  const [shiftIds] = args;
  const rows = await window.__dorvane.invoke('plugin:sql|select', { db: '${DB}',
    query: 'SELECT count(*) AS n FROM codes_mirror WHERE shift_id IN (SELECT value FROM json_each(?))', values: [JSON.stringify(shiftIds)] });
  return rows[0].n;
`;

// Clicks the button whose text is one of `names` (the station speaks
// Russian or English); answers whether one was there.
const CLICK = `
  const [names] = args;
  const button = [...document.querySelectorAll("button")].find((b) => names.includes((b.textContent ?? "").trim()) && !b.disabled);
  button?.click();
  return button !== undefined;
`;

// Pauses the shift on the work screen and waits for the shift list.
async function leaveShift(session: Session): Promise<void> {
  await until(() => session.executeAsync<boolean>(CLICK, ["Пауза", "Pause"]), "the work screen's Pause button", SET_UP_PATIENCE_MS);
  await until(
    async () => {
      const onList = await session.execute<boolean>(`return document.querySelector('[data-testid=work-screen]') === null && document.querySelector('[data-shift-id]') !== null;`);
      if (!onList) await session.executeAsync<boolean>(CLICK, ["Всё равно выйти", "Leave anyway"]);
      return onList;
    },
    "the shift list after leaving the shift",
    SET_UP_PATIENCE_MS,
  );
}

interface Sample {
  codes: number;
  minutes: number;
  line: string;
  total: MemoryTotals;
}

// The station's memory as the growth figures use it: its pages counted
// once where pagemap can be read, PSS otherwise.
function measured(total: MemoryTotals): { kb: number; what: string } {
  return total.onceKb !== null ? { kb: total.onceKb, what: "counted once" } : { kb: total.pssKb, what: "PSS" };
}

/** Growth in MB per 1000 codes from `from` to `to`. */
function growthPerThousand(from: Sample, to: Sample): string {
  const kb = measured(to.total).kb - measured(from.total).kb;
  return ((kb / 1024) * (1000 / (to.codes - from.codes))).toFixed(1);
}

function sample(configHome: string, codes: number, startedAt: number, label: string): Sample {
  const processes = stationProcesses(configHome);
  const total = memoryTotals(processes);
  const line = describeMemory(processes, total);
  const minutes = (Date.now() - startedAt) / 60_000;
  const load = loadavg()[0]!.toFixed(1);
  console.log(`${label.padEnd(22)} ${line}  [${minutes.toFixed(1)} min, load ${load}]`);
  if (DETAIL) {
    for (const p of processes) {
      console.log(`  ${p.role} ${p.pid}: PSS anonymous ${mb(p.pssAnonKb)}, files ${mb(p.pssFileKb)}, shared memory ${mb(p.pssShmemKb)} MB`);
      for (const m of largestMappings(p.pid, 8)) console.log(`    ${mb(m.pssKb).padStart(5)} / ${mb(m.rssKb).padStart(5)} MB  ${m.what}`);
    }
  }
  return { codes, minutes, line, total };
}

async function main(): Promise<void> {
  const pty = await startSocatScanner({ prefix: "dorvane-shift-memory-", stderr: "inherit" });
  const scanner = pty.scan;
  const station = await openStationWindow();
  const session = station.session;
  const startedAt = Date.now();
  let bo: Backoffice | undefined;
  try {
    bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });

    await storeHardware(session, { port: pty.port, baud: 115200 });
    const samples: Sample[] = [sample(station.configHome, 0, startedAt, "pairing screen")];
    await pair(session, secrets.pairingCode);
    await signInOperator(session, secrets.operator);
    await session.waitFor(`[data-shift-id="${SHIFT}"]`);

    if (EXISTING > 0) {
      await session.executeAsync(
        `const [count, gtin] = args;
         await window.__dorvane.invoke('plugin:sql|execute', { db: '${DB}',
           query: "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
             "INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) " +
             "SELECT printf('%064x', i), 'earlier-shift', ?, 'OLD' || i, '2026-01-01T00:00:00.000Z', NULL FROM n",
           values: [count, gtin] });`,
        EXISTING,
        GTIN,
      );
    }

    await enterShiftByForm(session, scanner, SHIFT);
    await until(() => boxHolds(session, 0, shift.boxCapacity!), "the open, empty box", SET_UP_PATIENCE_MS);
    samples.push(sample(station.configHome, 0, startedAt, "work screen, no scans"));

    const verdicts = new Map<string, number>();
    let secondShiftFrom: number | null = null;
    for (let done = 0; done < SCANS; ) {
      const k = Math.floor(done / perShift);
      if (done > 0 && done % perShift === 0) {
        await leaveShift(session);
        // The form is looked up among the shifts the server listed (the list
        // shows them a page at a time): scanned while the list is still the
        // station's mirror, which offers only shifts already entered, it
        // finds none.
        await session.waitFor("[data-listed-by=server] [data-shift-id]", SET_UP_PATIENCE_MS);
        scanner(shiftForm(shiftIds[k]!));
        await session.waitFor(`[data-testid=work-screen][data-shift-id="${shiftIds[k]!}"]`, SET_UP_PATIENCE_MS);
        await until(() => boxHolds(session, 0, shift.boxCapacity!), `the open, empty box of shift ${k + 1}`, SET_UP_PATIENCE_MS).catch(async (e: unknown) => {
          if (process.env.BENCH_SCREENS) await keepPicture(session, process.env.BENCH_SCREENS, `shift-${k + 1}`);
          throw e;
        });
        console.log(`shift ${k + 1} entered after ${done} codes`);
        if (k === 1) secondShiftFrom = done;
      }
      const burst = Math.min(BURST, SCANS - done, SAMPLE_EVERY - (done % SAMPLE_EVERY), perShift - (done % perShift));
      for (let i = 0; i < burst; i++) scanner(markingCode(serialOf(done + i)));
      const verdict = await session.executeAsync<string>(WAIT_FOR_SCAN, serialOf(done + burst - 1));
      verdicts.set(verdict, (verdicts.get(verdict) ?? 0) + 1);
      done += burst;
      if (done % SAMPLE_EVERY === 0 || done === SCANS) {
        const stored = await session.executeAsync<number>(COUNT_STORED, shiftIds);
        if (stored !== done) throw new Error(`after ${done} codes the station holds ${stored} of the shift`);
        const previous = samples[samples.length - 1]!;
        const next = sample(station.configHome, done, startedAt, `after ${done} codes`);
        if (previous.codes > 0) console.log(`  growth since ${previous.codes} codes: ${growthPerThousand(previous, next)} MB per 1000 codes`);
        samples.push(next);
      }
    }
    const counters = await session.execute<string>(
      "return ['journal-errors', 'journal-duplicates'].map((id) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? '').join('; ');",
    );
    console.log(`last verdict of each burst: ${[...verdicts].map(([v, n]) => `${v} ${n}`).join(", ")}; ${counters}`);
    if (verdicts.size !== 1 || !verdicts.has("ok")) throw new Error("not every scan was accepted");

    console.log(`| codes scanned | minutes | station processes, RSS / PSS | growth since the sample before, MB per 1000 codes |`);
    console.log(`|---|---|---|---|`);
    samples.forEach((s, i) => {
      const before = samples[i - 1];
      const growth = before && before.codes > 0 && s.codes > before.codes ? growthPerThousand(before, s) : "";
      console.log(`| ${s.codes} | ${s.minutes.toFixed(1)} | ${s.line} | ${growth} |`);
    });
    const first = samples.find((s) => s.codes >= SAMPLE_EVERY);
    const last = samples[samples.length - 1]!;
    if (first && last !== first) {
      // PSS moves with whatever else maps the engine's libraries; the pages
      // counted once do not.
      const { what } = measured(last.total);
      const minutes = last.minutes - first.minutes;
      console.log(
        `growth from ${first.codes} to ${last.codes} codes, ${what}: ${mb(measured(last.total).kb - measured(first.total).kb)} MB, ` +
          `${growthPerThousand(first, last)} MB per 1000 codes; ${((last.codes - first.codes) / (minutes * 60)).toFixed(1)} codes per second`,
      );
    }
    const later = secondShiftFrom === null ? undefined : samples.find((s) => s.codes > secondShiftFrom!);
    if (later && last !== later) {
      console.log(`growth from ${later.codes} codes (the second shift's first sample) to ${last.codes} codes: ${growthPerThousand(later, last)} MB per 1000 codes`);
    }
    if (EXISTING > 0) console.log(`codes stored before the run: ${EXISTING}; so the samples stand at ${EXISTING} + the codes scanned`);
  } finally {
    pty.stop();
    await station.close();
    await bo?.close();
  }
}

rerunInPrivateNetwork(__filename);
measuredAgainOnceIfLost(main).catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
