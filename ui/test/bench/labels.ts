// Benchmark (not a test): scans classified per second, and labels rendered
// per second with and without rasterised text (a stand-in rasteriser, so the
// figure is the renderer's own cost, not the canvas's).
//
//   cd ui && npx vite-node test/bench/labels.ts
import { boxLabelFields, packRaster, parseLabelTemplate, renderLabel, type RasterizeText } from "../../src/devices/labels";
import { classifyProductionScan, GS, markingCodeHash, parseMarkingCode } from "../../src/devices/codes";
import { rerunInPrivateNetwork } from "../private-network";

// BENCH_SHORT=1 measures for a moment only (the test command's check).
const SECONDS = process.env.BENCH_SHORT === "1" ? 0.1 : 2;
const GTIN = "04601234000017";
const seen = new Set<string>();
const context = { expectedGtin14: GTIN, isDuplicate: (h: string) => seen.has(h) };

function rate(seconds: number, run: () => void | Promise<void>): Promise<number> {
  return (async () => {
    const end = performance.now() + seconds * 1000;
    let n = 0;
    while (performance.now() < end) {
      await run();
      n++;
    }
    return n / seconds;
  })();
}

const rasterizer: RasterizeText = (text) => {
  const width = 200;
  const height = 30;
  return packRaster(new Uint8Array(width * height).fill(1), width, height);
};


async function main(): Promise<void> {
  let i = 0;
  const scans = await rate(SECONDS, () => {
    const raw = `01${GTIN}21SER${i++}${GS}91EE07${GS}92abcdefgh`;
    const verdict = classifyProductionScan(raw, context);
    if (verdict.status === "ok") seen.add(verdict.key);
  });
  console.log(`scans classified per second: ${scans.toFixed(0)}`);
  void markingCodeHash(parseMarkingCode(`01${GTIN}21X`));

  for (const kind of ["ascii", "cyrillic"] as const) {
    const t = parseLabelTemplate({
      widthMm: 58,
      heightMm: 40,
      dpi: 203,
      language: "zpl",
      elements: [
        { kind: "field", id: "name", xMm: 2, yMm: 2, field: "product.name", fontSizePt: 10, maxWidthMm: 54, maxLines: 2 },
        { kind: "field", id: "qty", xMm: 30, yMm: 12, field: "qty", fontSizePt: 8 },
        { kind: "barcode", id: "sscc", xMm: 2, yMm: 18, format: "code128", data: "sscc", sizeMm: 12 },
        { kind: "field", id: "ssccText", xMm: 2, yMm: 32, field: "sscc", fontSizePt: 8 },
      ],
    });
    const fields = boxLabelFields({
      sscc: "046012345600000429",
      itemCount: 24,
      closedAt: new Date().toISOString(),
      product: { name: kind === "ascii" ? "Apple juice 1 l" : "Сок яблочный 1 л", gtin14: GTIN },
    });
    const labels = await rate(SECONDS, async () => {
      await renderLabel(t, fields, "zpl", rasterizer);
    });
    console.log(`box labels rendered per second (${kind === "ascii" ? "printer text" : "rasterised text"}): ${labels.toFixed(0)}`);
  }

}

rerunInPrivateNetwork(__filename);
void main();
