import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { boxGrid, createFlashTimer, FLASH_MS, toneOf } from "./workModel";

describe("the box grid", () => {
  it("gives a box of capacity 250 84 cells of 3 items, the last covering 250 alone, with the grouped note", () => {
    const grid = boxGrid(0, 250)!;
    expect(grid.cells).toHaveLength(84);
    expect(grid.perCell).toBe(3);
    expect(grid.grouped).toBe(true);
    expect(grid.numbered).toBe(false);
    expect(grid.cells.at(-1)).toMatchObject({ first: 250, last: 250 });
  });

  it.each([
    // count, capacity, the states of the first cells
    [0, 5, ["next", "empty", "empty", "empty", "empty"]],
    [2, 5, ["filled", "filled", "next", "empty", "empty"]],
    [5, 5, ["filled", "filled", "filled", "filled", "filled"]],
    [4, 300, ["filled", "partial", "empty"]],
    [3, 300, ["filled", "next", "empty"]],
    [1, 300, ["partial", "empty"]],
  ])("%i items of %i", (count, capacity, states) => {
    const grid = boxGrid(count, capacity)!;
    expect(grid.cells.slice(0, states.length).map((c) => c.state)).toEqual(states);
  });

  it("marks the cell of the newest item, numbers cells only while they fit one row, and has no grid without a capacity", () => {
    expect(boxGrid(4, 300)!.cells.filter((c) => c.newest).map((c) => c.index)).toEqual([2]);
    expect(boxGrid(0, 8)!.cells.some((c) => c.newest)).toBe(false);
    expect(boxGrid(0, 10)!.numbered).toBe(true);
    expect(boxGrid(0, 11)!.numbered).toBe(false);
    expect(boxGrid(0, 100)!.cells).toHaveLength(100);
    expect(boxGrid(0, 101)!.cells).toHaveLength(51);
    for (const capacity of [null, 0, -3, 2.5, Number.NaN]) expect(boxGrid(1, capacity)).toBeNull();
  });
});

describe("tones and flashes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("plays ok, duplicate or error by verdict", () => {
    expect([toneOf("ok"), toneOf("duplicate"), toneOf("wrong_gtin"), toneOf("invalid")]).toEqual(["ok", "duplicate", "error", "error"]);
    expect(FLASH_MS).toEqual({ ok: 350, error: 1_200, duplicate: 900, verified: 650 });
  });

  it("clears a flash when its time is up, and an earlier flash's timer never clears a newer one", () => {
    const seen: (string | null)[] = [];
    const flash = createFlashTimer<string>((f) => seen.push(f));
    flash.show("error", FLASH_MS.error);
    vi.advanceTimersByTime(1_000);
    flash.show("duplicate", FLASH_MS.duplicate);
    vi.advanceTimersByTime(250);
    expect(flash.current()).toBe("duplicate");
    vi.advanceTimersByTime(649);
    expect(flash.current()).toBe("duplicate");
    vi.advanceTimersByTime(1);
    expect(flash.current()).toBeNull();
    expect(seen).toEqual(["error", "duplicate", null]);
  });

  it("stops its timer when disposed", () => {
    const seen: (string | null)[] = [];
    const flash = createFlashTimer<string>((f) => seen.push(f));
    flash.show("ok", FLASH_MS.verified);
    flash.dispose();
    vi.advanceTimersByTime(FLASH_MS.verified);
    expect(seen).toEqual(["ok"]);
  });
});
