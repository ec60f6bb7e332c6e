import { beforeAll, describe, expect, it } from "vitest";

import { DomainError, GS } from "../codes";
import {
  alignOffset,
  ellipsize,
  loadBarcodeEncoder,
  packRaster,
  parseLabelTemplate,
  rasterizeDuplicateCode,
  renderLabel,
  renderTspl,
  renderZpl,
  thresholdPixels,
  wrapText,
  type LabelFieldValues,
  type RasterizeText,
} from ".";

// The raster Data Matrix is drawn synchronously, by an encoder loaded on first use.
beforeAll(() => loadBarcodeEncoder());

// A stand-in for the canvas: a solid block as wide as the text is long, so
// goldens stay readable and placement is easy to check.
const fakeRasterizer: RasterizeText = (text, request) => {
  const width = Array.from(text).length * 2 + 1;
  const height = 2;
  return packRaster(new Array(width * height).fill(1), width, height);
};

const KM = `0104601234000017215Qx7Lm${GS}91EE07${GS}92abc_~^"def`;
const values: LabelFieldValues = {
  "product.name": "Сок яблочный",
  "product.printName": "Apple \"juice\" 1_l",
  "km.code": KM,
  sscc: "046012345600000429",
  qty: "24",
  "product.gtin": "4601234000017",
};

const everyKind = {
  widthMm: 58,
  heightMm: 40,
  dpi: 203,
  language: "zpl",
  elements: [
    { kind: "text", id: "t1", xMm: 4, yMm: 4, text: "A_B", fontSizePt: 10 },
    { kind: "text", id: "t2", xMm: 2, yMm: 10, text: "one two three four", fontSizePt: 8, maxWidthMm: 15, maxLines: 2, align: "center" },
    { kind: "field", id: "f1", xMm: 2, yMm: 16, field: "product.name", fontSizePt: 9, bold: true, maxWidthMm: 40, align: "right" },
    { kind: "field", id: "f2", xMm: 2, yMm: 20, field: "product.printName", fontSizePt: 9 },
    { kind: "field", id: "f3", xMm: 2, yMm: 24, field: "km.code", textFormat: "km_without_crypto", fontSizePt: 6 },
    { kind: "field", id: "f4", xMm: 40, yMm: 24, field: "qty", fontSizePt: 12 },
    { kind: "barcode", id: "b1", xMm: 2, yMm: 28, format: "code128", data: "sscc", sizeMm: 8, moduleWidthMm: 0.25 },
    { kind: "barcode", id: "b2", xMm: 30, yMm: 2, format: "datamatrix", data: "km.code", sizeMm: 12 },
    { kind: "barcode", id: "b3", xMm: 45, yMm: 2, format: "qr", data: { literal: "https://x.example/a>b" }, sizeMm: 10 },
    { kind: "barcode", id: "b4", xMm: 30, yMm: 30, format: "ean13", data: "product.gtin", sizeMm: 6 },
    { kind: "barcode", id: "b5", xMm: 2, yMm: 36, format: "code128", data: { literal: "AB>C" }, sizeMm: 3 },
    { kind: "line", id: "l1", xMm: 50, yMm: 39, x2Mm: 1, y2Mm: 39, thicknessMm: 0.3 },
    { kind: "box", id: "x1", xMm: 0.5, yMm: 0.5, widthMm: 57, heightMm: 39, thicknessMm: 0.5 },
  ],
};

describe("golden label programs", () => {
  const template = parseLabelTemplate(everyKind);
  for (const language of ["zpl", "tspl"] as const) {
    for (const dpi of [203, 300] as const) {
      it(`${language} at ${dpi} dpi`, async () => {
        const bytes = await renderLabel(template, values, language, fakeRasterizer, { dpi });
        const program = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
        await expect(program).toMatchFileSnapshot(`__goldens__/every-kind-${dpi}.${language}`);
      });
    }
  }
});

describe("ZPL", () => {
  const one = (element: Record<string, unknown>) =>
    parseLabelTemplate({ widthMm: 58, heightMm: 40, dpi: 203, language: "zpl", elements: [{ id: "e", xMm: 4, yMm: 4, ...element }] });
  const line = async (element: Record<string, unknown>, v: LabelFieldValues = values) =>
    (await renderZpl(one(element), v, { rasterizeText: fakeRasterizer })).split("\n")[3];

  it("frames the program", async () => {
    const program = await renderZpl(parseLabelTemplate({ ...everyKind, elements: [] }), {});
    expect(program).toBe("^XA\n^PW464\n^LL320\n^XZ\n");
  });

  it("escapes ^ ~ _ in text under ^FH", async () => {
    expect(await line({ kind: "text", text: "A_B", fontSizePt: 10 })).toBe("^FO32,32^A0N,28,28^FH_^FDA_5FB^FS");
    expect(await line({ kind: "text", text: "^XZ~JA", fontSizePt: 10 })).toBe("^FO32,32^A0N,28,28^FH_^FD_5EXZ_7EJA^FS");
  });

  it("starts the SSCC in code set C with FNC1 and AI 00", async () => {
    expect(await line({ kind: "barcode", format: "code128", data: "sscc", sizeMm: 10 })).toBe(
      "^FO32,32^BCN,80,N,N,N^FD>;>800046012345600000429^FS",
    );
  });

  it("limits module widths and sizes the QR code by its modules", async () => {
    expect(await line({ kind: "barcode", format: "code128", data: { literal: "X" }, sizeMm: 10, moduleWidthMm: 2 })).toContain("^BY10^BCN");
    // 20 mm is 160 dots; a short QR code has 21 modules, so 7 dots a module.
    expect(await line({ kind: "barcode", format: "qr", data: { literal: "hello" }, sizeMm: 20 })).toBe("^FO32,32^BQN,2,7^FDQA,hello^FS");
  });

  it("gives the Data Matrix a module size, its symbol size and FNC1 that no field escape can break", async () => {
    const dm = await line({ kind: "barcode", format: "datamatrix", data: "km.code", sizeMm: 12 });
    // 12 mm is 96 dots over a 24-module symbol: 4 dots a module.
    // The value holds "_", so the escape is "`"; "^" and "~" travel as hex under "|".
    expect(dm).toBe('^FO32,32^BXN,4,200,24,24,,`^FH|^FD`10104601234000017215Qx7Lm`191EE07`192abc_|7E|5E"def^FS');
    const plain = await line({ kind: "barcode", format: "datamatrix", data: "km.code", sizeMm: 12 }, { "km.code": `0104601234000017215Qx7Lm${GS}93abcd` });
    expect(plain).toMatch(/\^BXN,\d+,200,\d+,\d+,,_\^FD_10104601234000017215Qx7Lm_193abcd\^FS$/);
  });

  it("draws text outside printable ASCII as an image, aligned in its block", async () => {
    const right = await line({ kind: "field", field: "product.name", fontSizePt: 10, maxWidthMm: 20, align: "right" });
    // The block is 160 dots, the image 25: it moves right by the free width.
    expect(right).toMatch(/^\^FO167,32\^GFA,8,8,4,[0-9A-F]{16}\^FS$/);
    await expect(renderZpl(one({ kind: "field", field: "product.name", fontSizePt: 10 }), values)).rejects.toMatchObject({
      code: "RASTER_REQUIRED",
      message:
        'label text "Сок яблочный" contains characters outside printable ASCII and needs image rendering, but no rasterizeText dependency was provided',
    });
  });

  it.each([
    ["a line feed", "AB\nCD"],
    ["a character beyond Latin-1", "AБ"],
    ["a C1 control", "A\u0085"],
  ])("refuses barcode data with %s", async (_, literal) => {
    await expect(line({ kind: "barcode", format: "code128", data: { literal }, sizeMm: 10 })).rejects.toMatchObject({
      code: "LABEL_DATA_UNPRINTABLE",
    });
  });
});

describe("TSPL", () => {
  const one = (element: Record<string, unknown>) =>
    parseLabelTemplate({ widthMm: 58, heightMm: 40, dpi: 203, language: "tspl", elements: [{ id: "e", xMm: 4, yMm: 4, ...element }] });
  const lines = async (element: Record<string, unknown>) => (await renderTspl(one(element), values, { rasterizeText: fakeRasterizer })).split("\n").slice(4, -2);

  it("frames the program", async () => {
    expect(await renderTspl(parseLabelTemplate({ ...everyKind, language: "tspl", elements: [] }), {})).toBe(
      "SIZE 58 mm, 40 mm\nGAP 2 mm, 0 mm\nDIRECTION 1\nCLS\nPRINT 1\n",
    );
  });

  it("quotes text and writes a double quote as \\[\"]", async () => {
    expect(await lines({ kind: "text", text: "A_B", fontSizePt: 10 })).toEqual(['TEXT 32,32,"0",0,10,10,"A_B"']);
    expect(await lines({ kind: "text", text: 'say "hi"', fontSizePt: 10 })).toEqual(['TEXT 32,32,"0",0,10,10,"say \\["]hi\\["]"']);
  });

  it("wraps long text into lines one step apart", async () => {
    expect(await lines({ kind: "text", text: "aaaa bbbb cccc", fontSizePt: 10, maxWidthMm: 8, maxLines: 2 })).toEqual([
      'TEXT 32,32,"0",0,10,10,"aaaa"',
      'TEXT 32,74,"0",0,10,10,"b..."',
    ]);
  });

  it("makes the SSCC a GS1-128 symbol: start code C, FNC1, AI 00", async () => {
    expect(await lines({ kind: "barcode", format: "code128", data: "sscc", sizeMm: 10 })).toEqual([
      'BARCODE 32,32,"128",80,0,0,2,2,"!105!10200046012345600000429"',
    ]);
    expect(await lines({ kind: "barcode", format: "code128", data: { literal: "X" }, sizeMm: 10, moduleWidthMm: 2 })).toEqual([
      'BARCODE 32,32,"128",80,0,0,16,16,"X"',
    ]);
  });

  it("writes a marking code as a GS1 Data Matrix: FNC1 first, GS as FNC1, ~ doubled", async () => {
    expect(await lines({ kind: "barcode", format: "datamatrix", data: "km.code", sizeMm: 12 })).toEqual([
      'DMATRIX 32,32,96,96,c126,"~10104601234000017215Qx7Lm~191EE07~192abc_~~^\\["]def"',
    ]);
    expect(await lines({ kind: "barcode", format: "datamatrix", data: { literal: "A~B" }, sizeMm: 12 })).toEqual([
      'DMATRIX 32,32,96,96,"A~B"',
    ]);
  });

  it("inverts bitmap bytes so that 0 is black", async () => {
    const [bitmap] = await lines({ kind: "field", field: "product.name", fontSizePt: 10 });
    expect(bitmap!.startsWith("BITMAP 32,32,4,2,0,")).toBe(true);
    expect(Array.from(bitmap!.slice("BITMAP 32,32,4,2,0,".length), (c) => c.charCodeAt(0))).toEqual([0, 0, 0, 0x7f, 0, 0, 0, 0x7f]);
  });
});

describe("barcodes of a field without a value", () => {
  // 10 mm is 80 dots: 8 dots a module over the smallest Data Matrix, 3 over
  // the smallest QR code.
  it.each([
    ["zpl", "datamatrix", "^FO8,8^BXN,8,200,,,,_^FD^FS"],
    ["zpl", "qr", "^FO8,8^BQN,2,3^FDQA,^FS"],
    ["zpl", "code128", "^FO8,8^BCN,80,N,N,N^FD^FS"],
    ["tspl", "datamatrix", 'DMATRIX 8,8,80,80,""'],
    ["tspl", "qr", 'QRCODE 8,8,M,3,A,0,""'],
  ] as const)("%s %s still renders the label", async (language, format, expected) => {
    const template = parseLabelTemplate({
      widthMm: 58,
      heightMm: 40,
      dpi: 203,
      language,
      elements: [{ kind: "barcode", id: "b", xMm: 1, yMm: 1, format, data: "product.egais", sizeMm: 10 }],
    });
    const bytes = await renderLabel(template, { "product.egais": "" }, language);
    const program = Array.from(bytes, (b) => String.fromCharCode(b)).join("").split("\n");
    expect(program[language === "zpl" ? 3 : 4]).toBe(expected);
  });
});

describe("renderLabel", () => {
  it("takes the printer's language and resolution over the template's", async () => {
    const t = parseLabelTemplate({ ...everyKind, elements: [] });
    const text = (b: Uint8Array) => Array.from(b, (c) => String.fromCharCode(c)).join("");
    expect(text(await renderLabel(t, {}, "tspl"))).toMatch(/^SIZE 58 mm/);
    expect(text(await renderLabel(t, {}, "zpl", undefined, { dpi: 300 }))).toContain("^PW685");
  });

  it("writes every character as one byte", async () => {
    const t = parseLabelTemplate({ ...everyKind, elements: [{ kind: "barcode", id: "b", xMm: 0, yMm: 0, format: "ean13", data: { literal: "ÿ" }, sizeMm: 5 }] });
    const bytes = await renderLabel(t, {}, "zpl");
    expect(bytes.every((b) => b < 256)).toBe(true);
    expect(Array.from(bytes)).toContain(0xff);
  });
});

describe("raster helpers", () => {
  it("thresholds by luma and packs rows from the most significant bit", () => {
    expect(Array.from(thresholdPixels([255, 255, 255, 0, 0, 0, 0, 255, 128, 128, 128, 255], 3, 1))).toEqual([0, 1, 0]);
    const image = packRaster(new Array(13).fill(1), 13, 1);
    expect(image).toEqual({ hex: "FFF8", totalBytes: 2, bytesPerRow: 2, width: 13, height: 1 });
  });

  it("wraps greedily, breaks long words and ellipsizes the last line", () => {
    const chars = (t: string) => Array.from(t).length;
    expect(wrapText("aaaa bbbb cccc", chars, 4, 2)).toEqual(["aaaa", "bbb…"]);
    expect(wrapText("abcdefghij", chars, 4, 5)).toEqual(["abcd", "efgh", "ij"]);
    expect(wrapText("   ", chars, 4, 1)).toEqual(["   "]);
    expect(wrapText("a b", chars, 0, 1)).toEqual(["a b"]);
    expect(ellipsize("abc", chars, 0)).toBe("");
  });

  it("aligns within the block only", () => {
    expect(alignOffset("right", undefined, 10)).toBe(0);
    expect(alignOffset("center", 100, 31)).toBe(35);
    expect(alignOffset("right", 10, 30)).toBe(0);
  });
});

describe("rasterizeDuplicateCode", () => {
  it("centres the symbol with a quiet zone", () => {
    const image = rasterizeDuplicateCode(`0104601234000017215Qx7Lm${GS}91EE07${GS}92abcdef`, 100);
    expect(image.width).toBe(100);
    expect(image.totalBytes).toBe(13 * 100);
  });

  it("refuses incomplete codes and impossible extents", () => {
    expect(() => rasterizeDuplicateCode("0104601234000017215Qx7Lm", 100)).toThrow(DomainError);
    for (const extent of [0, 3544, 10.5]) {
      expect(() => rasterizeDuplicateCode(`0104601234000017215Qx7Lm${GS}93abcd`, extent)).toThrow("Cannot fit the product code");
    }
    expect(() => rasterizeDuplicateCode(`0104601234000017215Qx7Lm${GS}93abcd`, 5)).toThrow("Cannot fit the product code");
  });
});
