// The product-label screens against a label port whose state the test
// sets: what each state reads as, which buttons each offers and what they
// call. The port's own operations are tested on the real database.
import { act, cleanup, render as renderRaw, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactElement } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { ProductLabelJobSummary, ValidationStatus } from "../../devices/productLabels";
import { createTexts, TextsProvider, typedTranslate } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import type { ShiftContext, ShiftRecord } from "../../store/ingest";
import type { StationDb } from "../../store/station-db";
import type { ScanAnswer } from "../journal";
import { ProductionWorkScreen } from "./ProductionWorkScreen";
import { createWorkSession } from "./workSession";
import { initialProductLabelState, type ProductLabelPort, type ProductLabelWorkState } from "./productLabelPort";
import {
  ProductLabelHistory,
  ProductLabelPanel,
  ProductLabelRecoveryDialog,
  ProductLabelReprintDialog,
  ProductLabelVerification,
  ValidationStatusPanel,
  VALIDATION_STATUS_READ_MS,
} from "./ProductLabelScreens";

const english = createTexts();
const t = typedTranslate(((key: string, values?: Record<string, unknown>) => (english.t as unknown as (k: string, o: object) => string)(key, { lng: "en", ...values })) as never);
beforeAll(async () => {
  installLayoutShims();
  await english.changeLanguage("en");
});
const render = (ui: ReactElement) => renderRaw(<TextsProvider instance={english}>{ui}</TextsProvider>);
afterEach(cleanup);

const desk: PrinterProfile = { id: "desk", name: "Desk printer", target: { kind: "tcp", host: "127.0.0.1", port: 9100 }, language: "zpl", dpi: 203 };
const spare: PrinterProfile = { ...desk, id: "spare", name: "Spare printer" };
const fine: PrinterProfile = { ...desk, id: "fine", name: "Fine printer", dpi: 300 };

const job = (change: Partial<ProductLabelJobSummary> = {}): ProductLabelJobSummary => ({
  printer: desk,
  jobId: "job-1",
  shiftId: "s-1",
  codeSuffix: "ABC123",
  attemptId: "att-1",
  attemptNo: 1,
  language: "zpl",
  dpi: 203,
  status: "awaiting_verification",
  attemptState: "sent",
  verification: "required",
  verificationOutcome: "pending",
  ownershipConflict: false,
  acceptedAt: "2026-12-16T09:00:00.000Z",
  updatedAt: "2026-12-16T09:00:01.000Z",
  ...change,
});

function fakePort(state: Partial<ProductLabelWorkState> = {}, jobs: ProductLabelJobSummary[] = []) {
  let current: ProductLabelWorkState = { ...initialProductLabelState, ready: true, verification: "required", ...state };
  const listeners = new Set<() => void>();
  const port = {
    isActive: () => true,
    accept: vi.fn(async () => ({ kind: "busy" as const })),
    phase: () => "ready" as const,
    awaitingVerification: () => current.job?.status === "awaiting_verification",
    verify: vi.fn(async () => "match" as const),
    canAccept: vi.fn(() => true),
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    close: vi.fn(async () => undefined),
    open: vi.fn(async () => undefined),
    getSnapshot: () => current,
    validationStatus: vi.fn(async (): Promise<ValidationStatus> => ({ fetchedAt: null, pending: 0, conflicts: 0, processed: 0 })),
    retry: vi.fn(async () => undefined),
    printers: () => [desk, spare, fine],
    list: vi.fn(async () => jobs),
    skip: vi.fn(async () => true),
    resumePrepared: vi.fn(async () => undefined),
    changePreparedPrinter: vi.fn(async () => undefined),
    reprint: vi.fn(async () => undefined),
    setVerificationPaused: vi.fn(),
  } satisfies ProductLabelPort;
  const set = (change: Partial<ProductLabelWorkState>) =>
    act(() => {
      current = { ...current, ...change };
      listeners.forEach((l) => l());
    });
  return { port, set };
}

const buttonNames = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("ProductLabelPanel", () => {
  it.each<[string, Partial<ProductLabelWorkState>, string]>([
    ["no job", { job: null }, t("productLabels.waiting")],
    ["busy", { busy: true, job: job() }, t("productLabels.saving")],
    ["verified", { job: job({ status: "completed", verificationOutcome: "verified" }) }, t("productLabels.verified")],
    ["skipped", { job: job({ status: "completed", verificationOutcome: "skipped" }) }, t("productLabels.skipped")],
    ["sent without verification", { job: job({ status: "completed", verification: "none", verificationOutcome: "not_required" }) }, t("productLabels.sent")],
    ["awaiting", { job: job() }, t("productLabels.verify")],
    ["unknown", { job: job({ status: "attention", attemptState: "delivery_unknown" }) }, t("productLabels.unknown")],
    ["not sent", { job: job({ status: "attention", attemptState: "failed_before_send" }) }, t("productLabels.failedBeforeSend")],
    ["sending", { job: job({ status: "sending", attemptState: "sending" }) }, t("productLabels.printing")],
  ])("reads %s", (_name, state, text) => {
    render(<ProductLabelPanel port={fakePort(state).port} />);
    const readout = screen.getByTestId("product-label-state");
    expect(readout.textContent).toContain(text);
    expect(readout.textContent?.includes("…ABC123")).toBe(state.job !== null);
  });

  it.each([
    ["grant_denied", "Offline permission for new production work is unavailable. Refresh the task while connected or open equipment setup for recovery."],
    ["grant_clock", "Offline time cannot be trusted after a restart or clock rollback. Connect and refresh before starting new production work."],
    [null, null],
  ] as const)("shows the offline-grant refusal %s beside the label", (error, text) => {
    render(<ProductLabelPanel port={fakePort({ error, job: null }).port} />);
    expect(screen.queryByTestId("product-label-denial")?.textContent ?? null).toBe(text);
  });

  it("shows the title and the hint of the shift's verification", () => {
    const { port, set } = fakePort({ verification: "none" });
    render(<ProductLabelPanel port={port} />);
    expect(screen.getByRole("heading").textContent).toBe("Data Matrix duplicate");
    expect(screen.getByTestId("product-label-hint").textContent).toBe(t("productLabels.noneHint"));
    set({ verification: "required" });
    expect(screen.getByTestId("product-label-hint").textContent).toBe("Verify the printed label before scanning the next unit.");
  });
});

describe("ValidationStatusPanel", () => {
  afterEach(() => vi.useRealTimers());
  const status = (change: Partial<ValidationStatus> = {}): ValidationStatus => ({ fetchedAt: null, pending: 0, conflicts: 0, processed: 0, ...change });
  const text = (id: string) => screen.queryByTestId(id)?.textContent ?? null;
  const tick = () => act(async () => void (await vi.advanceTimersByTimeAsync(VALIDATION_STATUS_READ_MS)));

  it("reads the status once a second, one read at a time, and shows the policy, the history check and the counts", async () => {
    vi.useFakeTimers();
    const { port, set } = fakePort({ reprocessing: false });
    const reads = [
      status({ processed: 1, pending: 1 }),
      status({ fetchedAt: "2026-12-16T09:30:05.000Z", processed: 2, pending: 0 }),
      status({ fetchedAt: "2026-12-16T09:30:05.000Z", processed: 3, pending: 1, conflicts: 2 }),
    ];
    port.validationStatus.mockImplementation(async () => reads.shift() ?? status());
    render(<ValidationStatusPanel port={port} />);
    await act(async () => undefined);
    expect(port.validationStatus).toHaveBeenCalledTimes(1);
    expect(text("validation-reprocessing")).toBe("Reprocessing disabled");
    expect(text("validation-history")).toBe("History has not been checked. Acceptance is provisional until sync.");
    expect(text("validation-counts")).toBe("Processed: 1 · Awaiting confirmation: 1");
    await tick();
    expect(port.validationStatus).toHaveBeenCalledTimes(2);
    const local = new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date("2026-12-16T09:30:05.000Z"));
    expect(text("validation-history")).toBe(`History checked: ${local}`);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Server rejected/)).toBeNull();
    await tick();
    expect(screen.getByText("Server rejected: 2. Print history is preserved.")).toBeTruthy();
    set({ reprocessing: true });
    expect(text("validation-reprocessing")).toBe("Reprocessing allowed");
  });

  it("hides the counts while a read fails, and shows them again after the next good read", async () => {
    vi.useFakeTimers();
    const { port } = fakePort();
    port.validationStatus.mockResolvedValueOnce(status({ processed: 4 })).mockRejectedValueOnce(new Error("disk")).mockResolvedValue(status({ processed: 5 }));
    render(<ValidationStatusPanel port={port} />);
    await act(async () => undefined);
    expect(text("validation-counts")).toContain("Processed: 4");
    await tick();
    expect(text("validation-counts")).toBeNull();
    expect(text("validation-history")).toBeNull();
    expect(text("validation-reprocessing")).toBe("Reprocessing disabled");
    await tick();
    expect(text("validation-counts")).toContain("Processed: 5");
  });

  it("does not start a second read while one is still running, and stops reading once it is gone", async () => {
    vi.useFakeTimers();
    const { port } = fakePort();
    let finish: (s: ValidationStatus) => void = () => undefined;
    port.validationStatus.mockImplementation(() => new Promise<ValidationStatus>((resolve) => (finish = resolve)));
    const { unmount } = render(<ValidationStatusPanel port={port} />);
    await tick();
    await tick();
    expect(port.validationStatus).toHaveBeenCalledTimes(1);
    await act(async () => finish(status()));
    await tick();
    expect(port.validationStatus).toHaveBeenCalledTimes(2);
    unmount();
    await act(async () => finish(status()));
    await tick();
    expect(port.validationStatus).toHaveBeenCalledTimes(2);
  });
});

describe("ProductLabelVerification", () => {
  const show = (state: Partial<ProductLabelWorkState>) => {
    const made = fakePort(state);
    const onPause = vi.fn();
    const onSetUpPrinter = vi.fn();
    render(<ProductLabelVerification port={made.port} onPause={onPause} onSetUpPrinter={onSetUpPrinter} />);
    return { ...made, onPause, onSetUpPrinter };
  };

  it("asks for the scan of an awaiting label, in the warning colour, and skips it for the shown attempt", async () => {
    const { port } = show({ job: job() });
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Scan the printed label")).toBeTruthy();
    expect(dialog.className).toContain("product-label-dialog--warn");
    expect(screen.getByTestId("product-label-instruction").textContent).toBe("Scan the Data Matrix on the printed label.");
    expect(screen.getByText(t("productLabels.skipHint"))).toBeTruthy();
    expect(buttonNames()).toEqual(["Pause", "Label problem", "Skip verification"]);
    await userEvent.click(screen.getByRole("button", { name: "Skip verification" }));
    expect(port.skip).toHaveBeenCalledWith("job-1", "att-1");
  });

  it.each([
    ["mismatch", "Code does not match"],
    ["invalid", "Could not read a full Data Matrix"],
  ] as const)("shows a %s scan", (result, text) => {
    show({ job: job(), result });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each<[string, Partial<ProductLabelWorkState>, string]>([
    ["recovery", { recovery: true, closed: true, job: job({ status: "attention", attemptState: "delivery_unknown" }) }, t("productLabels.recoveryHint")],
    ["a closed shift", { closed: true, job: job() }, t("productLabels.closedHint")],
    ["an unknown print", { job: job({ status: "attention", attemptState: "delivery_unknown" }) }, t("productLabels.unknownHint")],
    ["a prepared attempt", { job: job({ status: "prepared", attemptState: "prepared" }) }, t("productLabels.preparedHint")],
    ["a label not sent", { job: job({ status: "attention", attemptState: "failed_before_send" }) }, t("productLabels.failedHint")],
  ])("gives the instruction for %s", (_name, state, text) => {
    show(state);
    expect(screen.getByTestId("product-label-instruction").textContent).toBe(text);
  });

  it("offers no skip on a closed shift and no reprint in an ownership conflict", () => {
    show({ closed: true, job: job({ ownershipConflict: true }) });
    expect(screen.queryByRole("button", { name: "Skip verification" })).toBeNull();
    expect((screen.getByRole("button", { name: "Label problem" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(t("productLabels.ownershipConflict"))).toBeTruthy();
  });

  it("sends a prepared attempt and moves it only to a printer of the same output", async () => {
    const { port } = show({ job: job({ status: "prepared", attemptState: "prepared" }) });
    expect(buttonNames()).toContain("Send saved label");
    expect(buttonNames()).not.toContain("Print again");
    await userEvent.click(screen.getByRole("button", { name: "Send saved label" }));
    expect(port.resumePrepared).toHaveBeenCalledOnce();

    await userEvent.click(screen.getByRole("button", { name: "Change printer" }));
    const choices = within(screen.getByTestId("product-label-printer")).getAllByRole("option").map((o) => o.textContent);
    expect(choices).toContain("Spare printer");
    expect(choices).not.toContain("Fine printer");
    port.changePreparedPrinter.mockRejectedValueOnce(new Error("Print attempt changed"));
    await userEvent.selectOptions(within(screen.getByTestId("product-label-printer")).getByRole("combobox"), "Spare printer");
    await userEvent.click(screen.getByRole("button", { name: "Use for this label" }));
    expect(port.changePreparedPrinter).toHaveBeenCalledWith(spare);
    expect(await screen.findByText("Could not save the printer. Choose again.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Use for this label" }));
    expect(screen.queryByRole("button", { name: "Use for this label" })).toBeNull();
  });

  it("offers no printer change once the attempt has been sent", () => {
    show({ job: job() });
    expect(screen.queryByRole("button", { name: "Change printer" })).toBeNull();
    expect(screen.getByTestId("product-label-printer").textContent).toContain("Desk printer");
  });

  it("shows the printer error with retry and printer settings", async () => {
    const { port, onSetUpPrinter } = show({ error: "printer", job: null });
    expect(within(screen.getByRole("dialog")).getAllByText("Printer settings").length).toBeGreaterThan(0);
    expect(screen.getByText("Printer is not configured")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await userEvent.click(screen.getByRole("button", { name: "Printer settings" }));
    expect(port.retry).toHaveBeenCalledOnce();
    expect(onSetUpPrinter).toHaveBeenCalledOnce();
  });

  it.each([
    ["storage", "Could not restore the saved job. Printing and intake are stopped."],
    ["another_shift", "An unfinished label belongs to another shift. Return to shift selection."],
  ] as const)("shows the %s error", (error, text) => {
    show({ error, job: null });
    expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    expect(buttonNames()).toEqual(["Pause", "Retry"]);
  });

  // Nothing was printed yet: the dialog asks for no label scan.
  it.each(["printer", "storage", "another_shift"] as const)("asks for no label scan before anything printed (%s error)", (error) => {
    show({ error, job: null });
    const dialog = screen.getByRole("dialog");
    expect(screen.queryByTestId("product-label-instruction")).toBeNull();
    expect(within(dialog).queryByText(t("productLabels.scanHint"))).toBeNull();
    expect(within(dialog).queryByText(t("productLabels.waitScan"))).toBeNull();
  });

  it("pauses verification while the reprint dialog is open", async () => {
    const { port, onPause } = show({ job: job({ status: "attention", attemptState: "delivery_unknown" }) });
    await userEvent.click(screen.getByRole("button", { name: "Print again" }));
    expect(port.setVerificationPaused).toHaveBeenLastCalledWith(true);
    expect(screen.getByText("Reprint label")).toBeTruthy();
    await userEvent.click(screen.getAllByRole("button", { name: "Back" }).at(-1)!);
    expect(port.setVerificationPaused).toHaveBeenLastCalledWith(false);
    await userEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(onPause).toHaveBeenCalledOnce();
  });

  it("keeps print again off while the attempt is being sent", () => {
    show({ job: job({ status: "sending", attemptState: "sending" }) });
    expect((screen.getByRole("button", { name: "Print again" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Printer settings" })).toBeNull();
  });
});

describe("ProductLabelReprintDialog", () => {
  it("prints again only with a reason, on a printer of the job's output", async () => {
    const { port } = fakePort();
    const onClose = vi.fn();
    render(<ProductLabelReprintDialog port={port} job={job({ status: "attention", attemptState: "delivery_unknown" })} onClose={onClose} />);
    expect(screen.getByText("Select a reason for reprinting")).toBeTruthy();
    expect(screen.getAllByRole("radio").map((r) => r.parentElement?.textContent?.trim())).toEqual(["Label did not print", "Label is damaged", "Label is lost"]);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).not.toContain("Fine printer");
    const print = screen.getByRole("button", { name: "Print again" }) as HTMLButtonElement;
    expect(print.disabled).toBe(true);
    port.reprint.mockRejectedValueOnce(new Error("PRODUCT_LABEL_STALE"));
    await userEvent.selectOptions(screen.getByRole("combobox"), "Spare printer");
    await userEvent.click(screen.getByRole("radio", { name: "Label did not print" }));
    await userEvent.click(print);
    expect(port.reprint).toHaveBeenCalledWith("job-1", "not_printed", spare);
    expect(await screen.findByText("Could not reprint. Refresh the list and check the saved job.")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("radio", { name: "Label is lost" }));
    await userEvent.click(print);
    expect(port.reprint).toHaveBeenLastCalledWith("job-1", "lost", spare);
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("ProductLabelHistory", () => {
  it("says so when the shift has no labels yet", async () => {
    render(<ProductLabelHistory port={fakePort().port} onClose={() => undefined} />);
    expect(await screen.findByText("No labels have been printed in this shift yet.")).toBeTruthy();
  });

  it("lists the shift's labels and prints a completed one again", async () => {
    const verified = job({ jobId: "job-2", codeSuffix: "XYZ789", attemptNo: 2, status: "completed", verificationOutcome: "verified" });
    const { port } = fakePort({}, [verified, job()]);
    render(<ProductLabelHistory port={port} onClose={() => undefined} />);
    const [first] = within(await screen.findByTestId("product-label-history")).getAllByRole("listitem");
    expect(first!.textContent).toContain("…XYZ789");
    expect(first!.textContent).toContain("Label verified");
    expect(first!.textContent).toContain("Attempt 2");
    await userEvent.click(within(first!).getByRole("button", { name: "Print again" }));
    expect(port.setVerificationPaused).toHaveBeenLastCalledWith(true);
    await userEvent.click(screen.getByRole("radio", { name: "Label is damaged" }));
    await userEvent.click(within(screen.getByTestId("product-label-reprint").closest("[role=dialog]") as HTMLElement).getByRole("button", { name: "Print again" }));
    expect(port.reprint).toHaveBeenCalledWith("job-2", "damaged", desk);
    expect(port.setVerificationPaused).toHaveBeenLastCalledWith(false);
    // The list is read again by an effect of the closed dialog's render, which may come a moment later.
    await vi.waitFor(() => expect(port.list).toHaveBeenCalledTimes(2));
  });

  it("keeps print again off while the work cannot accept", async () => {
    const { port } = fakePort({}, [job({ status: "completed", verificationOutcome: "verified" })]);
    port.canAccept.mockReturnValue(false);
    render(<ProductLabelHistory port={port} onClose={() => undefined} />);
    const row = within(await screen.findByTestId("product-label-history")).getByRole("listitem");
    expect((within(row).getByRole("button", { name: "Print again" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("ProductLabelRecoveryDialog", () => {
  function open(state: Partial<ProductLabelWorkState>) {
    const made = fakePort({ recovery: true, closed: true, ...state });
    let listener: ((raw: string) => void) | null = null;
    const onClose = vi.fn();
    render(
      <ProductLabelRecoveryDialog
        port={made.port}
        scanSource={{ start: (l) => ((listener = l), () => (listener = null)) }}
        onSetUpPrinter={() => undefined}
        onClose={onClose}
      />,
    );
    return { ...made, onClose, scan: (raw: string) => act(() => listener?.(raw)) };
  }

  it("restores, then finishes the saved label by its scan", async () => {
    const { port, set, scan } = open({ ready: false });
    expect(screen.getByTestId("product-label-recovery").textContent).toBe("Restoring saved label jobs…");
    set({ ready: true, job: job({ status: "attention", attemptState: "delivery_unknown" }) });
    expect(screen.getByTestId("product-label-instruction").textContent).toBe(t("productLabels.recoveryHint"));
    scan("label text");
    expect(port.verify).toHaveBeenCalledWith("label text");
    set({ job: job({ status: "completed", attemptState: "delivery_unknown", verificationOutcome: "verified" }) });
    expect(screen.getByTestId("product-label-recovery").textContent).toBe("Label verified");
  });

  it("shows the storage error, and pause closes the work", async () => {
    const { port, onClose } = open({ error: "storage", job: null });
    expect(screen.getByTestId("product-label-recovery").textContent).toBe(t("productLabels.storageError"));
    await userEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(port.close).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("the work screen of a printing shift", () => {
  const emptyDb = { all: async () => [], run: async () => undefined, atomic: async () => [] } as unknown as StationDb;
  const context: ShiftContext = {
    productId: "p-1",
    gtin14: "04601234567893",
    productName: "Kefir",
    productPrintName: null,
    counterpartyName: null,
    plannedQty: null,
    number: "SH-1",
    productionDate: null,
    egaisCode: null,
    shelfLifeDays: null,
  };

  const accepted: ScanAnswer = { verdict: "ok", firstScannedAt: null, refusalReason: null, productLabel: true, planReached: false, entry: null };
  function workScreen(port: ProductLabelPort, answer: ScanAnswer = accepted) {
    const processor = { processScan: vi.fn(async () => answer) };
    let listener: ((raw: string) => void) | null = null;
    const session = createWorkSession({
      db: emptyDb,
      shiftId: "s-1",
      terminalId: null,
      currentOperatorId: () => "op-1",
      context,
      record: { validationPrint: { mode: "duplicate_dm" } } as unknown as ShiftRecord,
      issuerPrefix: null,
      boxCapacity: null,
      palletBoxCapacity: null,
      verificationRequired: false,
      printing: { db: emptyDb, settings: async () => ({}) as never, print: null },
      productLabels: port,
      playTone: () => undefined,
      pendingDeliveries: () => 0,
      onLeave: () => undefined,
      processor,
      log: () => undefined,
    });
    session.start();
    render(
      <ProductionWorkScreen
        session={session}
        db={emptyDb}
        shiftId="s-1"
        terminalId={null}
        title="SH-1"
        productName="Kefir"
        gtin14={context.gtin14}
        counterparty={null}
        plannedQty={null}
        boxCapacity={null}
        palletBoxCapacity={null}
        scanSource={{ start: (l) => ((listener = l), () => (listener = null)) }}
        printers={[]}
        onSetUpPrinter={() => undefined}
        onBackToShifts={() => undefined}
      />,
    );
    return { session, processor, scan: (raw: string) => act(() => listener?.(raw)) };
  }

  it("shows the label panel in place of the box and the label history behind Exceptions", async () => {
    const { port } = fakePort({ job: job({ status: "completed", verificationOutcome: "verified" }) }, [job({ status: "completed", verificationOutcome: "verified" })]);
    const { processor, scan } = workScreen(port);
    expect(screen.getByTestId("product-label-panel")).toBeTruthy();
    expect(screen.queryByTestId("box-instrument")).toBeNull();
    expect(screen.queryByTestId("product-label-verification")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Exceptions" }));
    expect(await screen.findByText("Label history")).toBeTruthy();
    // While the history is open a scan is thrown away.
    scan("010460123456789321ABC123");
    await act(async () => undefined);
    expect(processor.processScan).not.toHaveBeenCalled();
  });

  it("shows the validation status beside the label panel", async () => {
    const { port } = fakePort({ reprocessing: true });
    port.validationStatus.mockResolvedValue({ fetchedAt: null, pending: 3, conflicts: 0, processed: 7 });
    workScreen(port);
    expect(screen.getByTestId("validation-reprocessing").textContent).toBe("Reprocessing allowed");
    expect((await screen.findByTestId("validation-counts")).textContent).toBe("Processed: 7 · Awaiting confirmation: 3");
  });

  it.each<[string | null, string]>([
    ["current", "Code already processed in this shift"],
    ["active", "Code is being processed in another active shift"],
    ["previous", "Code from a previous shift: reprocessing is disabled"],
    ["unconfirmed", "Previous shift closure has not been confirmed"],
    [null, "DUPLICATE"],
    ["toString", "DUPLICATE"],
  ])("flashes a duplicate refused for %s as %s", async (reason, title) => {
    const { port } = fakePort();
    const { processor, scan } = workScreen(port, { ...accepted, verdict: "duplicate", productLabel: false, refusalReason: reason });
    scan("010460123456789321ABC123\u001d93Ab1c");
    await screen.findByTestId("work-flash");
    expect(processor.processScan).toHaveBeenCalledOnce();
    expect(screen.getByTestId("work-flash").dataset.tone).toBe("duplicate");
    expect(screen.getByText(title)).toBeTruthy();
  });

  it("holds the floor in the verification dialog while a label awaits its scan, and takes the scan as its verification", async () => {
    const { port, set } = fakePort({ job: job() });
    const { processor, scan } = workScreen(port);
    expect(screen.getByTestId("product-label-verification")).toBeTruthy();
    scan("label text");
    await act(async () => undefined);
    expect(port.verify).toHaveBeenCalledWith("label text");
    expect(processor.processScan).not.toHaveBeenCalled();
    set({ job: job({ status: "completed", verificationOutcome: "verified" }) });
    expect(screen.queryByTestId("product-label-verification")).toBeNull();
  });
});
