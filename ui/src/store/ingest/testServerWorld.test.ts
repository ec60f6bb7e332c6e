// @vitest-environment node
// The shifts the test server plans for its line must be ones the station
// accepts: right GTIN check digits, label templates that pass the station's
// own template checks, a duplicate snapshot whose digest is right, and
// bundles that pass the bundle check.
import { describe, expect, it } from "vitest";
import { BackofficeState, SHIFT_WORLD, shiftBundle, shiftWorld } from "../../../../backoffice/src/index";
import { canonicalJsonDigest, gs1CheckDigit, normalizeGtin } from "../../devices/codes";
import { duplicateTemplateRule, parseLabelTemplate } from "../../devices/labels";
import { parseShiftBundle } from "./bundle";
import { buildShiftExecutionScope } from "./scope";
import { formatShiftNumber } from "../../floor/shift";

const world = shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16");

describe("the test server's shift world", () => {
  it.each(world.products.map((p) => [p.name, p.gtin14]))("%s has a GTIN-14 with its check digit", (_name, gtin) => {
    expect(normalizeGtin(gtin)).toBe(gtin);
    expect(gs1CheckDigit(gtin.slice(0, 13))).toBe(Number(gtin[13]));
  });

  it.each(world.labelTemplates.map((t) => [t.name, t.spec]))("template %s passes the template check", (_name, spec) => {
    expect(() => parseLabelTemplate(spec)).not.toThrow();
  });

  it("has a duplicate template that passes the duplicate-label check, and a snapshot with the right digest", () => {
    const validation = world.shifts.find((s) => s.id === SHIFT_WORLD.shifts.validation)!;
    const snapshot = validation.validationPrint!.snapshot as { id: string; name: string; spec: unknown; digest: string };
    expect(() => duplicateTemplateRule(snapshot.spec)).not.toThrow();
    expect(snapshot.digest).toBe(canonicalJsonDigest({ id: snapshot.id, name: snapshot.name, spec: snapshot.spec }));
  });

  it("answers bundles that pass the bundle check and carry an execution scope with the shift's display number", async () => {
    const state = new BackofficeState({ pinIterations: 10_000 });
    await state.seed({ lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }], ...world });
    for (const shift of state.shifts.values()) {
      const bundle = parseShiftBundle(JSON.parse(JSON.stringify(shiftBundle(state, shift))));
      const scope = buildShiftExecutionScope(bundle);
      expect(scope).not.toBeNull();
      expect(scope?.shift.number).toBe(formatShiftNumber(shift.numberMonthKey!, shift.numberSeq!, shift.createdFrom));
    }
  });
});
