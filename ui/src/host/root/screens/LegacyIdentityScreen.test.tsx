import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { translate as t } from "../../../foundation/texts";
import { LegacyIdentityNotice, LegacyIdentityScreen } from "./LegacyIdentityScreen";

describe("the legacy identity screens", () => {
  it.each([
    ["missing-origin", "legacyIdentity.missingServer"],
    ["resolving", "legacyIdentity.resolving"],
    ["degraded", "legacyIdentity.degraded"],
    ["rejected", "legacyIdentity.rejected"],
  ] as const)("%s: the service title and its text; only degraded offers the retry", async (view, key) => {
    const onRetry = vi.fn();
    render(<LegacyIdentityScreen view={view} onRetry={onRetry} />);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(t("legacyIdentity.title"));
    expect(screen.getByText(t(key))).toBeInTheDocument();
    const retry = screen.queryByRole("button", { name: t("legacyIdentity.retry") });
    if (view !== "degraded") return expect(retry).toBeNull();
    await userEvent.click(retry!);
    expect(onRetry).toHaveBeenCalledOnce();
  });

  it("the sign-in notice shows the resolving text alone and the degraded text with its retry", async () => {
    const onRetry = vi.fn();
    const { rerender } = render(<LegacyIdentityNotice state="resolving" onRetry={onRetry} />);
    expect(screen.getByText(t("legacyIdentity.resolving"))).toBeInTheDocument();
    expect(screen.queryByRole("button")).toBeNull();
    rerender(<LegacyIdentityNotice state="degraded" onRetry={onRetry} />);
    await userEvent.click(screen.getByRole("button", { name: t("legacyIdentity.retry") }));
    expect(onRetry).toHaveBeenCalledOnce();
  });
});
