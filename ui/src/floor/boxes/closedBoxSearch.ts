// Choosing a closed box for a reprint or a disassembly: by scanning its
// label (any written form of an SSCC) or by typing the last digits of its
// number.
import { parseSsccInput } from "../../devices/codes";

/** The box whose SSCC was scanned, or null when the text is no SSCC or names none of the boxes. */
export function closedBoxByScan<T extends { sscc: string }>(boxes: readonly T[], scanned: string): T | null {
  const sscc = parseSsccInput(scanned);
  if (sscc === null) return null;
  return boxes.find((b) => b.sscc === sscc) ?? null;
}

const DIGITS = /^[0-9]{1,18}$/;

/** The boxes whose SSCC ends with the typed digits; everything for no digits, nothing for anything but digits. */
export function closedBoxesByTail<T extends { sscc: string }>(boxes: readonly T[], typed: string): T[] {
  if (typed === "") return [...boxes];
  if (!DIGITS.test(typed)) return [];
  return boxes.filter((b) => b.sscc.endsWith(typed));
}
