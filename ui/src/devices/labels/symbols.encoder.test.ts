// What the raster Data Matrix makes of answers of the barcode encoder that a
// real symbol never gives: the encoder is replaced by a scripted stand-in.
import { beforeAll, afterEach, describe, expect, it, vi } from "vitest";

import { GS } from "../codes";
import { loadBarcodeEncoder, rasterizeDuplicateCode } from "./symbols";

const encoder = vi.hoisted(() => ({ raw: vi.fn() }));
vi.mock("bwip-js/browser", () => ({ default: { raw: encoder.raw, toSVG: vi.fn() } }));

const CODE = `0104601234000017215Qx7Lm${GS}93abcd`;
const symbol = (pixx: number, pixy: number, length = pixx * pixy) => ({ pixx, pixy, pixs: new Array(length).fill(1) });

beforeAll(() => loadBarcodeEncoder());
afterEach(() => encoder.raw.mockReset());

describe("raster Data Matrix with an unexpected encoder answer", () => {
  it.each([
    ["no symbol", []],
    ["two symbols", [symbol(10, 10), symbol(10, 10)]],
    ["145 columns", [symbol(145, 10)]],
    ["no rows", [symbol(10, 0)]],
    ["fewer modules than its size", [symbol(10, 10, 99)]],
  ])("%s is a geometry failure", (_, answer) => {
    encoder.raw.mockReturnValue(answer);
    expect(() => rasterizeDuplicateCode(CODE, 100)).toThrow(
      expect.objectContaining({ code: "DUPLICATE_LABEL_ENCODING_FAILED", message: "Unexpected product label symbol geometry" }),
    );
  });

  it("an encoder that refuses the data is an encoding failure", () => {
    encoder.raw.mockImplementation(() => {
      throw new Error("bwipp.datamatrixTooLong");
    });
    expect(() => rasterizeDuplicateCode(CODE, 100)).toThrow(
      expect.objectContaining({ code: "DUPLICATE_LABEL_ENCODING_FAILED", message: "Unable to encode the product label" }),
    );
  });

  it("a 10 × 10 symbol in 100 dots is drawn with 8-dot modules", () => {
    encoder.raw.mockReturnValue([symbol(10, 10)]);
    const image = rasterizeDuplicateCode(CODE, 100);
    // 100 / (10 + 2) = 8 dots a module; (100 - 80) / 2 = 10 dots of margin.
    const row = (y: number) => image.hex.slice(y * 26, y * 26 + 26);
    expect(row(9)).toBe("0".repeat(26));
    expect(row(10)).toBe("003FFFFFFFFFFFFFFFFFFFC000");
  });
});
