import { describe, expect, it } from "vitest";
import { codeTables, keyForCode, reconciliationReasonKeys } from "./codeKeys";
import type { TextKey } from "./keys";
import { createTexts } from "./service";

const loose = (t: (key: string) => string) => t;

describe.each(Object.entries(codeTables))("%s codes", (_name, { codes, keys }) => {
  it("map every code, and nothing else, to a key", () => {
    expect(Object.keys(keys).sort()).toEqual([...codes].sort());
    expect(new Set(codes).size).toBe(codes.length);
  });

  it.each(["ru", "en"])("have a text for every code in %s", (language) => {
    const instance = createTexts();
    void instance.changeLanguage(language);
    const t = loose(instance.t.bind(instance) as never);
    for (const code of codes) {
      const key = (keys as Readonly<Record<string, TextKey>>)[code] ?? "";
      // a key without a text comes back as itself
      expect(instance.exists(key, { lng: language, fallbackLng: false }), `${code} → ${key}`).toBe(true);
      expect(t(key)).not.toBe(key);
    }
  });
});

describe("keyForCode", () => {
  it.each([
    ["count_mismatch", "boxReconciliation.reason.count_mismatch"],
    ["server_invented_reason", null],
    ["", null],
    ["constructor", null],
    ["__proto__", null],
    ["toString", null],
    ["hasOwnProperty", null],
  ])("finds %j as %j", (code, key) => {
    expect(keyForCode(reconciliationReasonKeys, code)).toBe(key);
  });
});
