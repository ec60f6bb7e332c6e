import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactElement } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import { PRINT_DESTINATION_CHANGED } from "../../../devices/printers/destinations";
import { createTexts, TextsProvider, typedTranslate, type Translate } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { PRINT_ATTEMPT_UNAVAILABLE } from "../boxWorkMessages";
import type { BoxNotice } from "../boxWorkSnapshot";
import { PRINT_FAILURE_CODES, type PrintFailureCode } from "../records";
import {
  BoxPrintFailureDialog,
  ClearBoxDialog,
  ClosePalletEarlyDialog,
  groupedSscc,
  LabelVerificationDialog,
  NoSerialsDialog,
  PalletClosedDialog,
  PrintRecoveryFailedDialog,
} from "./BoxDialogs";
import { ExceptionReasonDialog } from "./ExceptionReasonDialog";

beforeAll(installLayoutShims);
afterEach(cleanup);

const LANGUAGES = ["en", "ru"] as const;
const SSCC = "046012340001000005";
const box = { boxId: "b-1", sscc: SSCC, itemCount: 3, closedAt: "2026-12-16T09:00:00.000Z" };
const printer: PrinterProfile = { id: "boxes", name: "Desk printer", target: { kind: "tcp", host: "127.0.0.1", port: 9100 }, language: "zpl", dpi: 203 };
const spare: PrinterProfile = { ...printer, id: "spare", name: "Spare printer" };

async function inLanguage(language: (typeof LANGUAGES)[number], ui: ReactElement): Promise<Translate> {
  const instance = createTexts();
  await instance.changeLanguage(language);
  render(<TextsProvider instance={instance}>{ui}</TextsProvider>);
  return typedTranslate(instance.t.bind(instance) as never);
}

const CODE_TEXTS: Record<PrintFailureCode, { en: string; ru: string }> = {
  template_missing: { en: "No box label template is selected for this shift", ru: "Для смены не выбран шаблон этикетки короба" },
  persistence_failed: { en: "Could not save the print job. Please try again.", ru: "Не удалось сохранить задание печати. Повторите попытку." },
  printer_unconfigured: { en: "Printer is not configured", ru: "Принтер не настроен" },
  render_failed: { en: "Could not prepare the label", ru: "Не удалось подготовить этикетку" },
  transport_failed: { en: "The printer did not accept the job", ru: "Принтер не принял задание" },
  interrupted: { en: "Printing was interrupted. Check the printer and retry.", ru: "Печать была прервана. Проверьте принтер и повторите печать." },
};

function failureProps(notice: BoxNotice, more: Record<string, unknown> = {}) {
  return {
    notice: notice as Extract<BoxNotice, { kind: "boxPrintFailed" | "boxResultNotSaved" }>,
    printers: [printer, spare],
    busy: false,
    onRetry: vi.fn(),
    onSaveResult: vi.fn(),
    onSetUpPrinter: vi.fn(),
    onContinueWithoutLabel: vi.fn(),
    onChangePrinter: vi.fn(async () => undefined),
    ...more,
  };
}

describe("the box print failure dialog", () => {
  const cases = LANGUAGES.flatMap((language) => PRINT_FAILURE_CODES.map((code) => [language, code] as const));

  it.each(cases)("in %s shows the text of %s, the SSCC and the printer, with set-up only where a printer can help", async (language, code) => {
    const t = await inLanguage(language, <BoxPrintFailureDialog {...failureProps({ kind: "boxPrintFailed", box, code, printer })} />);
    const dialog = screen.getByRole("dialog", { name: language === "en" ? "The box label was not printed" : t("box.printRecovery.title") });
    expect(dialog).toHaveTextContent(CODE_TEXTS[code][language]);
    expect(dialog).toHaveTextContent(`${t("box.printRecovery.sscc")}: 0 460123400 0100000 5`);
    expect(within(dialog).getByRole("button", { name: t("box.printRecovery.retry") })).toBeTruthy();
    const setUp = within(dialog).queryByRole("button", { name: t("box.printRecovery.setup") });
    expect(setUp !== null).toBe(["printer_unconfigured", "transport_failed", "interrupted"].includes(code));
    expect(within(dialog).getByRole("button", { name: t("box.printRecovery.continueWithoutLabel") })).toBeTruthy();
  });

  it.each(LANGUAGES)("in %s asks before going on without a label, and only the confirmation goes on", async (language) => {
    const user = userEvent.setup();
    const props = failureProps({ kind: "boxPrintFailed", box, code: "transport_failed", printer });
    const t = await inLanguage(language, <BoxPrintFailureDialog {...props} />);
    await user.click(screen.getByRole("button", { name: t("box.printRecovery.continueWithoutLabel") }));
    const question = screen.getByRole("dialog", { name: t("box.printRecovery.confirmTitle") });
    expect(question).toHaveTextContent(language === "en" ? "The box is already closed. It must be labelled later." : t("box.printRecovery.confirmDetail"));
    expect(props.onContinueWithoutLabel).not.toHaveBeenCalled();
    await user.click(within(question).getByRole("button", { name: t("box.printRecovery.confirmContinue") }));
    expect(props.onContinueWithoutLabel).toHaveBeenCalledTimes(1);
  });

  it.each(LANGUAGES)("in %s offers only saving the result when the label went out but its state was not stored", async (language) => {
    const user = userEvent.setup();
    const props = failureProps({ kind: "boxResultNotSaved", box, printer });
    const t = await inLanguage(language, <BoxPrintFailureDialog {...props} />);
    expect(screen.getByRole("dialog")).toHaveTextContent(t("printerRouting.resultNotSaved"));
    expect(screen.queryByRole("button", { name: t("box.printRecovery.continueWithoutLabel") })).toBeNull();
    expect(screen.queryByRole("button", { name: t("box.printRecovery.retry") })).toBeNull();
    await user.click(screen.getByRole("button", { name: t("printerRouting.saveResult") }));
    expect(props.onSaveResult).toHaveBeenCalledTimes(1);
    expect(props.onRetry).not.toHaveBeenCalled();
  });

  it.each([
    [PRINT_ATTEMPT_UNAVAILABLE, "printerRouting.attemptUnavailable"],
    [PRINT_DESTINATION_CHANGED, "printerRouting.destinationChanged"],
    ["", "printerRouting.destinationNotSaved"],
  ] as const)("reports a refused printer change (%j) with its text", async (message, key) => {
    const user = userEvent.setup();
    const onChangePrinter = vi.fn(async () => {
      throw new Error(message);
    });
    const t = await inLanguage("en", <BoxPrintFailureDialog {...failureProps({ kind: "boxPrintFailed", box, code: "transport_failed", printer }, { onChangePrinter })} />);
    // The floor-sized choice is the platform's own select.
    await user.selectOptions(screen.getByRole("combobox"), "Spare printer");
    expect(onChangePrinter).toHaveBeenCalledWith(printer, spare);
    expect(await screen.findByText(t(key))).toBeTruthy();
  });
});

describe("the label verification dialog", () => {
  it.each(LANGUAGES.flatMap((l) => [[l, null], [l, "notSscc"], [l, "mismatch"]] as const))("in %s with problem %s", async (language, problem) => {
    const props = { notice: { kind: "verify", box, problem, printFailure: null } as const, busy: false, onPrintAgain: vi.fn(), onSkip: vi.fn() };
    const t = await inLanguage(language, <LabelVerificationDialog {...props} />);
    const dialog = screen.getByRole("dialog", { name: t("box.printExpected") });
    expect(dialog).toHaveTextContent(t("box.printInstruction"));
    expect(screen.getByTestId("expected-sscc").textContent).toBe("0 460123400 0100000 5");
    const expected = problem === null ? t("box.printWaiting") : problem === "notSscc" ? t("box.printNotSscc") : t("box.printMismatch");
    expect(dialog).toHaveTextContent(expected);
    if (language === "en") expect(dialog).toHaveTextContent(problem === "notSscc" ? "This is not a group code" : problem === "mismatch" ? "This is a different label" : "Waiting for scan");
    await userEvent.setup().click(screen.getByRole("button", { name: t("box.printSkip") }));
    expect(props.onSkip).toHaveBeenCalledTimes(1);
  });

  it("shows why printing again failed", async () => {
    const t = await inLanguage("ru", (
      <LabelVerificationDialog notice={{ kind: "verify", box, problem: null, printFailure: "transport_failed" }} busy={false} onPrintAgain={vi.fn()} onSkip={vi.fn()} />
    ));
    expect(screen.getByRole("dialog")).toHaveTextContent("Принтер не принял задание");
    expect(screen.getByRole("button", { name: t("box.printReprint") })).toBeTruthy();
  });
});

describe("the pallet dialog", () => {
  const pallet = { palletId: "p-1", sscc: "146012340000050005", boxCount: 2, closedAt: box.closedAt };
  const handlers = () => ({
    onRetry: vi.fn(),
    onSetUpPrinter: vi.fn(),
    onContinueWithoutLabel: vi.fn(),
    onAlreadyPrinted: vi.fn(),
    onContinue: vi.fn(),
    onChangePrinter: vi.fn(async () => undefined),
  });

  it.each(LANGUAGES)("in %s shows the box count and the state while printing, printed, failed and unknown", async (language) => {
    const h = handlers();
    const instance = createTexts();
    await instance.changeLanguage(language);
    const t = typedTranslate(instance.t.bind(instance) as never);
    const view = (notice: Extract<BoxNotice, { kind: "pallet" }>) => (
      <TextsProvider instance={instance}>
        <PalletClosedDialog notice={notice} printers={[printer]} busy={false} {...h} />
      </TextsProvider>
    );
    const base = { kind: "pallet", pallet, code: null, printer } as const;
    const { rerender } = render(view({ ...base, view: "printing" }));
    const dialog = screen.getByRole("dialog", { name: t("pallet.closed") });
    expect(dialog).toHaveTextContent(language === "en" ? "The pallet has 2 boxes" : "На паллете 2 короба");
    expect(dialog).toHaveTextContent(`${t("pallet.sscc")}: 1 460123400 0005000 5`);
    expect(dialog).toHaveTextContent(t("pallet.printing"));

    rerender(view({ ...base, view: "printed" }));
    expect(screen.getByRole("dialog")).toHaveTextContent(t("pallet.printed"));
    await userEvent.setup().click(screen.getByRole("button", { name: t("pallet.continue") }));
    expect(h.onContinue).toHaveBeenCalledTimes(1);

    rerender(view({ ...base, view: "failed", code: "printer_unconfigured" }));
    expect(screen.getByRole("dialog")).toHaveTextContent(CODE_TEXTS.printer_unconfigured[language]);
    expect(screen.getByRole("button", { name: t("box.printRecovery.setup") })).toBeTruthy();
    await userEvent.setup().click(screen.getByRole("button", { name: t("box.printRecovery.continueWithoutLabel") }));
    expect(h.onContinueWithoutLabel).toHaveBeenCalledTimes(1);

    rerender(view({ ...base, view: "failed", code: "render_failed" }));
    expect(screen.queryByRole("button", { name: t("box.printRecovery.setup") })).toBeNull();

    rerender(view({ ...base, view: "unknown" }));
    expect(screen.getByRole("dialog")).toHaveTextContent(t("pallet.printUnknown"));
    await userEvent.setup().click(screen.getByRole("button", { name: t("pallet.confirmPrinted") }));
    expect(h.onAlreadyPrinted).toHaveBeenCalledTimes(1);
    await userEvent.setup().click(screen.getByRole("button", { name: t("pallet.reprint") }));
    expect(h.onRetry).toHaveBeenCalledTimes(1);
  });
});

describe("notices and questions", () => {
  it.each(LANGUAGES)("in %s: run-out of box numbers, failed recovery, clearing and closing a pallet early", async (language) => {
    const instance = createTexts();
    await instance.changeLanguage(language);
    const t = typedTranslate(instance.t.bind(instance) as never);
    const onBack = vi.fn();
    render(
      <TextsProvider instance={instance}>
        <NoSerialsDialog palletNote onClose={vi.fn()} />
      </TextsProvider>,
    );
    const noSerials = screen.getByRole("dialog", { name: t("box.noSerials") });
    expect(noSerials).toHaveTextContent(t("box.noSerialsDetail"));
    expect(noSerials).toHaveTextContent(t("pallet.noSerials"));
    if (language === "en") expect(noSerials).toHaveTextContent("Box numbers have run out. Connect the station to the network to get more.");
    cleanup();

    render(
      <TextsProvider instance={instance}>
        <PrintRecoveryFailedDialog onRetry={vi.fn()} onBack={onBack} />
      </TextsProvider>,
    );
    expect(screen.getByRole("dialog", { name: t("box.printRecovery.restoreFailed") })).toBeTruthy();
    expect(screen.getByRole("button", { name: t("box.printRecovery.retryRestore") })).toBeTruthy();
    await userEvent.setup().click(screen.getByRole("button", { name: t("box.printRecovery.backToShifts") }));
    expect(onBack).toHaveBeenCalledTimes(1);
    cleanup();

    render(
      <TextsProvider instance={instance}>
        <ClearBoxDialog onConfirm={vi.fn()} onCancel={vi.fn()} />
      </TextsProvider>,
    );
    expect(screen.getByRole("dialog", { name: t("box.confirmClearTitle") })).toHaveTextContent(t("box.confirmClearDetail"));
    cleanup();

    render(
      <TextsProvider instance={instance}>
        <ClosePalletEarlyDialog count={1} capacity={4} onConfirm={vi.fn()} onCancel={vi.fn()} />
      </TextsProvider>,
    );
    expect(screen.getByRole("dialog", { name: t("pallet.earlyClose") })).toHaveTextContent(language === "en" ? "The pallet has 1 of 4 boxes" : "На паллете 1 из 4 коробов");
  });
});

describe("the exception reason dialog", () => {
  it.each([
    ["boxReprint", "en", "Printer jam / no output"],
    ["boxDisassemble", "ru", "Неверное количество"],
    ["palletReprint", "en", "Quality control request"],
    ["palletDisassemble", "ru", "Не те короба на паллете"],
  ] as const)("%s in %s stores the shown text of the chosen reason", async (action, language, shown) => {
    const user = userEvent.setup();
    const onConfirm = vi.fn();
    const t = await inLanguage(language, <ExceptionReasonDialog action={action} busy={false} onConfirm={onConfirm} onCancel={vi.fn()} />);
    const confirm = screen.getByRole("button", { name: action.endsWith("Disassemble") ? t("box.confirmDisassemble") : t("box.confirmReprint") });
    expect(confirm).toHaveProperty("disabled", true);
    await user.click(screen.getByRole("radio", { name: shown }));
    await user.click(confirm);
    expect(onConfirm).toHaveBeenCalledWith(shown);
  });

  it.each([
    ["nothing", "", null],
    ["only blanks", "    ", null],
    ["501 characters", "a".repeat(501), null],
    ["500 characters with blanks around", `  ${"a".repeat(500)}  `, "a".repeat(500)],
    ["one character", "z", "z"],
  ])("an own reason of %s is accepted only with 1 to 500 characters", async (_name, typed, stored) => {
    const user = userEvent.setup();
    const onConfirm = vi.fn();
    const t = await inLanguage("en", <ExceptionReasonDialog action="boxDisassemble" busy={false} onConfirm={onConfirm} onCancel={vi.fn()} />);
    expect(screen.getByRole("dialog")).toHaveTextContent("This SSCC will be retired and cannot be reused.");
    await user.click(screen.getByRole("radio", { name: t("box.reasons.other") }));
    const field = screen.getByRole("textbox", { name: t("box.reasons.other") });
    if (typed !== "") {
      await user.click(field);
      await user.paste(typed);
    }
    const confirm = screen.getByRole("button", { name: t("box.confirmDisassemble") });
    expect(confirm).toHaveProperty("disabled", stored === null);
    await user.click(confirm);
    expect(onConfirm.mock.calls).toEqual(stored === null ? [] : [[stored]]);
  });

  it("groups an SSCC as 1, 9, 7 and 1 digits and leaves anything else as it is", () => {
    expect(groupedSscc(SSCC)).toBe("0 460123400 0100000 5");
    expect(groupedSscc("12345")).toBe("12345");
  });
});
