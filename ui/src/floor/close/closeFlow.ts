// What the work screen does with the answer of a shift close: a failure is
// sorted by its message into leaving, asking for a reason, or a notice.
export type CloseNoticeKey = "productLabels.closeChanged" | "productLabels.closeBlocked" | "work.closeOpenBox";

export type CloseFailureView =
  | { readonly kind: "leave" }
  | { readonly kind: "reason" }
  | { readonly kind: "notice"; readonly key: CloseNoticeKey }
  | { readonly kind: "message"; readonly text: string };

export function closeFailureView(message: string): CloseFailureView {
  if (message.includes("already closed")) return { kind: "leave" };
  if (message.includes("reason")) return { kind: "reason" };
  if (message.includes("PRODUCT_LABEL_")) {
    return { kind: "notice", key: message.includes("CLOSE_CHANGED") ? "productLabels.closeChanged" : "productLabels.closeBlocked" };
  }
  if (message.includes("open box")) return { kind: "notice", key: "work.closeOpenBox" };
  return { kind: "message", text: message };
}
