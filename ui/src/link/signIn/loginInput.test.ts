// @vitest-environment node
import { describe, expect, it } from "vitest";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { normalizeLoginInput, searchOperatorsByName } from "./loginInput";

describe("normalizeLoginInput", () => {
  it.each<[string, string | null]>([
    ["1", "001"],
    ["12", "012"],
    ["001", "001"],
    ["1234", "1234"],
    ["123456789012", "123456789012"],
    ["1234567890123", null],
    ["", null],
    ["12a", null],
    [" 12", null],
    ["١٢", null], // Arabic-Indic digits are not personnel numbers
  ])("%j gives %j", (typed, expected) => {
    expect(normalizeLoginInput(typed)).toBe(expected);
  });
});

describe("searchOperatorsByName", () => {
  const roster = [
    operator("op-1", { name: "Anna Petrova" }),
    operator("op-2", { name: "Petr Annin" }),
    operator("op-3", { name: "anna  Ivanova" }),
    operator("op-4", { name: "Anna Petrova", active: false }),
    operator("op-5", { name: "Anna Sidorova", login: "" }),
    operator("op-6", { name: "Anna Kuznetsova", login: "12" }),
    operator("op-7", { name: "Вера Анненкова" }),
  ];
  const names = (query: string) => searchOperatorsByName(roster, query).map((m) => `${m.operatorId} ${m.name}`);

  it("matches a trimmed, lower-cased query with collapsed blanks", () => {
    expect(names("  ANNA ")).toEqual(["op-3 anna  Ivanova", "op-1 Anna Petrova"]);
    expect(names("Ann")).toEqual(["op-3 anna  Ivanova", "op-1 Anna Petrova", "op-2 Petr Annin"]);
    expect(names("anna\t petr")).toEqual(["op-1 Anna Petrova"]);
  });

  it("needs the words in their order, and two letters", () => {
    expect(names("petr anna")).toEqual([]);
    expect(names("a")).toEqual([]);
    expect(names("1 2")).toEqual([]);
    expect(names("ан")).toEqual(["op-7 Вера Анненкова"]);
  });

  it("answers only active operators with a personnel number of 3 to 12 digits, as id, name and login", () => {
    expect(searchOperatorsByName(roster, "anna p")).toEqual([{ operatorId: "op-1", name: "Anna Petrova", login: "001" }]);
  });

  it("keeps five of six matches, by lower-cased name and then operator id", () => {
    const six = ["Olga B", "olga a", "Olga C", "Olga A", "OLGA D", "Olga E"].map((name, i) => operator(`op-${9 - i}`, { name }));
    expect(searchOperatorsByName(six, "ol").map((m) => `${m.name}/${m.operatorId}`)).toEqual([
      "Olga A/op-6",
      "olga a/op-8",
      "Olga B/op-9",
      "Olga C/op-7",
      "OLGA D/op-5",
    ]);
  });
});
