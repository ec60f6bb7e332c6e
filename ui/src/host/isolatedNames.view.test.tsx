// Names from the server carry direction controls at will: each is drawn
// inside an isolating element on every screen that puts it in a line with
// other text, so that a U+202E in a product name cannot reverse the label,
// number or date beside it.
import { cleanup, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ProductBand, ShiftCard, terminalShiftTotal } from "../floor/cards";
import { createTexts, TextsProvider } from "../foundation/texts";
import { installLayoutShims } from "../foundation/widgets/jsdomShims";
import type { Enrollment } from "./screens/enrollment/useEnrollment";
import { SuccessView } from "./screens/enrollment/EnrollmentViews";
import { StatusBar } from "./shell/StatusBar";

beforeAll(installLayoutShims);
afterEach(cleanup);

// A name that would turn the rest of its line around if it were not isolated.
const hostile = (name: string) => `${name}\u202Eevil\u202D`;

async function inEnglish(ui: ReactElement) {
  const instance = createTexts();
  await instance.changeLanguage("en");
  return render(<TextsProvider instance={instance}>{ui}</TextsProvider>);
}

/** Every element showing exactly `name` is, or sits in, an isolating element holding only it. */
function expectIsolated(name: string) {
  const shown = screen.getAllByText(name);
  for (const element of shown) {
    const isolate = element.closest("bdi");
    expect(isolate, `${JSON.stringify(name)} in <${element.tagName.toLowerCase()}>`).not.toBeNull();
    expect(isolate!.textContent).toBe(name);
  }
}

const names = {
  station: hostile("Station 7"),
  operator: hostile("Anna Petrova"),
  line: hostile("Line 1"),
  shift: hostile("SH-0042"),
  product: hostile("Kefir 1% 900 g"),
  printName: hostile("Kefir 1%"),
  counterparty: hostile("Torgovy Dom"),
  organization: hostile("Dairy"),
};

const screens: Array<[string, () => ReactElement, string[]]> = [
  [
    "the header",
    () => (
      <StatusBar
        stationName={names.station}
        operatorName={names.operator}
        lineName={names.line}
        shiftLabel={names.shift}
        serverReachability="reachable"
        scanner="connected"
        printerConfigured={false}
        syncPending={0}
        syncStuck={false}
        conflicts={0}
        actionsDisabled={false}
        collapsed={false}
      />
    ),
    [names.station, names.operator, names.line, names.shift],
  ],
  [
    "a shift card",
    () => (
      <ShiftCard
        number={names.shift}
        productName={names.product}
        productPrintName={names.printName}
        gtin="04601234567893"
        plannedDate="2026-03-05"
        productionDate={null}
        locale="en-US"
        plannedQty={10}
        mode="aggregation"
        modeLabel="Aggregation"
        palletsEnabled={false}
        status="active"
        statusLabel="Shift active"
        counterpartyName={names.counterparty}
        actionLabel="Rejoin"
        active
        disabled={false}
        onAction={() => undefined}
        db={null}
        productId={null}
      />
    ),
    [names.shift, names.printName, names.product, names.counterparty],
  ],
  [
    "the work screen's product band",
    () => (
      <ProductBand
        productName={names.product}
        counterpartyName={names.counterparty}
        gtin="04601234567893"
        db={null}
        productId={null}
        total={terminalShiftTotal(3, 10)}
        locale="en-US"
      />
    ),
    [names.product, names.counterparty],
  ],
  [
    "the pairing success",
    () => <SuccessView e={{ identity: { organizationName: names.organization, lineName: names.line } } as unknown as Enrollment} />,
    [names.organization, names.line],
  ],
];

describe("server-given names", () => {
  it.each(screens)("%s shows each name isolated", async (_name, ui, shown) => {
    await inEnglish(ui());
    for (const name of shown) expectIsolated(name);
  });
});
