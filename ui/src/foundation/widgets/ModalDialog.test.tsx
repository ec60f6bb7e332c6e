import { beforeAll, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { ModalDialog } from "./ModalDialog";
import { Button } from "./Button";
import { SelectField } from "./SelectField";
import { DatePicker } from "./DatePicker";
import { installLayoutShims } from "./jsdomShims";
import { patience } from "../../../test/patience";

beforeAll(installLayoutShims);

function Nested({ backDisabled = false }: { backDisabled?: boolean }) {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <Button onClick={() => setOuter(true)}>Открыть</Button>
      <ModalDialog open={outer} title="Внешний" onClose={() => setOuter(false)} backLabel="Назад внешний">
        <Button onClick={() => setInner(true)}>Подробнее</Button>
        <Button>Ещё</Button>
        <ModalDialog
          open={inner}
          title="Внутренний"
          onClose={() => setInner(false)}
          backLabel="Назад внутренний"
          backDisabled={backDisabled}
          footer={<Button>Готово</Button>}
        >
          <input aria-label="Поле" />
        </ModalDialog>
      </ModalDialog>
    </>
  );
}

describe("ModalDialog", () => {
  it("renders nothing while closed", () => {
    render(<ModalDialog open={false} title="T" onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes nested dialogs one at a time with Escape and gives the focus back to each opener", async () => {
    const user = userEvent.setup();
    render(<Nested />);
    const opener = screen.getByRole("button", { name: "Открыть" });
    await user.click(opener);
    const outer = screen.getByRole("dialog", { name: "Внешний" });
    expect(outer).toHaveAttribute("aria-modal", "true");
    // The first focusable element of the dialog is its back button.
    expect(screen.getByRole("button", { name: "Назад внешний" })).toHaveFocus();

    const more = screen.getByRole("button", { name: "Подробнее" });
    await user.click(more);
    expect(screen.getByRole("dialog", { name: "Внутренний" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Назад внутренний" })).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Внутренний" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Внешний" })).toBeInTheDocument();
    expect(more).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });

  it("keeps Tab inside the top dialog in both directions", async () => {
    const user = userEvent.setup();
    render(<Nested />);
    await user.click(screen.getByRole("button", { name: "Открыть" }));
    await user.click(screen.getByRole("button", { name: "Подробнее" }));
    const back = screen.getByRole("button", { name: "Назад внутренний" });
    const field = screen.getByRole("textbox", { name: "Поле" });
    const done = screen.getByRole("button", { name: "Готово" });
    expect(back).toHaveFocus();

    await user.tab();
    expect(field).toHaveFocus();
    await user.tab();
    expect(done).toHaveFocus();
    await user.tab();
    expect(back).toHaveFocus();
    await user.tab({ shift: true });
    expect(done).toHaveFocus();
  });

  it("from the dialog element itself Tab goes to the first element and Shift+Tab to the last", async () => {
    const user = userEvent.setup();
    render(
      <ModalDialog open title="Сообщение" onClose={() => {}} initialFocus="dialog" footer={<Button>Понятно</Button>} backLabel="Назад" />,
    );
    const dialog = screen.getByRole("dialog", { name: "Сообщение" });
    expect(dialog).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole("button", { name: "Понятно" })).toHaveFocus();
    act(() => dialog.focus());
    await user.tab();
    expect(screen.getByRole("button", { name: "Назад" })).toHaveFocus();
  });

  it("with back disabled ignores Escape and disables its back button", async () => {
    const user = userEvent.setup();
    render(<Nested backDisabled />);
    await user.click(screen.getByRole("button", { name: "Открыть" }));
    await user.click(screen.getByRole("button", { name: "Подробнее" }));
    expect(screen.getByRole("button", { name: "Назад внутренний" })).toBeDisabled();
    // The first usable element takes the focus instead of the disabled back button.
    expect(screen.getByRole("textbox", { name: "Поле" })).toHaveFocus();
    await user.keyboard("{Escape}");
    // Neither the inner dialog nor, through it, the outer one closes.
    expect(screen.getByRole("dialog", { name: "Внутренний" })).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Внешний" })).toBeInTheDocument();
  });

  it("leaves Escape to a control inside that already handled it", async () => {
    const user = userEvent.setup();
    let closed = 0;
    render(
      <ModalDialog open title="T" onClose={() => (closed += 1)} backLabel="Назад">
        <input aria-label="Поиск" onKeyDown={(event) => event.key === "Escape" && event.preventDefault()} />
      </ModalDialog>,
    );
    await user.click(screen.getByRole("textbox"));
    await user.keyboard("{Escape}");
    expect(closed).toBe(0);
    await user.click(screen.getByRole("button", { name: "Назад" }));
    expect(closed).toBe(1);
  });

  it.each(["list", "date"])("lets Escape close an open %s panel inside it before the dialog itself", async (kind) => {
    const user = userEvent.setup();
    let closed = 0;
    render(
      <ModalDialog open title="T" onClose={() => (closed += 1)} backLabel="Назад">
        {kind === "list" ? (
          <SelectField label="Линия" options={["A", "B"]} value="A" onValueChange={() => {}} />
        ) : (
          <DatePicker label="Дата" value="2024-02-29" onValueChange={() => {}} />
        )}
      </ModalDialog>,
    );
    await user.click(screen.getByRole(kind === "list" ? "combobox" : "button", { name: kind === "list" ? "Линия" : "Дата" }));
    const panel = kind === "list" ? await screen.findByRole("listbox") : await screen.findByRole("dialog", { name: "Календарь" });
    await user.keyboard("{Escape}");
    expect(panel).not.toBeInTheDocument();
    expect(closed).toBe(0);
    await user.keyboard("{Escape}");
    expect(closed).toBe(1);
  });

  it("keeps Tab and Shift+Tab inside an open date panel, so the month buttons are reached from the days", async () => {
    const user = userEvent.setup();
    render(
      <ModalDialog open title="T" onClose={() => {}} backLabel="Назад">
        <Button>Перед</Button>
        <DatePicker label="Дата" value="2024-02-29" onValueChange={() => {}} />
        <Button>После</Button>
      </ModalDialog>,
    );
    await user.click(screen.getByRole("button", { name: "Дата" }));
    const panel = await screen.findByRole("dialog", { name: "Календарь" });
    const day = screen.getByRole("button", { name: "29 февраля 2024" });
    await vi.waitFor(() => expect(day).toHaveFocus(), patience);
    const next = screen.getByRole("button", { name: "Следующий месяц" });
    const previous = screen.getByRole("button", { name: "Предыдущий месяц" });

    // Backwards from the day through both month buttons and round again.
    for (const expected of [next, previous, day, next]) {
      await user.keyboard("{Shift>}{Tab}{/Shift}");
      expect(expected).toHaveFocus();
      expect(panel).toBeInTheDocument();
    }
    // Forwards round the same three.
    for (const expected of [day, previous, next]) {
      await user.keyboard("{Tab}");
      expect(expected).toHaveFocus();
    }
    await user.click(previous);
    expect(panel).toHaveTextContent("Январь 2024");
    expect(panel).toBeInTheDocument();
  });

  it("places the back button in the footer when asked, with the Russian label by default", () => {
    render(<ModalDialog open title="T" onClose={() => {}} backPlacement="footer" />);
    const back = screen.getByRole("button", { name: "Назад" });
    expect(back.closest(".dv-full-screen-dialog__footer")).not.toBeNull();
  });
});
