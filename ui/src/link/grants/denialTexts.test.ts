import { describe, expect, it } from "vitest";
import { en } from "../../foundation/texts/en";
import { offlineGrantDenialText, offlineGrantNoticeText } from "./denialTexts";

const text = (key: string) => key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], en);

describe("offline grant texts of the task screens", () => {
  it.each([
    ["clock_untrusted", "shifts", "Offline time cannot be trusted after a restart or clock rollback. Connect and refresh before starting new production work."],
    ["expired", "shifts", "Offline permission for new production work is unavailable. Refresh the task while connected or open equipment setup for recovery."],
    ["execution_mismatch", "shifts", "Offline permission for new production work is unavailable. Refresh the task while connected or open equipment setup for recovery."],
    ["clock_untrusted", "inventory", "Offline time cannot be trusted after a restart or clock rollback. Connect and refresh before starting new warehouse work."],
    ["missing_grant", "inventory", "Offline permission for new warehouse work is unavailable. Refresh the task while connected or open equipment setup for recovery."],
  ] as const)("%s on %s", (reason, scope, expected) => {
    expect(text(offlineGrantDenialText(reason, scope))).toBe(expected);
  });

  it("shows the observation notice only for an observed admission", () => {
    expect(text(offlineGrantNoticeText({ allow: true, observe: true })!)).toBe(
      "Offline permission could not be confirmed. Work continues in observation mode; connect and refresh when possible.",
    );
    expect(offlineGrantNoticeText({ allow: true, observe: false })).toBeNull();
    expect(offlineGrantNoticeText({ allow: false, reason: "expired" })).toBeNull();
  });
});
