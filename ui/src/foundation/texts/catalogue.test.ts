import { describe, expect, it } from "vitest";
import { cabinetAddress } from "./buildSettings";
import { en } from "./en";
import { ru } from "./ru";

type Tree = { readonly [name: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === "string" ? [[prefix + name, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}

const languages = { ru: new Map(leaves(ru)), en: new Map(leaves(en)) };

const GROUP_SIZES: [string, number][] = [
  ["app", 5],
  ["windowMode", 14],
  ["operatorSwitch", 9],
  ["legacyIdentity", 6],
  ["enroll", 47],
  ["login", 31],
  ["shifts", 94],
  ["inventory", 144],
  ["shell", 30],
  ["boxReconciliation", 28],
  ["updates", 52],
  ["signal", 6],
  ["work", 58],
  ["setup", 100],
  ["conflicts", 18],
  ["box", 95],
  ["pallet", 46],
  ["productLabels", 61],
  ["printerRouting", 14],
  ["replacement", 19],
];

const PLACEHOLDER_NAMES = [
  "count", "number", "name", "time", "capacity", "page", "pageCount", "port", "boxes", "date",
  "version", "received", "scans", "inventoryScans", "productLabels", "exceptions", "closes",
  "device", "tenant", "server", "conflicts", "quarantined", "unknownPrints", "width", "height",
  "mode", "line", "position", "status", "percent", "value", "planned", "actual", "terminal",
  "items", "matched", "total", "id",
];

const PLURAL_KEYS = [
  "inventory.taskCount",
  "updates.pending",
  "work.exitPending",
  "box.closedItems",
  "box.hiddenByFilter",
  "pallet.boxCount",
  "pallet.remaining",
];

const placeholders = (text: string) => [...text.matchAll(/\{\{(.*?)\}\}/g)].map((m) => m[1]).sort();

describe.each(Object.entries(languages))("%s catalogue", (_language, texts) => {
  it("holds 877 keys in the twenty groups", () => {
    expect(texts.size).toBe(877);
    const groups = [...new Set([...texts.keys()].map((key) => key.split(".")[0]))];
    expect(groups).toEqual(GROUP_SIZES.map(([group]) => group));
    expect(GROUP_SIZES.reduce((sum, [, size]) => sum + size, 0)).toBe(877);
  });

  it.each(GROUP_SIZES)("group %s has %i keys", (group, size) => {
    expect([...texts.keys()].filter((key) => key.startsWith(`${group}.`))).toHaveLength(size);
  });

  it("has no empty text and no markup", () => {
    for (const [key, text] of texts) {
      expect(text.trim(), key).not.toBe("");
      expect(text, key).not.toMatch(/[<>]/);
    }
  });

  it("writes placeholders only as known names in double braces", () => {
    for (const [key, text] of texts) {
      for (const name of placeholders(text)) expect(PLACEHOLDER_NAMES, key).toContain(name);
      // a lone or mistyped brace would be shown to the operator as it is
      expect(text.replace(/\{\{[A-Za-z]+\}\}/g, ""), key).not.toMatch(/[{}]/);
    }
  });

  it("gives every plural text all four forms with the count", () => {
    const plural = [...texts.keys()].filter((key) => /_(one|few|many|other)$/.test(key));
    expect(plural).toHaveLength(PLURAL_KEYS.length * 4);
    for (const base of PLURAL_KEYS) {
      for (const form of ["one", "few", "many", "other"]) {
        expect(texts.get(`${base}_${form}`), `${base}_${form}`).toContain("{{count}}");
      }
    }
  });
});

describe("both catalogues", () => {
  it("have the same keys in the same order", () => {
    expect([...languages.en.keys()]).toEqual([...languages.ru.keys()]);
  });

  it("use the same placeholders for every key", () => {
    for (const [key, text] of languages.ru) {
      expect(placeholders(languages.en.get(key) ?? ""), key).toEqual(placeholders(text));
    }
  });

  it("use every known placeholder name somewhere", () => {
    const used = new Set([...languages.ru.values()].flatMap(placeholders));
    expect([...used].sort()).toEqual([...PLACEHOLDER_NAMES].sort());
  });

  it("show the administration site address of this build", () => {
    expect(cabinetAddress).not.toBe("");
    expect(languages.ru.get("enroll.cabinetAddress")).toBe(cabinetAddress);
    expect(languages.en.get("enroll.cabinetAddress")).toBe(cabinetAddress);
  });
});

describe("texts kept exactly, typography included", () => {
  it.each([
    ["app.title", "Дорвейн — Станция", "Dorvane — Station"],
    ["app.booting", "Загрузка станции…", "Loading station…"],
    [
      "app.databaseFailed",
      "Не удалось подготовить локальную базу данных станции. Перезапустите станцию или обратитесь в поддержку.",
      "The local database of the station could not be prepared. Restart the station or contact support.",
    ],
    ["updates.source.primary", "Источник: Dorvane (Yandex)", "Source: Dorvane (Yandex)"],
    ["enroll.savedIdentity", "Сохранённое устройство: {{device}} · {{tenant}} · {{server}}", "Saved device: {{device}} · {{tenant}} · {{server}}"],
    ["login.nameSearchPrompt", "Введите первые 2–3 буквы имени", "Enter the first 2–3 letters of your name"],
    ["shifts.templateMeta", "{{width}}×{{height}} мм", "{{width}}×{{height}} mm"],
    ["work.boxNumber", "Короб № {{number}}", "Box no. {{number}}"],
    ["signal.firstSeen", "Первый скан в {{time}}", "First scanned at {{time}}"],
    [
      "setup.removePrinterDetail",
      "«{{name}}» будет удалён с этой станции. Его виды этикеток останутся без назначения. Подготовленные задания сохранят свой принтер.",
      "“{{name}}” will be removed from this station. Its label types will be left unassigned. Prepared print jobs keep their saved destination.",
    ],
  ])("%s", (key, russian, english) => {
    expect(languages.ru.get(key)).toBe(russian);
    expect(languages.en.get(key)).toBe(english);
  });

  it("counts in the singular Russian text too, since that form also covers 21, 31, 101…", () => {
    expect(languages.ru.get("updates.pending_one")).toBe("{{count}} операция ещё ожидает отправки");
  });

  it("words the Russian confirmation of a box left without its label", () => {
    expect(languages.ru.get("box.printRecovery.confirmDetail")).toMatch(/^Короб уже закрыт\. /);
    expect(languages.en.get("box.printRecovery.confirmDetail")).toBe("The box is already closed. It must be labelled later.");
  });
});
