import { describe, expect, it } from "vitest";
import { closeFailureView } from "./closeFlow";

describe("a failed shift close", () => {
  it.each([
    ["Shift is already closed", { kind: "leave" }],
    ["A close reason is required", { kind: "reason" }],
    ["Unknown close reason", { kind: "reason" }],
    ["PRODUCT_LABEL_CLOSE_CHANGED", { kind: "notice", key: "productLabels.closeChanged" }],
    ["PRODUCT_LABEL_UNRESOLVED", { kind: "notice", key: "productLabels.closeBlocked" }],
    ["Close the open box before closing the shift", { kind: "notice", key: "work.closeOpenBox" }],
    ["Shift is not available offline", { kind: "message", text: "Shift is not available offline" }],
    ["", { kind: "message", text: "" }],
  ])("%j shows %j", (message, view) => {
    expect(closeFailureView(message)).toEqual(view);
  });
});
