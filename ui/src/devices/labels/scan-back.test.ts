// Labels must scan back: the ZPL the station renders is drawn by an
// independent ZPL renderer and read by an independent barcode decoder.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { beforeAll, describe, expect, it } from "vitest";
import { ready } from "zpl-renderer-js";
import { prepareZXingModule, readBarcodes } from "zxing-wasm/reader";

import { GS } from "../codes";
import { boxLabelFields, parseLabelTemplate, renderZpl, type LabelFieldValues, type RenderOptions } from ".";

const require = createRequire(import.meta.url);

beforeAll(() => {
  // The decoder would fetch its module from the network; it is on disk.
  prepareZXingModule({ overrides: { wasmBinary: readFileSync(require.resolve("zxing-wasm/reader/zxing_reader.wasm")) } });
});

async function scan(template: ReturnType<typeof parseLabelTemplate>, values: LabelFieldValues, options: RenderOptions = {}) {
  const zpl = await renderZpl(template, values, options);
  const { api } = await ready;
  const png = Buffer.from(await api.zplToBase64Async(zpl, template.widthMm, template.heightMm, template.dpi === 300 ? 12 : 8), "base64");
  return readBarcodes(new Uint8Array(png), { formats: ["Code128", "DataMatrix", "QRCode"], tryHarder: true, textMode: "Plain" });
}

const MARKING_CODE = `0104601234000017215Qx7Lm${GS}91EE07${GS}92abc_~^def`;

describe("scan-back of rendered ZPL", () => {
  it.each([203, 300] as const)("a box label at %i dpi gives back its SSCC with AI 00 and the marking code with its separators", async (dpi) => {
    const template = parseLabelTemplate({
      widthMm: 80,
      heightMm: 60,
      dpi,
      language: "zpl",
      elements: [
        { kind: "barcode", id: "sscc", xMm: 5, yMm: 5, format: "code128", data: "sscc", sizeMm: 15, moduleWidthMm: 0.375 },
        { kind: "barcode", id: "km", xMm: 45, yMm: 25, format: "datamatrix", data: "km.code", sizeMm: 20 },
        { kind: "barcode", id: "qr", xMm: 5, yMm: 30, format: "qr", data: { literal: "dorvane:box>1" }, sizeMm: 20 },
      ],
    });
    const fields = boxLabelFields({ sscc: "046012345600000429", itemCount: 24, product: { name: "Juice", gtin14: "04601234000017" } });
    const found = await scan(template, { ...fields, "km.code": MARKING_CODE });
    const byFormat = Object.fromEntries(found.map((r) => [r.format, r]));
    expect(byFormat.Code128?.symbologyIdentifier).toBe("]C1");
    expect(byFormat.Code128?.text).toBe("00046012345600000429");
    expect(byFormat.DataMatrix?.symbologyIdentifier).toBe("]d2");
    expect(byFormat.DataMatrix?.text).toBe(MARKING_CODE);
    expect(byFormat.QRCode?.text).toBe("dorvane:box>1");
  });

  it("a Code 128 literal with the characters ZPL reserves scans as written", async () => {
    const template = parseLabelTemplate({
      widthMm: 80,
      heightMm: 30,
      dpi: 203,
      language: "zpl",
      elements: [{ kind: "barcode", id: "c", xMm: 5, yMm: 5, format: "code128", data: { literal: "A>B^C~D_1" }, sizeMm: 15, moduleWidthMm: 0.375 }],
    });
    const [code] = await scan(template, {});
    expect(code?.text).toBe("A>B^C~D_1");
  });

  it("the raster Data Matrix of a duplicate label decodes to the canonical raw text", async () => {
    const template = parseLabelTemplate({
      widthMm: 40,
      heightMm: 40,
      dpi: 203,
      language: "zpl",
      elements: [{ kind: "barcode", id: "km", xMm: 5, yMm: 5, format: "datamatrix", data: "km.code", sizeMm: 25 }],
    });
    const [code] = await scan(template, { "km.code": `]d2${MARKING_CODE}  ` }, { kmDataMatrix: "raster" });
    expect(code?.symbologyIdentifier).toBe("]d2");
    expect(code?.text).toBe(MARKING_CODE);
  });
});
