// The queue and flash rules of the work screen against the clock: a shift
// without boxes, a scan processor whose answers the test decides, and fake
// timers. The writes themselves are tested on the real database
// (ProductionWorkScreen.devhost.test.tsx).
import { act, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { FeedbackTone } from "../../devices/sound";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import type { ShiftContext } from "../../store/ingest";
import type { StationDb } from "../../store/station-db";
import type { ScanAnswer, ScanProcessor } from "../journal";
import { GTIN_A, GTIN_B } from "../../../test/fixtures/floor/journal/journalFixtures";
import { texts } from "../../foundation/texts";
import { cardLocale } from "../cards";
import { SHIFT_PROGRESS_STALE_MS } from "../../link/sync/shiftProgress";
import { ProductionWorkScreen, WORK_TOTALS_CLOCK_MS, type ProductionWorkScreenProps } from "./ProductionWorkScreen";
import { createWorkSession } from "./workSession";
import type { WorkSession, WorkSessionDeps } from "./workSessionApi";

beforeAll(installLayoutShims);
beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Reads of an empty journal; nothing here writes.
const emptyDb = { all: async () => [], run: async () => undefined, atomic: async () => [] } as unknown as StationDb;

const context: ShiftContext = {
  productId: "p-1",
  gtin14: "04601234567893",
  productName: "Kefir",
  productPrintName: null,
  counterpartyName: null,
  plannedQty: 3,
  number: "SH-1",
  productionDate: null,
  egaisCode: null,
  shelfLifeDays: null,
};

const answer = (verdict: ScanAnswer["verdict"], extra: Partial<ScanAnswer> = {}): ScanAnswer => ({
  verdict,
  firstScannedAt: null,
  refusalReason: null,
  productLabel: false,
  planReached: false,
  entry: null,
  ...extra,
});

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

interface Setup {
  session: WorkSession;
  tones: FeedbackTone[];
  processed: string[];
  scan(raw: string): Promise<void>;
  left(): number;
}

async function setup(
  reply: (raw: string) => Promise<ScanAnswer>,
  overrides: Partial<WorkSessionDeps> = {},
  screenProps: Partial<ProductionWorkScreenProps> = {},
): Promise<Setup> {
  const tones: FeedbackTone[] = [];
  const processed: string[] = [];
  let listener: ((raw: string) => void) | null = null;
  let leaves = 0;
  const processor: ScanProcessor = {
    processScan: (raw) => {
      processed.push(raw);
      return reply(raw);
    },
  };
  const session = createWorkSession({
    db: emptyDb,
    shiftId: "s-1",
    terminalId: null,
    currentOperatorId: () => "op-1",
    context,
    record: null,
    issuerPrefix: null,
    boxCapacity: null,
    palletBoxCapacity: null,
    verificationRequired: false,
    printing: { db: emptyDb, settings: async () => ({}) as never, print: null },
    productLabels: null,
    playTone: (tone) => tones.push(tone),
    pendingDeliveries: () => 0,
    onLeave: () => void leaves++,
    processor,
    log: () => undefined,
    ...overrides,
  });
  session.start();
  render(
    <ProductionWorkScreen
      session={session}
      db={emptyDb}
      shiftId="s-1"
      terminalId={null}
      title="SH-1"
      productName="Kefir"
      gtin14={context.gtin14}
      counterparty={null}
      plannedQty={3}
      boxCapacity={null}
      palletBoxCapacity={null}
      scanSource={{
        start(l) {
          listener = l;
          return () => (listener = null);
        },
      }}
      printers={[]}
      onSetUpPrinter={() => undefined}
      onBackToShifts={() => undefined}
      {...screenProps}
    />,
  );
  await settle();
  return {
    session,
    tones,
    processed,
    scan: async (raw) => {
      act(() => listener?.(raw));
      await settle();
    },
    left: () => leaves,
  };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const flash = () => screen.queryByTestId("work-flash");

describe("flashes and tones", () => {
  it.each([
    // the answer, its tone, its flash tone and time, its title
    ["duplicate", "duplicate", "duplicate", 900, t("signal.duplicate")],
    ["wrong_gtin", "error", "error", 1_200, t("signal.wrongGtin")],
    ["invalid", "error", "error", 1_200, t("signal.wrongCode")],
  ] as const)("a %s answer plays its tone and flashes for exactly its time", async (verdict, tone, flashTone, ms, title) => {
    const { tones, scan } = await setup(async () => answer(verdict));
    await scan("x");
    expect(tones).toEqual([tone]);
    expect(flash()).toHaveAttribute("data-tone", flashTone);
    expect(within(flash()!).getByText(title)).toBeInTheDocument();
    await advance(ms - 1);
    expect(flash()).not.toBeNull();
    await advance(1);
    expect(flash()).toBeNull();
  });

  it("an accepted code only sounds the ok tone, also with a product label", async () => {
    const { tones, scan } = await setup(async (raw) => answer("ok", { productLabel: raw === "label" }));
    await scan("plain");
    await scan("label");
    expect(tones).toEqual(["ok", "ok"]);
    expect(flash()).toBeNull();
  });

  it("a flash from an earlier scan does not clear a newer one when its timer ends", async () => {
    const { scan } = await setup(async (raw) => answer(raw === "bad" ? "invalid" : "duplicate"));
    await scan("bad");
    await advance(1_000);
    await scan("dup");
    expect(flash()).toHaveAttribute("data-tone", "duplicate");
    // The error flash would have ended here.
    await advance(200);
    expect(flash()).toHaveAttribute("data-tone", "duplicate");
    await advance(699);
    expect(flash()).not.toBeNull();
    await advance(1);
    expect(flash()).toBeNull();
  });

  it("a scan that fails flashes WRITE FAILED with the error tone, and the next scan is still taken", async () => {
    const { tones, scan, processed } = await setup(async (raw) => {
      if (raw === "boom") throw new Error("disk full");
      return answer("ok");
    });
    await scan("boom");
    expect(tones).toEqual(["error"]);
    expect(within(flash()!).getByText(t("signal.systemError"))).toBeInTheDocument();
    await advance(1_200);
    expect(flash()).toBeNull();
    await scan("next");
    expect(processed).toEqual(["boom", "next"]);
  });
});

describe("names from the server", () => {
  it("shows the shift number, the product and the counterparty each isolated from the text around it", async () => {
    const hostile = (name: string) => `${name}\u202Eevil`;
    const names = { title: hostile("SH-1"), productName: hostile("Kefir"), counterparty: hostile("Torgovy Dom") };
    await setup(() => new Promise(() => undefined), {}, names);
    for (const name of Object.values(names)) {
      const shown = screen.getAllByText(name);
      for (const element of shown) expect(element.closest("bdi")?.textContent, name).toBe(name);
    }
  });
});

describe("the scan queue on the screen", () => {
  it("processes one scan at a time, in order", async () => {
    const gates = new Map([["a", gate()]]);
    let running = 0;
    let most = 0;
    const { scan, processed, session } = await setup(async (raw) => {
      running++;
      most = Math.max(most, running);
      await gates.get(raw)?.promise;
      running--;
      return answer("ok");
    });
    await scan("a");
    await scan("b");
    await scan("c");
    expect(processed).toEqual(["a"]);
    expect(session.queue.pending()).toBe(2);
    gates.get("a")!.open();
    await settle();
    expect(processed).toEqual(["a", "b", "c"]);
    expect(most).toBe(1);
  });

  it("shows the plan-reached notice once; a scan while it is up is ignored, and waiting scans are dropped", async () => {
    const first = gate();
    const { scan, processed } = await setup(async (raw) => {
      if (raw === "p1") await first.promise;
      return answer("ok", { planReached: raw.startsWith("p") });
    });
    await scan("p1");
    await scan("waiting");
    first.open();
    await settle();
    const notice = screen.getByRole("dialog", { name: t("work.planReachedTitle") });
    expect(within(notice).getByText(t("work.planReachedDetail", { count: 3 }))).toBeInTheDocument();
    await scan("during");
    expect(processed).toEqual(["p1"]);

    act(() => within(notice).getByRole("button", { name: t("work.continue") }).click());
    await settle();
    expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull();
    await scan("p2");
    expect(processed).toEqual(["p1", "p2"]);
    expect(screen.queryByRole("dialog", { name: t("work.planReachedTitle") })).toBeNull();
  });

  it("drops scans while one of the screen's dialogs is open", async () => {
    const { scan, processed, session } = await setup(async () => answer("ok"));
    act(() => session.openDialog("exceptions"));
    await scan("dropped");
    act(() => session.closeDialog());
    await scan("taken");
    expect(processed).toEqual(["taken"]);
  });
});

describe("the journal panel", () => {
  it("lists the newest operations with their verdict, code and time, and highlights duplicates", async () => {
    const code = (gtin: string, serial: string) => `01${gtin}21${serial}`;
    const recent = [
      { raw: "hash-of-a-code", verdict: "undone", scanned_at: "2026-12-16T09:00:05.000Z" },
      { raw: code(GTIN_A, "SER-OK"), verdict: "ok", scanned_at: "2026-12-16T09:00:04.000Z" },
      { raw: code(GTIN_B, "SER-FOREIGN"), verdict: "wrong_gtin", scanned_at: "2026-12-16T09:00:03.000Z" },
      { raw: "garbage", verdict: "invalid", scanned_at: "not a time" },
      { raw: code(GTIN_A, "SER-OK"), verdict: "duplicate", scanned_at: "2026-12-16T09:00:01.000Z" },
      { raw: "x", verdict: "something_else", scanned_at: null },
    ];
    const db = {
      all: async (sql: string) => {
        if (sql.includes("DESC LIMIT ?")) return recent;
        if (sql.includes("AS errors")) return [{ errors: 2, duplicates: 1 }];
        return [];
      },
    } as unknown as StationDb;
    await setup(async () => answer("ok"), { db });
    const rows = screen.getAllByTestId("journal-row");
    expect(rows.map((row) => row.querySelector(".work-journal__verdict")!.textContent)).toEqual([
      t("work.undone"),
      t("signal.ok"),
      t("signal.wrongGtin"),
      t("signal.wrongCode"),
      t("signal.duplicate"),
      t("work.rejected"),
    ]);
    expect(rows[0]).toHaveTextContent("—");
    expect(rows[1]).toHaveTextContent("SER-OK");
    expect(rows[2]).toHaveTextContent(`SER-FOREIGN · ${t("work.gtin")} ${GTIN_B}`);
    expect(rows[3]).toHaveTextContent(t("work.timeUnknown"));
    expect(screen.getByTestId("journal-errors")).toHaveTextContent(`${t("work.errors")}: 2`);
    expect(screen.getByTestId("journal-duplicates")).toHaveAttribute("data-highlight", "true");
    // Without boxes the newest result is shown large; here the undo, with no code.
    expect(screen.getByTestId("work-latest")).toHaveTextContent(t("work.undone"));
  });
});

describe("the journal after an answer", () => {
  // The store's journal, and reads of it that wait until the test lets them go.
  function heldJournal() {
    const stored: Array<{ raw: string; verdict: string; scanned_at: string }> = [];
    let held: Array<() => void> | null = null;
    const db = {
      all: async (sql: string) => {
        if (!sql.includes("DESC LIMIT ?")) return [];
        const rows = [...stored].reverse();
        if (held) await new Promise<void>((resolve) => held!.push(resolve));
        return rows;
      },
    } as unknown as StationDb;
    return {
      db,
      stored,
      hold: () => void (held = []),
      releaseFirst: () => held?.shift()?.(),
      release: () => {
        const waiting = held ?? [];
        held = null;
        waiting.forEach((go) => go());
      },
    };
  }
  const code = (serial: string) => `01${GTIN_A}21${serial}`;
  const verdicts = () => screen.queryAllByTestId("journal-row").map((row) => `${row.getAttribute("data-verdict")} ${row.textContent?.includes("SER") ? "code" : ""}`.trim());

  it("shows the answered scan at once, while the journal is still being read", async () => {
    const journal = heldJournal();
    const s = await setup(
      async (raw) => {
        const entry = { raw, verdict: "ok" as const, scannedAt: "2026-12-16T09:00:00.000Z" };
        journal.stored.push({ raw, verdict: "ok", scanned_at: entry.scannedAt });
        return answer("ok", { entry });
      },
      { db: journal.db },
    );
    journal.hold();
    await s.scan(code("SER-A"));
    expect(verdicts()).toEqual(["ok code"]);
    journal.release();
    await settle();
    expect(verdicts()).toEqual(["ok code"]);
  });

  it("a read that began before the answer does not take its row away; the read after it shows the store", async () => {
    const journal = heldJournal();
    let answers = 0;
    const s = await setup(
      async (raw) => {
        answers += 1;
        const entry = { raw, verdict: answers === 1 ? ("ok" as const) : ("duplicate" as const), scannedAt: `2026-12-16T09:00:0${answers}.000Z` };
        journal.stored.push({ raw, verdict: entry.verdict, scanned_at: entry.scannedAt });
        return answer(entry.verdict, { entry });
      },
      { db: journal.db },
    );
    journal.hold();
    await s.scan(code("SER-A")); // its read is held, with the store as it was then
    await s.scan(code("SER-A"));
    expect(verdicts()).toEqual(["duplicate code", "ok code"]);
    journal.releaseFirst();
    await settle();
    expect(verdicts()).toEqual(["duplicate code", "ok code"]);
    journal.release();
    await settle();
    expect(verdicts()).toEqual(["duplicate code", "ok code"]);
  });
});

describe("pause", () => {
  it("with every scan delivered leaves without asking and closes the queue", async () => {
    const { session, left } = await setup(async () => answer("ok"));
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(left()).toBe(1);
    expect(session.queue.enqueue("late")).toBe(false);
  });

  it("asks with the number of undelivered scans, and the journal shows the empty state", async () => {
    const { left } = await setup(async () => answer("ok"), { pendingDeliveries: () => 5 });
    expect(screen.getByText(t("work.noRecentOperations"))).toBeInTheDocument();
    expect(screen.getByText(t("work.waiting"))).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    await settle();
    expect(screen.getByText(t("work.exitPending", { count: 5 }))).toBeInTheDocument();
    expect(left()).toBe(0);
  });

  it("asks by the count read when pausing, which may come from the database after a moment", async () => {
    const { left } = await setup(async () => answer("ok"), { pendingDeliveries: () => Promise.resolve(2) });
    act(() => screen.getByRole("button", { name: t("work.pause") }).click());
    await settle();
    expect(screen.getByText(t("work.exitPending", { count: 2 }))).toBeInTheDocument();
    expect(left()).toBe(0);
  });
});

describe("the totals band's clock", () => {
  it("looks at the clock every 30,000 ms: the other terminals' time shows once their figures are over 120,000 ms old", async () => {
    const fetchedAt = Date.parse("2026-03-01T08:00:00.000Z");
    let nowMs = fetchedAt;
    const shiftProgress = { shiftId: "s-1", acceptedUnits: 80, deviceAcceptedUnits: 30, asOf: "2026-03-01T08:00:00.000Z", fetchedAt: new Date(fetchedAt).toISOString() };
    await setup(async () => answer("ok"), {}, { shiftProgress, now: () => nowMs });
    const line = () => document.querySelector(".product-band__line")?.textContent ?? "";
    const time = new Intl.DateTimeFormat(cardLocale(texts.language), { timeStyle: "short" }).format(new Date(fetchedAt));
    expect(screen.getByText(t("work.shiftTotalAll"))).toBeInTheDocument();
    expect(line()).toContain(t("work.terminalShare", { value: "0" }));

    nowMs = fetchedAt + SHIFT_PROGRESS_STALE_MS + 1;
    await advance(WORK_TOTALS_CLOCK_MS - 1);
    expect(line()).toContain(t("work.terminalShare", { value: "0" }));
    await advance(1);
    expect(line()).toContain(t("work.othersAsOf", { time }));
    expect(line()).not.toContain(t("work.terminalShare", { value: "0" }));
  });
});
