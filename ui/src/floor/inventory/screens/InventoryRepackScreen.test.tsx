// The repack screen against a port whose answers the test sets: prompts by
// phase, the box view, printing at once at capacity with scans held back
// until the label is printed, the print panel's failures and retry, the
// corrections dialog with its reprint search, and the date dialogs. The
// port's own operations run on the real database in the devhost tests.
import { act, cleanup, render as renderRaw, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactElement } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { ScanListener, ScanSource } from "../../../devices/hardware";
import { createTexts, TextsProvider } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { InventoryRepackScreen } from "./InventoryRepackScreen";
import { repackManifest } from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import { parseInventoryManifest } from "../protocol/parsers";
import type { RepackAnswer } from "../repack/repack";
import type { RepackPrintResult } from "../repack/repackPrint";
import type { RepackPort, RepackScreenFacts } from "../repack/repackPort";
import type { RepackBox } from "../store/repackStore";

const english = createTexts();
beforeAll(async () => {
  installLayoutShims();
  await english.changeLanguage("en");
});
const render = (ui: ReactElement) => renderRaw(<TextsProvider instance={english}>{ui}</TextsProvider>);
afterEach(cleanup);

const manifest = parseInventoryManifest(repackManifest({ boxCapacity: 3 }));
const SSCC = "046012345600050107";

const box = (over: Partial<RepackBox> = {}): RepackBox => ({
  boxId: "b-1",
  oldSsccContext: "046012340009100004",
  newSscc: SSCC,
  productionDate: "2026-11-10",
  capacity: 3,
  itemCount: 0,
  lastItemId: null,
  state: "open",
  printState: "not_ready",
  printErrorCode: null,
  invalidationSource: null,
  ownerDeviceId: "d",
  printAttemptCount: 0,
  ...over,
});

const result = (over: Partial<RepackPrintResult> = {}): RepackPrintResult => ({
  attemptId: "a-1",
  boxId: "b-1",
  kind: "initial",
  state: "printed",
  errorCode: null,
  sscc: SSCC,
  quantity: 3,
  productionDate: "2026-11-10",
  attemptNumber: 1,
  ...over,
});

const answer = (verdict: RepackAnswer["verdict"], over: Partial<RepackAnswer> = {}): RepackAnswer => ({
  verdict,
  boxId: "b-1",
  newSscc: SSCC,
  itemCount: 0,
  printState: "not_ready",
  sourceParentMismatch: false,
  sourceProductionDate: null,
  ...over,
});

// The screen stays subscribed for its life; whether it takes scans now is
// what its prompt says.
function scanner() {
  let listener: ScanListener | null = null;
  const source: ScanSource = {
    start(l, onListening) {
      listener = l;
      onListening?.();
      return () => {
        if (listener === l) listener = null;
      };
    },
  };
  return {
    source,
    scan: (raw: string) => act(async () => void listener?.(raw)),
    get listening() {
      return listener !== null && screen.queryByTestId("repack-prompt")?.getAttribute("data-scanner-listening") === "true";
    },
  };
}

// A port holding the facts the screen reads; each test sets what its calls do.
function fakePort(initial: Partial<RepackScreenFacts> = {}) {
  let facts: RepackScreenFacts = {
    phase: "awaiting-old-box",
    box: null,
    terminal: { activeProductionDate: "2026-11-10", openBoxId: null, nextDeviceSequence: 1 },
    unfinishedReprint: null,
    remoteReprintWaiting: false,
    activeDate: "2026-11-10",
    ...initial,
  };
  const port = {
    read: vi.fn(async () => facts),
    scan: vi.fn(async (_raw: string) => answer("invalid")),
    act: vi.fn(async () => answer("expected")),
    resolveConflict: vi.fn(async () => answer("expected")),
    print: vi.fn(async () => result()),
    failStuck: vi.fn(async () => null as RepackPrintResult | null),
    printRemoteReprint: vi.fn(async () => null as RepackPrintResult | null),
    findReprints: vi.fn(async (_fragment: string) => [] as Awaited<ReturnType<RepackPort["findReprints"]>>),
    setDate: vi.fn(async () => undefined),
    printers: vi.fn(async () => []),
    pinnedPrinter: vi.fn(async () => null),
    changePrinter: vi.fn(async () => undefined),
  } satisfies RepackPort;
  return { port, set: (next: Partial<RepackScreenFacts>) => (facts = { ...facts, ...next }) };
}

const screenWith = (port: RepackPort, source: ScanSource) => render(<InventoryRepackScreen port={port} manifest={manifest} scanSource={source} leave={async () => true} log={() => undefined} />);

describe("InventoryRepackScreen", () => {
  it("prompts by phase and shows the box with one mark per position", async () => {
    const { port, set } = fakePort();
    const s = scanner();
    screenWith(port, s.source);
    expect(await screen.findByText("Scan the source box")).toBeTruthy();
    expect(screen.getByText("Repacking")).toBeTruthy();
    port.scan.mockImplementationOnce(async () => {
      set({ phase: "scanning", box: box({ itemCount: 1 }) });
      return answer("old-box-selected");
    });
    await waitFor(() => expect(s.listening).toBe(true));
    await s.scan("00" + "046012340009100004");
    expect(await screen.findByText("Source box selected")).toBeTruthy();
    expect(screen.getByText("Scan every bottle")).toBeTruthy();
    expect(screen.getByTestId("repack-new-sscc").textContent).toBe(SSCC);
    expect(screen.getByTestId("repack-count").textContent).toBe("1 / 3");
    expect(screen.getByLabelText("Position 1: occupied")).toBeTruthy();
    expect(screen.getByLabelText("Position 3: free")).toBeTruthy();
  });

  it("prints at once when the third bottle closes the box and takes no scans until the label is printed", async () => {
    const { port, set } = fakePort({ phase: "scanning", box: box({ itemCount: 2 }) });
    const s = scanner();
    let release: (r: RepackPrintResult) => void = () => undefined;
    port.print.mockImplementation(() => new Promise<RepackPrintResult>((r) => (release = r)));
    port.scan.mockImplementationOnce(async () => {
      set({ phase: "closed-pending-print", box: box({ itemCount: 3, state: "closed", printState: "pending" }) });
      return answer("capacity-closed", { itemCount: 3, printState: "pending" });
    });
    screenWith(port, s.source);
    await waitFor(() => expect(s.listening).toBe(true));
    await s.scan("bottle-3");
    expect(await screen.findByText("Printing label")).toBeTruthy();
    expect(port.print).toHaveBeenCalledWith("b-1", "initial");
    expect(s.listening).toBe(false);
    expect((screen.getByText("Corrections").closest("button") as HTMLButtonElement).disabled).toBe(true);
    set({ phase: "awaiting-old-box", box: null });
    await act(async () => release(result()));
    expect(await screen.findByText("Label printed")).toBeTruthy();
    await waitFor(() => expect(s.listening).toBe(true));
  });

  it.each([
    ["transport_failed", "The printer did not confirm printing."],
    ["persistence_failed", "The print result was not saved. Retry with the same SSCC."],
    ["printer_unconfigured", "No printer is configured."],
    ["template_missing", "The task has no label template."],
    ["render_failed", "The label could not be prepared."],
  ] as const)("shows a failed label (%s) and retries the same box", async (code, text) => {
    const closed = box({ itemCount: 3, state: "closed", printState: "pending" });
    const { port, set } = fakePort({ phase: "closed-pending-print", box: closed });
    port.print.mockImplementationOnce(async () => {
      set({ box: { ...closed, printState: "failed", printErrorCode: code, printAttemptCount: 1 } });
      return result({ state: "failed", errorCode: code });
    });
    const s = scanner();
    const onSetup = vi.fn();
    render(<InventoryRepackScreen port={port} manifest={manifest} scanSource={s.source} leave={async () => true} onPrinterSetup={onSetup} log={() => undefined} />);
    expect(await screen.findByText("Label was not printed")).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId("repack-print-sscc").textContent).toBe(SSCC);
    expect(s.listening).toBe(false);
    await userEvent.click(screen.getByText("Configure printer"));
    expect(onSetup).toHaveBeenCalled();
    set({ phase: "awaiting-old-box", box: null });
    await userEvent.click(screen.getByText("Retry printing"));
    expect(await screen.findByText("Label printed")).toBeTruthy();
    expect(port.failStuck).toHaveBeenCalledWith("b-1");
    expect(port.print).toHaveBeenLastCalledWith("b-1", "initial", null);
  });

  it("answers a line read during a dialog as not saved, and does not take it", async () => {
    const { port } = fakePort({ phase: "scanning", box: box({ itemCount: 1, lastItemId: "i-1" }) });
    const s = scanner();
    screenWith(port, s.source);
    await waitFor(() => expect(s.listening).toBe(true));
    await userEvent.click(screen.getByText("Change"));
    await screen.findByRole("dialog");
    await s.scan("bottle-during-dialog");
    expect(screen.getByTestId("repack-answer").textContent).toBe("Scan was not saved — scan again");
    expect(port.scan).not.toHaveBeenCalled();
  });

  it("goes on after a failed reprint: the panel offers the retry while scans and leaving stay open", async () => {
    const { port } = fakePort({ phase: "awaiting-old-box", box: null });
    port.findReprints.mockImplementation(async () => [{ boxId: "b-0", sscc: "046012345600050091", quantity: 3, productionDate: "2026-11-10" }]);
    port.print.mockImplementationOnce(async () => result({ boxId: "b-0", kind: "reprint", state: "failed", errorCode: "transport_failed", attemptId: "a-9" }));
    const s = scanner();
    screenWith(port, s.source);
    await waitFor(() => expect(s.listening).toBe(true));
    await userEvent.click(screen.getByText("Corrections"));
    const keypad = within(screen.getByRole("dialog")).getByLabelText("SSCC entry keypad");
    for (const d of ["0", "0", "9", "1"]) await userEvent.click(within(keypad).getByRole("button", { name: d }));
    await userEvent.click(await within(screen.getByRole("dialog")).findByRole("button", { name: "Reprint" }));
    expect(await screen.findByText("Label was not printed")).toBeTruthy();
    expect(port.print).toHaveBeenCalledWith("b-0", "reprint");
    await waitFor(() => expect(s.listening).toBe(true));
    expect((screen.getByText("Leave task").closest("button") as HTMLButtonElement).disabled).toBe(false);
    await s.scan("next-source-box");
    await waitFor(() => expect(port.scan).toHaveBeenCalledWith("next-source-box"));
    await userEvent.click(screen.getByText("Retry printing"));
    await waitFor(() => expect(port.print).toHaveBeenLastCalledWith("b-0", "reprint", "a-9"));
  });

  it("finishes a label a crash left printing as failed when it opens", async () => {
    const { port } = fakePort({ phase: "closed-pending-print", box: box({ itemCount: 3, state: "closed", printState: "printing", printAttemptCount: 1 }) });
    port.failStuck.mockResolvedValueOnce(result({ state: "failed", errorCode: "persistence_failed" }));
    screenWith(port, scanner().source);
    expect(await screen.findByText("The print result was not saved. Retry with the same SSCC.")).toBeTruthy();
    expect(port.print).not.toHaveBeenCalled();
  });

  it("offers the open-box corrections by state and lists reprints from 4 digits", async () => {
    const { port } = fakePort({ phase: "scanning", box: box({ itemCount: 2, lastItemId: "i-2" }) });
    port.findReprints.mockImplementation(async (fragment: string) =>
      fragment.length >= 4 ? [{ boxId: "b-0", sscc: "046012345600050091", quantity: 3, productionDate: "2026-11-10" }] : [],
    );
    screenWith(port, scanner().source);
    await userEvent.click(await screen.findByText("Corrections"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Remove last bottle")).toBeTruthy();
    const keypad = within(dialog).getByLabelText("SSCC entry keypad");
    for (const d of ["0", "0", "9"]) await userEvent.click(within(keypad).getByRole("button", { name: d }));
    expect(within(dialog).getByText("Type at least 4 digits of the number — matching boxes appear automatically.")).toBeTruthy();
    await userEvent.click(within(keypad).getByRole("button", { name: "1" }));
    expect(await within(dialog).findByText("Reprint")).toBeTruthy();
    expect(within(dialog).getByText("0091").tagName).toBe("MARK");
    await userEvent.click(within(dialog).getByText("Reprint"));
    await waitFor(() => expect(port.print).toHaveBeenCalledWith("b-0", "reprint"));
  });

  it.each([
    ["claim_lost", "Box blocked by an ownership conflict", true],
    ["admin", "Box invalidated by an administrator", false],
  ] as const)("an invalidated box (%s) reads as such and only a lost claim can be cleared", async (source, prompt, offers) => {
    const { port } = fakePort({ phase: "invalidated", box: box({ state: "invalidated", invalidationSource: source, itemCount: 1 }) });
    screenWith(port, scanner().source);
    expect(await screen.findByText(prompt)).toBeTruthy();
    await userEvent.click(screen.getByText("Corrections"));
    expect(screen.queryByText("Clear conflict and continue") !== null).toBe(offers);
    if (offers) {
      await userEvent.click(screen.getByText("Clear conflict and continue"));
      await waitFor(() => expect(port.resolveConflict).toHaveBeenCalled());
    }
  });

  it("holds a bottle of another date: an empty box adopts the code's date, a filled one sends to corrections", async () => {
    const { port } = fakePort({ phase: "scanning", box: box({ itemCount: 0 }) });
    port.scan.mockResolvedValueOnce(answer("source-date-mismatch", { sourceProductionDate: "2026-11-12" }));
    port.scan.mockResolvedValueOnce(answer("expected", { itemCount: 1 }));
    const s = scanner();
    screenWith(port, s.source);
    await waitFor(() => expect(s.listening).toBe(true));
    await s.scan("bottle-other-date");
    expect(await screen.findByText("This code's date is different from the box date")).toBeTruthy();
    expect(s.listening).toBe(false);
    await userEvent.click(screen.getByText("Set 11/12/2026 and count"));
    await waitFor(() => expect(port.scan).toHaveBeenCalledTimes(2));
    expect(port.act).toHaveBeenCalledWith({ action: "change-date", productionDate: "2026-11-12" });
    expect(port.setDate).toHaveBeenCalledWith("2026-11-12");
    expect(port.scan).toHaveBeenLastCalledWith("bottle-other-date");
  });

  it("keeps the date of a box that holds bottles", async () => {
    const { port } = fakePort({ phase: "scanning", box: box({ itemCount: 1 }) });
    screenWith(port, scanner().source);
    await userEvent.click(await screen.findByText("Change"));
    expect(screen.getByTestId("repack-date-blocked").textContent).toBe("Close the incomplete box or clear it first.");
    expect((screen.getByText("Apply date").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a failed write and goes on", async () => {
    const { port } = fakePort();
    port.scan.mockRejectedValueOnce(new Error("inventory repack SSCC pool is exhausted"));
    const s = scanner();
    screenWith(port, s.source);
    await waitFor(() => expect(s.listening).toBe(true));
    await s.scan("00046012340009100004");
    expect(await screen.findByText("Scan was not saved — scan again")).toBeTruthy();
    expect(s.listening).toBe(true);
  });
});
