// The cards as drawn: every line of the shift card and the product band,
// the status chip's phases, and the photo square's reads and fallbacks
// over a stand-in database (the real one is in the development-host test).
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Blob as NodeBlob } from "node:buffer";
import type { ReactElement } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createTexts, TextsProvider } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import type { ProductImageMeta } from "../../store/images";
import { gtinHue, IMAGE_RETRY_MS, ProductBand, ShiftCard, shiftPhase, terminalShiftTotal, type ShiftCardProps, type ShiftTotal } from ".";

beforeAll(installLayoutShims);
afterEach(cleanup);

const GTIN = "04601234567893";

async function inLanguage(language: "en" | "ru", ui: ReactElement) {
  const instance = createTexts();
  await instance.changeLanguage(language);
  return render(<TextsProvider instance={instance}>{ui}</TextsProvider>);
}

/** A database without a pointer or a stored copy; counts the pointer reads. */
function emptyDb() {
  const reads: string[] = [];
  return {
    reads,
    db: {
      async all<Row>(sql: string): Promise<Row[]> {
        if (sql.includes("FROM product_mirror")) reads.push(sql);
        return [];
      },
      async run() {},
    },
  };
}

const card = (change: Partial<ShiftCardProps> = {}): ShiftCardProps => ({
  number: "DEC26-001",
  productName: "Kefir 1% 900 g",
  productPrintName: "Kefir 1%",
  gtin: GTIN,
  plannedDate: "2026-03-05",
  productionDate: "2026-03-04",
  locale: "en-US",
  plannedQty: 1200,
  mode: "aggregation",
  modeLabel: "Aggregation",
  palletsEnabled: true,
  status: "active",
  statusLabel: "Shift active",
  counterpartyName: "Torgovy Dom Sever",
  actionLabel: "Rejoin",
  active: true,
  disabled: false,
  onAction: () => {},
  db: null,
  productId: null,
  ...change,
});

describe("the shift card", () => {
  it("shows every line in English", async () => {
    const onAction = vi.fn();
    const { container } = await inLanguage("en", <ShiftCard {...card({ onAction })} />);
    const text = container.textContent;
    for (const line of ["DEC26-001", "Shift active", "Kefir 1%", "Kefir 1% 900 g", "Shift: 03/05/2026", "Produced: 03/04/2026", "Aggregation", "Pallets", "plan 1,200", "for: Torgovy Dom Sever"]) {
      expect(text).toContain(line);
    }
    const button = screen.getByRole("button", { name: "Rejoin" });
    expect(button.className).toContain("primary");
    fireEvent.click(button);
    expect(onAction).toHaveBeenCalledTimes(1);
  });

  it("shows Russian dates and numbers, and no pallets badge for a validation shift", async () => {
    const { container } = await inLanguage(
      "ru",
      <ShiftCard {...card({ locale: "ru-RU", mode: "validation", modeLabel: "Валидация", plannedQty: null, productPrintName: null, active: false, actionLabel: "Открыть" })} />,
    );
    const text = container.textContent ?? "";
    expect(text).toContain("Смена: 05.03.2026");
    expect(text).toContain("без плана");
    expect(text).not.toContain("Паллеты");
    expect(container.querySelectorAll(".shift-card__full-name")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Открыть" }).className).not.toContain("primary");
  });

  it("formats a large plan in the Russian way and leaves unknown dates as they are", async () => {
    const { container } = await inLanguage("ru", <ShiftCard {...card({ locale: "ru-RU", plannedQty: 12000, plannedDate: "soon", productionDate: null })} />);
    const text = container.textContent ?? "";
    expect(text).toContain(`план ${new Intl.NumberFormat("ru-RU").format(12000)}`);
    expect(text).toContain("Смена: soon");
    expect(text).not.toContain("Производство:");
  });

  it.each([
    ["planned", "planned"],
    ["active", "active"],
    ["closing", "running"],
    ["closed", "done"],
    ["anything else", "planned"],
  ])("a %s shift has the %s chip", async (status, phase) => {
    expect(shiftPhase(status)).toBe(phase);
    const { container } = await inLanguage("en", <ShiftCard {...card({ status, statusLabel: "Status" })} />);
    expect(container.querySelector(`.dv-chip--${phase}`)).not.toBeNull();
  });

  it("disables the action", async () => {
    await inLanguage("en", <ShiftCard {...card({ disabled: true })} />);
    expect(screen.getByRole("button", { name: "Rejoin" })).toBeDisabled();
  });
});

describe("the photo square", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

  it("shows the monogram in the GTIN hue after three reads, 350 ms apart", async () => {
    const { db, reads } = emptyDb();
    const { container } = await inLanguage("en", <ShiftCard {...card({ db, productId: "p-1" })} />);
    await flush();
    expect(reads).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(IMAGE_RETRY_MS - 1)));
    expect(reads).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(reads).toHaveLength(2);
    await act(async () => void (await vi.advanceTimersByTimeAsync(IMAGE_RETRY_MS)));
    expect(reads).toHaveLength(3);
    await act(async () => void (await vi.advanceTimersByTimeAsync(IMAGE_RETRY_MS * 10)));
    expect(reads).toHaveLength(3);
    const photo = container.querySelector(".product-photo")!;
    expect(photo.getAttribute("data-photo")).toBe("monogram");
    expect(photo.getAttribute("data-hue")).toBe(String(gtinHue(GTIN)));
    expect(photo.getAttribute("data-hue-source")).toBe("gtin");
    expect(screen.getByRole("img", { name: "Kefir 1% 900 g" }).textContent).toBe("K");
  });

  it("names a product without a name \"Product\" and draws no hue without a GTIN", async () => {
    const { container } = await inLanguage("en", <ShiftCard {...card({ productName: null, productPrintName: null, gtin: null })} />);
    await flush();
    expect(screen.getByRole("img", { name: "Product" }).textContent).toBe("?");
    expect(container.querySelector(".product-photo")!.getAttribute("data-hue-source")).toBe("none");
  });

  it("names a product without a name in the screen's language", async () => {
    await inLanguage("ru", <ShiftCard {...card({ productName: null, productPrintName: null, gtin: null })} />);
    await flush();
    expect(screen.getByRole("img", { name: "Продукт" }).textContent).toBe("?");
  });

  it("shows a stored photo, and the monogram once it fails to display", async () => {
    const bytes = new Uint8Array([1, 2, 3, 4]);
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
    const meta: ProductImageMeta = { checksum: digest, contentType: "image/webp", byteSize: 4, width: 1, height: 1 };
    const db = {
      async all<Row>(sql: string): Promise<Row[]> {
        if (sql.includes("FROM product_mirror")) return [{ image_pointer_checksum: digest, image_checksum: digest }] as Row[];
        return [{ content_type: "image/webp", byte_size: 4, bytes_base64: btoa("\x01\x02\x03\x04") }] as Row[];
      },
      async run() {},
    };
    // jsdom's Blob cannot hand out its bytes; the browser view's can.
    vi.stubGlobal("Blob", NodeBlob);
    const created: Blob[] = [];
    vi.stubGlobal(
      "URL",
      class extends URL {
        static override createObjectURL(b: Blob) {
          created.push(b);
          return "blob:photo-1";
        }
        static override revokeObjectURL() {}
      },
    );
    await inLanguage("en", <ShiftCard {...card({ db, productId: "p-1", image: meta })} />);
    await vi.waitFor(() => expect(screen.getByRole("img", { name: "Kefir 1% 900 g" }).tagName).toBe("IMG"));
    expect(created).toHaveLength(1);
    expect(created[0]!.size).toBe(4);
    fireEvent.error(screen.getByRole("img", { name: "Kefir 1% 900 g" }));
    expect(screen.getByRole("img", { name: "Kefir 1% 900 g" }).tagName).toBe("SPAN");
    cleanup();
  });
});

describe("the product band", () => {
  const total = (change: Partial<ShiftTotal> = {}): ShiftTotal => ({
    scope: "all",
    total: 1234,
    planned: 2700,
    planRatio: 1234 / 2700,
    terminal: 400,
    othersAsOf: null,
    ...change,
  });

  it.each([
    ["all terminals with this terminal's share", total(), ["In shift · all terminals", "1,234", "/ 2,700", "46% of plan · this terminal 400"], "45.7%"],
    ["old figures of the other terminals", total({ othersAsOf: "2026-12-16T09:05:00" }), ["46% of plan · other terminals as of 9:05 AM"], "45.7%"],
    ["this terminal alone, without a plan", total({ scope: "terminal", planned: null, planRatio: null, terminal: null }), ["In shift · this terminal", "1,234"], null],
    ["the plan exceeded", total({ total: 3000, planRatio: 1 }), ["100% of plan"], "100%"],
  ])("%s", async (_name, shiftTotal, lines, width) => {
    const { container } = await inLanguage(
      "en",
      <ProductBand productName="Kefir 1% 900 g" counterpartyName="Torgovy Dom Sever" gtin={GTIN} db={null} productId="p-1" total={shiftTotal} locale="en-US" />,
    );
    const text = container.textContent ?? "";
    for (const line of [...lines, "Kefir 1% 900 g", `GTIN ${GTIN}`, "for: Torgovy Dom Sever"]) expect(text).toContain(line);
    if (shiftTotal.planned === null) expect(text).not.toContain("/ ");
    const fill = container.querySelector<HTMLElement>(".product-band__fill");
    expect(fill?.style.width ?? null).toBe(width);
  });

  it.each([
    [12, 1200, { scope: "terminal", total: 12, planned: 1200, planRatio: 0.01, terminal: null, othersAsOf: null }],
    [1500, 1200, { scope: "terminal", total: 1500, planned: 1200, planRatio: 1, terminal: null, othersAsOf: null }],
    [5, 0, { scope: "terminal", total: 5, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
    [5, null, { scope: "terminal", total: 5, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
  ])("%i accepted here against a plan of %s", (accepted, planned, expected) => {
    expect(terminalShiftTotal(accepted, planned)).toEqual(expected);
  });

  it("reads in Russian", async () => {
    const { container } = await inLanguage(
      "ru",
      <ProductBand productName="Кефир" counterpartyName={null} gtin={GTIN} db={null} productId="p-1" total={total({ planRatio: 0.5 })} locale="ru-RU" />,
    );
    const text = container.textContent ?? "";
    expect(text).toContain("В смене · все терминалы");
    expect(text).not.toContain("для:");
    expect(screen.getByRole("img", { name: "Кефир" }).textContent).toBe("К");
  });
});
