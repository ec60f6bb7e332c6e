// The update centre as it shows the controller's state.
import { act, render, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { translate as t } from "../foundation/texts";
import { installLayoutShims } from "../foundation/widgets/jsdomShims";
import { initialUpdaterState, type StationUpdaterState } from "./controller";
import { UpdateCenterScreen } from "./UpdateCenterScreen";
import type { StationUpdaterHandle } from "./useStationUpdater";

beforeAll(installLayoutShims);

const offered: Partial<StationUpdaterState> = {
  persisted: { schemaVersion: 1, lastAttemptAt: null, lastSuccessfulCheckAt: null, available: { version: "2.2.0", publishedAt: "2026-03-01T10:00:00.000Z" } },
  severity: "warn",
  origin: "github",
  fallbackReason: "primary-unavailable",
};

function controller(over: Partial<StationUpdaterState> = {}) {
  const handle: StationUpdaterHandle = {
    ...initialUpdaterState,
    ...over,
    checkNow: vi.fn(async () => undefined),
    install: vi.fn(async () => undefined),
    cancel: vi.fn(async () => undefined),
  };
  return handle;
}

function show(c: StationUpdaterHandle, props: { activeShift?: boolean; pendingOutbox?: number; readInstalledVersion?: () => Promise<string> } = {}) {
  const onBack = vi.fn();
  const view = render(
    <UpdateCenterScreen
      controller={c}
      activeShift={props.activeShift ?? false}
      pendingOutbox={props.pendingOutbox ?? 0}
      onBack={onBack}
      readInstalledVersion={props.readInstalledVersion ?? (async () => "2.1.0")}
    />,
  );
  return { onBack, ...view };
}

const button = (key: "updates.downloadInstall" | "updates.cancel" | "updates.confirm" | "updates.check" | "updates.back") => screen.getByRole("button", { name: t(key) });

describe("the update centre", () => {
  it("without a recorded update: download disabled, up to date, no source", async () => {
    show(controller());
    expect(await screen.findByText("2.1.0")).toBeInTheDocument();
    expect(button("updates.downloadInstall")).toBeDisabled();
    expect(screen.getByText(t("updates.current"))).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: t("updates.source.label") })).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent(t("updates.manualOnly"));
  });

  it("shows the offer, its age, the backup source and its reason, and confirms before installing", async () => {
    const c = controller(offered);
    show(c);
    expect(screen.getByTestId("available-version")).toHaveTextContent("2.2.0");
    expect(screen.getByText(t("updates.age.warn"))).toBeInTheDocument();
    expect(document.querySelector(".station-update-center")).toHaveAttribute("data-update-severity", "warn");
    expect(document.querySelector(".station-update-center__source-chip")).toHaveTextContent(t("updates.source.backup"));
    expect(screen.getByText(t("updates.source.discoveryFallback.primary-unavailable"))).toBeInTheDocument();
    act(() => button("updates.downloadInstall").click());
    expect(screen.getByText(t("updates.confirmBody", { version: "2.2.0" }))).toBeInTheDocument();
    act(() => button("updates.cancel").click());
    expect(c.install).not.toHaveBeenCalled();
    act(() => button("updates.downloadInstall").click());
    act(() => button("updates.confirm").click());
    expect(c.install).toHaveBeenCalledOnce();
    expect(screen.queryByText(t("updates.confirmTitle"))).toBeNull();
  });

  it.each([
    ["yandex", null, "updates.source.primary"],
    ["github", null, "updates.source.legacyPrimary"],
  ] as const)("labels the origin %s without a reason as %s", (origin, fallbackReason, key) => {
    show(controller({ ...offered, origin, fallbackReason }));
    expect(document.querySelector(".station-update-center__source-chip")).toHaveTextContent(t(key));
  });

  it("during a shift: the warning banner, download disabled", () => {
    show(controller(offered), { activeShift: true });
    expect(screen.getByText(t("updates.activeShift"))).toBeInTheDocument();
    expect(button("updates.downloadInstall")).toBeDisabled();
  });

  it("counts the operations waiting to sync", () => {
    show(controller(), { pendingOutbox: 3 });
    expect(screen.getByText(t("updates.pending", { count: 3 }))).toBeInTheDocument();
  });

  it("while busy the check is disabled and the phase shows", () => {
    show(controller({ ...offered, phase: "checking" }));
    expect(button("updates.check")).toBeDisabled();
    expect(screen.getByRole("status")).toHaveTextContent(t("updates.phases.checking"));
  });

  it("a download with no known length is indeterminate; with one the bar fills", () => {
    const { rerender } = show(controller({ ...offered, phase: "downloading", downloadedBytes: 10 }));
    const bar = screen.getByRole("progressbar", { name: t("updates.progress") });
    expect(bar).not.toHaveAttribute("value");
    rerender(
      <UpdateCenterScreen controller={controller({ ...offered, phase: "downloading", downloadedBytes: 40, totalBytes: 100 })} activeShift={false} pendingOutbox={0} onBack={() => undefined} readInstalledVersion={async () => "2.1.0"} />,
    );
    expect(screen.getByRole("progressbar")).toHaveAttribute("max", "100");
    expect(screen.getByRole("progressbar")).toHaveAttribute("value", "40");
  });

  it("shows the install failure and stays usable; back cancels, then leaves", () => {
    const c = controller({ ...offered, error: "install-failed" });
    const { onBack, unmount } = show(c);
    expect(screen.getByText(t("updates.errors.install-failed"))).toBeInTheDocument();
    expect(button("updates.check")).toBeEnabled();
    act(() => button("updates.back").click());
    expect(c.cancel).toHaveBeenCalled();
    expect(onBack).toHaveBeenCalledOnce();
    unmount();
  });

  it("a version that cannot be read shows as unavailable", async () => {
    show(controller(), { readInstalledVersion: async () => Promise.reject(new Error("no")) });
    expect(await screen.findByText(t("updates.versionUnavailable"))).toBeInTheDocument();
  });

  it("leaving the screen any way cancels the controller's operation", () => {
    const c = controller(offered);
    const { unmount } = show(c);
    unmount();
    expect(c.cancel).toHaveBeenCalled();
  });
});
