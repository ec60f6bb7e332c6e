import { describe, expect, it } from "vitest";
import { buildSscc } from "../../devices/codes";
import { closedBoxByScan, closedBoxesByTail } from "./closedBoxSearch";

// 046012340001000009, 046012340001000016, 046012340002000015
const boxes = [100000, 100001, 200001].map((serial) => ({ boxId: `b-${serial}`, sscc: buildSscc(0, "4601234", serial) }));

describe("finding a closed box", () => {
  it.each([
    ["the bare SSCC", boxes[1]!.sscc, "b-100001"],
    ["the SSCC with AI 00", `00${boxes[1]!.sscc}`, "b-100001"],
    ["the SSCC in brackets", `(00)${boxes[2]!.sscc}`, "b-200001"],
    ["the scanner's ]C1 prefix", `]C100${boxes[0]!.sscc}`, "b-100000"],
    ["an SSCC of no box here", buildSscc(0, "4601234", 5), null],
    ["a bad check digit", "046012340001000008", null],
    ["a lone surrogate", "\ud800", null],
    ["a huge text", "0".repeat(1_000_000), null],
  ])("by scanning %s", (_name, text, found) => {
    expect(closedBoxByScan(boxes, text)?.boxId ?? null).toBe(found);
  });

  it.each([
    ["", ["b-100000", "b-100001", "b-200001"]],
    ["9", ["b-100000"]],
    ["0015", ["b-200001"]],
    ["000016", ["b-100001"]],
    ["2", []],
    ["12a", []],
    ["9".repeat(19), []],
  ])("by typing the last digits %j", (typed, ids) => {
    expect(closedBoxesByTail(boxes, typed).map((b) => b.boxId)).toEqual(ids);
  });
});
