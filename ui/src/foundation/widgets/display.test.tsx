import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { Banner } from "./Banner";
import { Card } from "./Card";
import { FlashOverlay } from "./FlashOverlay";
import { PhaseTag, Tag, type Phase } from "./Tag";

// Characters the packed fonts lack: they must be drawn, never typed out.
const UNPACKED_GLYPHS = /[✎◷▸⟳✓⧉✕⊘]/u;

describe("Tag and PhaseTag", () => {
  it("carries its size, tone and option classes, then the caller's", () => {
    render(
      <Tag tone="warn" size="floor" mono wrap className="mine" data-testid="t">
        12
      </Tag>,
    );
    expect(screen.getByTestId("t").className).toBe(
      "dv-tag dv-tag--floor dv-tag--warn dv-tag--mono dv-tag--wrap dv-badge dv-badge--warn mine",
    );
  });

  it.each<[Phase, string, string]>([
    ["draft", "neutral", "✎"],
    ["planned", "info", "◷"],
    ["active", "ok", "▸"],
    ["running", "info", "⟳"],
    ["done", "done", "✓"],
    ["attention", "warn", "!"],
    ["duplicate", "warn", "⧉"],
    ["failed", "error", "✕"],
    ["retired", "neutral", "✕"],
    ["dismantled", "neutral", "⊘"],
    ["none", "neutral", "·"],
  ])("phase %s is a %s tag with the %s mark drawn as a shape", (phase, tone, mark) => {
    render(<PhaseTag phase={phase} label="Смена" data-testid="p" />);
    const tag = screen.getByTestId("p");
    expect(tag).toHaveClass(`dv-tag--${tone}`, "dv-tag--office", "dv-chip", `dv-chip--${phase}`);
    const glyph = tag.querySelector(".dv-tag__glyph")!;
    expect(glyph).toHaveAttribute("aria-hidden", "true");
    expect(glyph.querySelector("svg")).toHaveAttribute("data-glyph", mark);
    expect(tag.textContent).toBe("Смена");
  });
});

describe("Banner", () => {
  it.each([
    ["info", "⟳"],
    ["ok", "✓"],
    ["warn", "⧉"],
    ["error", "✕"],
  ] as const)("a %s banner is an alert with its mark drawn, title, body and action", (tone, mark) => {
    render(
      <Banner tone={tone} title="Нет связи" action={<button>Повторить</button>} data-testid="b">
        Работа продолжается офлайн.
      </Banner>,
    );
    const banner = screen.getByRole("alert");
    expect(banner).toHaveClass("dv-alert", `dv-alert--${tone}`);
    expect(banner.querySelector("svg")).toHaveAttribute("data-glyph", mark);
    expect(banner.textContent).not.toMatch(UNPACKED_GLYPHS);
    expect(screen.getByText("Нет связи")).toHaveClass("dv-alert__title");
    expect(screen.getByText("Работа продолжается офлайн.")).toHaveClass("dv-alert__body");
    expect(screen.getByRole("button", { name: "Повторить" })).toBeInTheDocument();
  });
});

describe("Card", () => {
  it("draws a header only with a title or actions", () => {
    const { container, rerender } = render(<Card>Тело</Card>);
    expect(container.querySelector(".dv-card__header")).toBeNull();
    expect(container.querySelector(".dv-card__body")).toHaveStyle({ padding: "20px" });

    rerender(
      <Card title="Принтеры" titleAs="h2" actions={<button>Добавить</button>} padding={8}>
        Тело
      </Card>,
    );
    expect(screen.getByRole("heading", { level: 2, name: "Принтеры" })).toBeInTheDocument();
    expect(container.querySelector(".dv-card__actions")).toContainElement(screen.getByRole("button"));
    expect(container.querySelector(".dv-card__body")).toHaveStyle({ padding: "8px" });
  });
});

describe("FlashOverlay", () => {
  it.each(["ok", "error", "duplicate"] as const)("a %s flash is an alert over the window carrying its tone", (tone) => {
    render(<FlashOverlay tone={tone} title="Принято" detail="Короб 3" />);
    const flash = screen.getByRole("alert");
    expect(flash).toHaveAttribute("data-tone", tone);
    expect(flash).toHaveStyle({ position: "fixed" });
    expect(flash.querySelector("svg")).toHaveAttribute("width", "96");
    expect(flash).toHaveTextContent("ПринятоКороб 3");
  });
});
