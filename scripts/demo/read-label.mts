// Reads a label the demo printer kept as a scanner would read the printed
// label: the ZPL drawn by an independent renderer and the picture read by an
// independent decoder (the tests' reader). Prints each code found, a Data
// Matrix first, one a line. Usage (from the repository):
//   backoffice/node_modules/.bin/tsx scripts/demo/read-label.mts <label file>
import { readFileSync } from "node:fs";
import { scanBackZpl } from "../../ui/test/scan-back.ts";

const file = process.argv[2];
if (!file) {
  console.error("usage: read-label.mts <label file>");
  process.exit(2);
}
let zpl: string;
try {
  zpl = readFileSync(file, "latin1");
} catch (e) {
  console.error(`read-label: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
}
// The demo's labels are at most 58 × 40 mm; a larger canvas holds any of them.
const found = await scanBackZpl(zpl, { widthMm: 100, heightMm: 60, dpi: 203 });
const ordered = [...found.filter((c) => c.format === "DataMatrix"), ...found.filter((c) => c.format !== "DataMatrix")];
if (ordered.length === 0) {
  console.error(`read-label: no code could be read off ${file}`);
  process.exit(1);
}
for (const code of ordered) console.log(code.text);
