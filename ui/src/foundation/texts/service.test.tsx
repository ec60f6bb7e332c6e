import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { TextKey } from "./keys";
import { catalogues, createTexts, texts, translate, TextsProvider, typedTranslate, useTexts } from "./service";

describe("translate", () => {
  it("shows Russian", () => {
    expect(texts.language).toBe("ru");
    expect(translate("app.title")).toBe("Дорвейн — Станция");
  });

  it.each([
    [1, "1 позиция"],
    [3, "3 позиции"],
    [5, "5 позиций"],
    [11, "11 позиций"],
    [21, "21 позиция"],
    [22, "22 позиции"],
    [101, "101 позиция"],
    [0, "0 позиций"],
  ])("chooses the Russian plural form for %i", (count, text) => {
    expect(translate("box.closedItems", { count })).toBe(text);
  });

  it("counts in the singular pending text", () => {
    expect(translate("updates.pending", { count: 21 })).toBe("21 операция ещё ожидает отправки");
  });

  it("puts values in place of placeholders", () => {
    expect(translate("signal.firstSeen", { time: "10:42" })).toBe("Первый скан в 10:42");
    expect(translate("conflicts.page", { page: 2, pageCount: 7 })).toBe("Страница 2 из 7");
  });

  it("shows an unknown key as its own text", () => {
    const loose = translate as unknown as (key: string) => string;
    expect(loose("no.such")).toBe("no.such");
    expect(loose("app.no.such")).toBe("app.no.such");
  });

  it("rejects a misspelt key at build time", () => {
    // @ts-expect-error "app.titel" is not a key
    expect(translate("app.titel")).toBe("app.titel");
    // @ts-expect-error a text with a placeholder needs its value
    expect(translate("signal.firstSeen")).toBe("Первый скан в {{time}}");
    // @ts-expect-error a misspelt placeholder name
    expect(translate("signal.firstSeen", { tiem: "10:42" })).toBe("Первый скан в {{time}}");
    // @ts-expect-error a plural text needs its count, as a number
    void translate("box.closedItems", { count: "3" });
    // @ts-expect-error ... and cannot do without it
    void translate("box.closedItems");
    // @ts-expect-error the i18next instance itself knows the keys too
    expect(texts.t("app.titel")).toBe("app.titel");
  });

  // Scanned codes and server texts end up in placeholders; none of them may
  // turn into markup, another text, or a reordered string.
  it.each([
    ["<b>x</b>"],
    ["{{name}}"],
    ["{{received}}"],
    ["$t(app.title)"],
    ["$t(signal.ok) {{count}}"],
    ["$& $$ $' $`"],
    ["010460123456789021abc\u001d91EE10"],
  ])("inserts %j unchanged", (value) => {
    expect(translate("setup.scannerCheckMismatch", { received: value })).toBe(`Получен другой код: ${value}`);
  });

  it("keeps values apart from the service's own options", () => {
    const t = typedTranslate(texts.t.bind(texts) as never);
    const options = { name: "Иванов", lng: "en", ns: "other", defaultValue: "x" };
    expect((t as unknown as (k: string, v: object) => string)("login.pinFor", options)).toBe("Введите ПИН-код: Иванов");
  });
});

describe("text service settings", () => {
  it("treats an empty text as missing and falls back to Russian", () => {
    const instance = createTexts();
    void instance.changeLanguage("en");
    const t = typedTranslate(instance.t.bind(instance) as never);
    expect(t("app.booting")).toBe("Loading station…");
    instance.addResource("en", "translation", "app.booting", "");
    expect(t("app.booting")).toBe("Загрузка станции…");
    instance.addResource("ru", "translation", "app.booting", "");
    expect(t("app.booting")).toBe("app.booting");
  });

  it("uses English plural rules for English", () => {
    const instance = createTexts();
    void instance.changeLanguage("en");
    const t = typedTranslate(instance.t.bind(instance) as never);
    expect(t("box.closedItems", { count: 1 })).toBe("1 item");
    expect(t("box.closedItems", { count: 3 })).toBe("3 items");
    expect(t("box.closedItems", { count: 21 })).toBe("21 items");
  });

  it("does not share state between instances", () => {
    const other = createTexts();
    other.addResource("ru", "translation", "app.title", "changed");
    expect(other.t("app.title")).toBe("changed");
    expect(translate("app.title")).toBe("Дорвейн — Станция");
    expect(createTexts().t("app.title")).toBe("Дорвейн — Станция");
    expect(catalogues.ru.app.title).toBe("Дорвейн — Станция");
  });
});

function Mismatch({ received, textKey = "setup.scannerCheckMismatch" }: { received: string; textKey?: TextKey }) {
  const { t } = useTexts();
  return <p data-testid="text">{textKey === "setup.scannerCheckMismatch" ? t(textKey, { received }) : t("app.title")}</p>;
}

describe("useTexts", () => {
  afterEach(cleanup);

  it("finds the page's service without a provider, whatever else was created", () => {
    const other = createTexts();
    void other.changeLanguage("en");
    render(<Mismatch received="" textKey="app.title" />);
    expect(screen.getByTestId("text").textContent).toBe("Дорвейн — Станция");
  });

  it.each([["<b>x</b>"], ["<img src=x onerror=alert(1)>"], ["{{name}}"], ["$t(app.title)"]])(
    "renders %j as text, not markup",
    (received) => {
      const { container } = render(
        <TextsProvider>
          <Mismatch received={received} />
        </TextsProvider>,
      );
      expect(screen.getByTestId("text").textContent).toBe(`Получен другой код: ${received}`);
      expect(container.querySelector("b, img")).toBeNull();
    },
  );

  it("re-renders when the language changes", async () => {
    const instance = createTexts();
    render(
      <TextsProvider instance={instance}>
        <Mismatch received="" textKey="app.title" />
      </TextsProvider>,
    );
    expect(screen.getByTestId("text").textContent).toBe("Дорвейн — Станция");
    await act(async () => {
      await instance.changeLanguage("en");
    });
    expect(screen.getByTestId("text").textContent).toBe("Dorvane — Station");
  });
});
