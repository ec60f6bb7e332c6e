// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cardDate, cardLocale, monogram, productAlt } from "./cardText";
import { ACCENT_SIZE, accentFromPixels, gtinHue, productHue } from "./productColour";

describe("GTIN hue", () => {
  it.each([
    ["04601234567893", 235],
    ["04601234567909", 47],
    ["12345678901231", 319],
    ["0", 183],
    ["", 61],
    ["Молоко", 62],
    ["a😀", 337],
  ])("%j has hue %i", (gtin, hue) => {
    expect(gtinHue(gtin)).toBe(hue);
  });
});

describe("monogram", () => {
  it.each([
    ["Молоко", "М"],
    ["kefir", "K"],
    ["  ", "?"],
    ["", "?"],
    [null, "?"],
    ["1-й", "1"],
    ["«Простоквашино»", "П"],
    ['"Yogurt"', "Y"],
    ["—", "?"],
    ["e\u0301clair", "É"],
    ["ß", "SS"],
  ])("%j gives %j", (name, expected) => {
    expect(monogram(name)).toBe(expected);
  });
});

describe("card dates", () => {
  it.each([
    ["2026-03-05", "ru-RU", "05.03.2026"],
    ["2026-03-05", "en-US", "03/05/2026"],
    ["05.03.2026", "ru-RU", "05.03.2026"],
    ["2026-3-5", "en-US", "2026-3-5"],
    ["2026-03-05T10:00:00Z", "ru-RU", "2026-03-05T10:00:00Z"],
    ["today", "en-US", "today"],
  ] as const)("%j in %s is %j", (text, locale, shown) => {
    expect(cardDate(text, locale)).toBe(shown);
  });

  it.each([
    ["ru", "ru-RU"],
    ["ru-RU", "ru-RU"],
    ["RU", "ru-RU"],
    ["en", "en-US"],
    ["de", "en-US"],
    ["", "en-US"],
  ])("language %j uses %s", (language, locale) => {
    expect(cardLocale(language)).toBe(locale);
  });

  it.each([
    ["Kefir", "Kefir"],
    ["", "Product"],
    ["  ", "Product"],
    [null, "Product"],
  ])("alt text of %j is %j", (name, alt) => {
    expect(productAlt(name, "Product")).toBe(alt);
  });
});

type Pixel = readonly [number, number, number, number];

/** 16 × 16 pixels: `inner` inside, `border` on the 60 edge pixels. */
function square(inner: Pixel, border: Pixel = inner): number[] {
  const out: number[] = [];
  for (let y = 0; y < ACCENT_SIZE; y++) {
    for (let x = 0; x < ACCENT_SIZE; x++) {
      const edge = x === 0 || y === 0 || x === ACCENT_SIZE - 1 || y === ACCENT_SIZE - 1;
      out.push(...(edge ? border : inner));
    }
  }
  return out;
}

/** The first `n` pixels `a`, the rest `b`. */
function split(n: number, a: Pixel, b: Pixel): number[] {
  const out: number[] = [];
  for (let i = 0; i < ACCENT_SIZE * ACCENT_SIZE; i++) out.push(...(i < n ? a : b));
  return out;
}

const WHITE: Pixel = [255, 255, 255, 255];
const RED: Pixel = [230, 20, 20, 255];
const GREEN: Pixel = [20, 230, 20, 255];

describe("image accent", () => {
  it.each([
    ["mostly white with three pale pixels", split(3, [240, 200, 200, 255], WHITE), { hue: null, opaque: true }],
    ["near white", square([240, 220, 215, 255]), { hue: null, opaque: true }],
    ["grey", square([120, 130, 110, 255]), { hue: null, opaque: true }],
    ["near black", square([29, 0, 0, 255]), { hue: null, opaque: true }],
    ["saturated red", square(RED), { hue: 0, opaque: true }],
    ["red shading to magenta", square([230, 20, 40, 255]), { hue: 354, opaque: true }],
    ["blue", square([30, 110, 220, 255]), { hue: 215, opaque: true }],
    ["red behind a transparent border", square(RED, [0, 0, 0, 0]), { hue: 0, opaque: false }],
    ["a half-transparent border", square(RED, [230, 20, 20, 250]), { hue: 0, opaque: false }],
    ["faint red (alpha below 128)", square([230, 20, 20, 127]), { hue: null, opaque: false }],
    ["equal red and green bins", split(128, GREEN, RED), { hue: 0, opaque: true }],
    ["a bin just under the weight floor", split(2, [163, 100, 100, 255], WHITE), { hue: null, opaque: true }],
    ["a bin just over the weight floor", split(2, [164, 100, 100, 255], WHITE), { hue: 0, opaque: true }],
  ])("%s", (_name, pixels, accent) => {
    expect(accentFromPixels(pixels)).toEqual(accent);
  });

  it("weighs hue by saturation inside the winning bin", () => {
    // 100 pixels at hue 0 (weight ~0.88) and 100 at hue 20 (weight ~0.39): the mean leans to 0.
    const accent = accentFromPixels(split(100, RED, [120, 60, 20, 255]).map((v, i) => (i >= 200 * 4 && i % 4 === 3 ? 0 : v)));
    expect(accent.hue).toBeGreaterThan(0);
    expect(accent.hue).toBeLessThan(10);
  });

  it("takes the GTIN hue when the photo has none, and nothing without a GTIN", () => {
    expect(productHue({ hue: 120, opaque: true }, "04601234567893")).toBe(120);
    expect(productHue({ hue: null, opaque: true }, "04601234567893")).toBe(235);
    expect(productHue(null, "04601234567893")).toBe(235);
    expect(productHue(null, null)).toBeNull();
    expect(productHue({ hue: 0, opaque: false }, null)).toBe(0);
  });

  it("reads short or oversized pixel arrays without failing", () => {
    expect(accentFromPixels([])).toEqual({ hue: null, opaque: false });
    expect(accentFromPixels(new Uint8ClampedArray(16 * 16 * 4 * 4).fill(255))).toEqual({ hue: null, opaque: true });
  });
});
