import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { summarizeScanners, type ScannerConnection } from "../../devices/hardware";
import { translate as t } from "../../foundation/texts";
import { defaultHardwareConfig, type HardwareConfig } from "../../devices/hardware/hardwareConfig";
import { printerSummary, scannerState } from "../root/derived";
import { StatusBar, type StatusBarProps } from "./StatusBar";

const base: StatusBarProps = {
  stationName: "Station 7",
  operatorName: "Anna Petrova",
  serverReachability: "reachable",
  scanner: "connected",
  printerConfigured: false,
  syncPending: 0,
  syncStuck: false,
  conflicts: 0,
  actionsDisabled: false,
  collapsed: false,
};

const bar = (props: Partial<StatusBarProps> = {}) => render(<StatusBar {...base} {...props} />);
const pillOf = (testId: string) => screen.getByTestId(testId).closest(".station-pill") as HTMLElement;

const scanners = (n: number) => Array.from({ length: n }, (_, i) => ({ port: `/dev/ttyS${i}`, baud: 9600 }));
const connections = (...states: ScannerConnection["status"][]) => states.map((status, i) => ({ port: `/dev/ttyS${i}`, baud: 9600, status }));

const profile = (id: string, name: string) => ({ id, name, target: { kind: "tcp" as const, host: name, port: 9100 }, language: "zpl" as const, dpi: null });
const routed = (assignments: Record<"box" | "duplicate" | "pallet", string | null>): HardwareConfig => ({
  ...defaultHardwareConfig(),
  printerRouting: { printers: [profile("p1", "zebra-1"), profile("p2", "tsc-2")], assignments },
});

describe("the status bar's pills, from the root's own inputs", () => {
  it.each([
    ["no scanner configured", defaultHardwareConfig(), null, "shell.scannerKeyboard", "neutral", true],
    ["two scanners, one connected", { ...defaultHardwareConfig(), scanners: scanners(2) }, summarizeScanners(connections("connected", "disconnected")), "shell.scannerPartial", "warn", true],
    ["two scanners, both connected", { ...defaultHardwareConfig(), scanners: scanners(2) }, summarizeScanners(connections("connected", "connected")), "shell.connected", "ok", false],
    ["a scanner whose status has not arrived", { ...defaultHardwareConfig(), scanners: scanners(1) }, null, "shell.scannerDisconnected", "warn", true],
    ["one scanner without signal", { ...defaultHardwareConfig(), scanners: scanners(1) }, summarizeScanners(connections("disconnected")), "shell.scannerDisconnected", "warn", true],
  ] as const)("scanner: %s", (_case, hardware, status, key, tone, shown) => {
    bar({ scanner: scannerState(hardware, status) });
    expect(screen.getByTestId("scanner-status")).toHaveTextContent(t(key));
    expect(pillOf("scanner-status")).toHaveAttribute("data-tone", tone);
    expect(pillOf("scanner-status")).toHaveAttribute("data-value-shown", String(shown));
  });

  it.each([
    ["nothing assigned", { box: null, duplicate: null, pallet: null }, "0 / 3", "neutral", false],
    ["two of three purposes", { box: "p1", duplicate: null, pallet: "p2" }, "2 / 3", "neutral", false],
    ["every purpose", { box: "p1", duplicate: "p1", pallet: "p2" }, "3 / 3", "ok", true],
  ] as const)("printer: %s", (_case, assignments, label, tone, complete) => {
    const printers = printerSummary(routed(assignments), t);
    expect(printers.summary.complete).toBe(complete);
    bar({ printerConfigured: printers.configured, printerSummary: printers.summary });
    expect(screen.getByTestId("printer-status")).toHaveTextContent(label);
    expect(pillOf("printer-status")).toHaveAttribute("data-tone", tone);
  });

  it("names each purpose's printer in the printer detail, unassigned ones too", () => {
    const { summary } = printerSummary(routed({ box: "p1", duplicate: null, pallet: "p2" }), t);
    expect(summary.detail).toBe(`${t("setup.printPurpose.box")}: zebra-1 · ${t("setup.printPurpose.duplicate")}: ${t("setup.printerNotAssigned")} · ${t("setup.printPurpose.pallet")}: tsc-2`);
  });

  it("routes an older single printer to all three purposes", () => {
    const legacy = { ...defaultHardwareConfig(), printer: { kind: "tcp" as const, host: "10.0.0.9", port: 9100 } };
    expect(printerSummary(legacy, t).summary).toMatchObject({ complete: true, label: "3 / 3" });
  });

  it.each([
    ["reachable", "shell.serverAvailable", "ok", false, "online"],
    ["unreachable", "shell.serverUnavailable", "warn", true, "offline"],
    ["checking", "shell.serverChecking", "neutral", true, "offline"],
  ] as const)("server %s", (reachability, key, tone, shown, connectivity) => {
    bar({ serverReachability: reachability });
    expect(screen.getByTestId("server-status")).toHaveTextContent(t(key));
    expect(screen.getByTestId("server-status")).toHaveAttribute("aria-live", "polite");
    expect(pillOf("server-status")).toHaveAttribute("data-tone", tone);
    expect(pillOf("server-status")).toHaveAttribute("data-value-shown", String(shown));
    expect(screen.getByRole("banner")).toHaveAttribute("data-connectivity-state", connectivity);
  });

  it.each([
    [false, 4, "4", "ok"],
    [true, 12, `12 — ${t("shell.syncStuck")}`, "warn"],
  ] as const)("sync stuck %s with %i pending", (stuck, pending, value, tone) => {
    bar({ syncStuck: stuck, syncPending: pending });
    expect(screen.getByTestId("sync-status")).toHaveTextContent(value);
    expect(pillOf("sync-status")).toHaveAttribute("data-tone", tone);
  });

  it("reads sync-stuck as the connectivity state even while the server is reachable", () => {
    bar({ serverReachability: "reachable", syncStuck: true, syncPending: 3 });
    expect(screen.getByRole("banner")).toHaveAttribute("data-connectivity-state", "sync-stuck");
    expect(screen.getByTestId("sync-status")).toHaveTextContent(`3 — ${t("shell.syncStuck")}`);
  });

  it("turns the sync pill into a button that names the reconciliation attention", async () => {
    const onOpenSyncDetails = vi.fn();
    bar({ syncPending: 2, syncAttention: true, onOpenSyncDetails });
    const button = screen.getByRole("button", { name: `${t("shell.sync")}: 2, ${t("boxReconciliation.attention")}` });
    expect(button).toHaveTextContent("!");
    expect(button.closest(".station-pill")).toHaveAttribute("data-tone", "warn");
    await userEvent.click(button);
    expect(onOpenSyncDetails).toHaveBeenCalledOnce();
  });

  it("turns the printer pill into a button, disabled with the actions", () => {
    const { summary } = printerSummary(routed({ box: "p1", duplicate: null, pallet: null }), t);
    bar({ printerConfigured: true, printerSummary: summary, onOpenPrinters: () => undefined, actionsDisabled: true });
    const button = screen.getByRole("button", { name: `${t("setup.printer")}: ${summary.detail}` });
    expect(button).toHaveTextContent(`${t("setup.printer")} 1 / 3`);
    expect(button).toBeDisabled();
  });

  it("shows configured or not configured without a summary", () => {
    const { unmount } = bar({ printerConfigured: true });
    expect(screen.getByTestId("printer-status")).toHaveTextContent(t("shell.printerConfigured"));
    expect(pillOf("printer-status")).toHaveAttribute("data-value-shown", "false");
    unmount();
    bar({ printerConfigured: false });
    expect(screen.getByTestId("printer-status")).toHaveTextContent(t("shell.notConfigured"));
    expect(pillOf("printer-status")).toHaveAttribute("data-tone", "neutral");
  });

  it("shows the update indicator only with its action, disabled with the actions", () => {
    const update = { severity: "warn", glyph: "!", available: true, label: t("updates.indicatorAvailable", { version: "2.2.0" }), shortLabel: t("updates.indicatorAvailableShort") };
    const { unmount } = bar({ update });
    expect(document.querySelector(".station-update-indicator")).toBeNull();
    unmount();
    bar({ update, onOpenUpdates: () => undefined, actionsDisabled: true });
    const button = screen.getByRole("button", { name: `! ${update.label}` });
    expect(button).toHaveAttribute("data-update-severity", "warn");
    expect(button.querySelector(".station-update-indicator__dot")).not.toBeNull();
    expect(button).toBeDisabled();
  });

  it("hides station and operator while collapsed, keeps line and shift, and leaves only the toggle", () => {
    bar({ collapsed: true, lineName: "Line 1", shiftLabel: "S-0001", onToggleCollapsed: () => undefined, operatorControl: <button>switch</button> });
    expect(screen.queryByTestId("station-status")).toBeNull();
    expect(screen.queryByTestId("operator-status")).toBeNull();
    expect(screen.getByTestId("line-status")).toHaveTextContent("Line 1");
    expect(screen.getByTestId("shift-status")).toHaveTextContent("S-0001");
    const actions = screen.getByRole("group", { name: t("shell.stationActions") });
    expect(within(actions).getAllByRole("button")).toHaveLength(1);
    expect(within(actions).getByRole("button")).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByTestId("server-status")).toBeNull();
  });

  it("names itself and marks whether it is collapsed", () => {
    bar({ lineName: null });
    const header = screen.getByRole("banner", { name: t("shell.statusBar") });
    expect(header).toHaveAttribute("data-collapsed", "false");
    expect(screen.getByTestId("station-status")).toHaveTextContent("Station 7");
    expect(screen.queryByTestId("line-status")).toBeNull();
  });

  it("shows hostile names from the enrolment as plain text: markup, a lone surrogate, a huge name", () => {
    const huge = "Ж".repeat(200_000);
    bar({ stationName: "<img src=x onerror=alert(1)>", operatorName: "bad \uD800 half", lineName: huge });
    expect(screen.getByTestId("station-status").textContent).toBe("<img src=x onerror=alert(1)>");
    expect(document.querySelector(".station-status-bar img")).toBeNull();
    expect(screen.getByTestId("operator-status").textContent).toBe("bad \uD800 half");
    expect(screen.getByTestId("line-status").textContent).toHaveLength(200_000);
  });
});
