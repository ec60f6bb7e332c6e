// The new-shift screen as drawn, against the real test server: the draft
// that goes to the workstation setup and comes back, the print settings'
// offers under the planning configuration, and the server's refusals.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import type { ScanListener, ScanSource } from "../../devices/hardware";
import { createTexts, TextsProvider } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { defaultHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createStationApiClient } from "../../link/api";
import type { NewShiftScreenProps } from "../orchestration/screenProps";
import { NewShiftScreen } from "./NewShiftScreen";

const W = SHIFT_WORLD;
const KEY = "device-key-1";
const TENANT = "t-1";
const seed = (): SeedData => ({
  tenants: [{ id: TENANT, organizationName: "Org", ssccIssuerPrefix: W.issuerPrefix }],
  lines: [{ id: "line-1", tenantId: TENANT, name: "Line 1" }],
  devices: [{ id: "device-1", tenantId: TENANT, name: "Station", lineId: "line-1", apiKey: KEY }],
  ...shiftWorld({ tenantId: TENANT, lineId: "line-1" }, "2026-12-16"),
});

let bo: Backoffice;
beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
beforeEach(async () => {
  await bo.control.reset(seed());
});
afterEach(cleanup);

// The scanner is the edge of the machine: a source the test feeds by hand.
function scanner(): ScanSource & { scan(text: string): void } {
  const listeners = new Set<ScanListener>();
  return {
    start(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    scan: (text) => listeners.forEach((l) => l(text)),
  };
}

async function show(over: Partial<NewShiftScreenProps> = {}) {
  const texts = createTexts();
  await texts.changeLanguage("en");
  const t = texts.t.bind(texts);
  const setups: unknown[] = [];
  const source = scanner();
  const props: NewShiftScreenProps = {
    client: createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: KEY }, { timeoutMs: 10_000 }),
    hardware: defaultHardwareConfig(),
    scanSource: source,
    acquireShiftEntry: () => ({ isCurrent: () => true, release: () => undefined }),
    onStarted: async () => undefined,
    onBack: () => undefined,
    onSetup: (draft) => void setups.push(draft),
    initialDraft: null,
    isCurrent: () => true,
    ...over,
  };
  const view = render(
    <TextsProvider instance={texts}>
      <NewShiftScreen {...props} />
    </TextsProvider>,
  );
  return { t, setups, source, view };
}

const click = (name: string) => act(() => fireEvent.click(screen.getByRole("button", { name })));

async function findKefir(t: (key: string) => string, typed = "04601234567893") {
  const field = screen.getByLabelText(t("shifts.gtinPrompt"));
  fireEvent.change(field, { target: { value: typed } });
  fireEvent.submit(field.closest("form")!);
  await screen.findByText("Kefir 1% 900 g");
}

describe("the new-shift screen", () => {
  it("without a duplicate printer offers the printer settings and hands the draft there; back from setup it is as it was", async () => {
    const { t, setups, view } = await show();
    await findKefir(t as never);
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printOff") }));
    const print = await screen.findByRole("checkbox", { name: t("shifts.printDuplicate") });
    act(() => fireEvent.click(print));
    act(() => fireEvent.click(screen.getByRole("checkbox", { name: t("shifts.requireProductLabelVerification") })));
    expect(screen.getByText(t("shifts.printNoneHint"))).toBeInTheDocument();
    click(t("shifts.selectProductTemplate"));
    const option = await screen.findByRole("button", { name: /Product duplicate 40×25/ });
    expect(option).toHaveTextContent("40×25 mm");
    act(() => fireEvent.click(option));
    click(t("shifts.applyPrintSettings"));
    click(t("shifts.start"));
    expect(await screen.findByText(t("shifts.printHardwareRequired"))).toBeInTheDocument();
    expect(bo.control.requests({ method: "POST", path: "/shifts" })).toHaveLength(0);

    click(t("shifts.printerSettings"));
    expect(setups).toHaveLength(1);
    view.unmount();

    await show({ initialDraft: setups[0] });
    expect(screen.getByText("Kefir 1% 900 g")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: t("shifts.printSettingsEntry", { mode: t("shifts.printDuplicateShort") }) })).toBeInTheDocument();
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printDuplicateShort") }));
    await screen.findByRole("checkbox", { name: t("shifts.printDuplicate") });
    expect(screen.getByRole("checkbox", { name: t("shifts.printDuplicate") })).toBeChecked();
    expect(screen.getByRole("checkbox", { name: t("shifts.requireProductLabelVerification") })).not.toBeChecked();
  });

  it("shows the product's and the templates' names from the server isolated from the text beside them", async () => {
    const { t } = await show();
    await findKefir(t as never);
    expect(screen.getByText("Kefir 1% 900 g").closest("bdi")?.textContent).toBe("Kefir 1% 900 g");
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printOff") }));
    const print = await screen.findByRole("checkbox", { name: t("shifts.printDuplicate") });
    act(() => fireEvent.click(print));
    click(t("shifts.selectProductTemplate"));
    const option = await screen.findByRole("button", { name: /Product duplicate 40×25/ });
    const name = option.querySelector(".new-shift__template-name")!;
    expect(name.firstElementChild?.tagName).toBe("BDI");
    expect(name.firstElementChild?.textContent).toBe(name.textContent);
  });

  it("offers printing and reprocessing only under the server's protocols", async () => {
    bo.control.newShifts.setPlanningConfig(TENANT, { validationReprocessingProtocol: null });
    const { t } = await show();
    await findKefir(t as never);
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printOff") }));
    const duplicate = await screen.findByRole("checkbox", { name: t("shifts.printDuplicate") });
    act(() => fireEvent.click(duplicate));
    expect(await screen.findByText(t("shifts.reprocessingUnavailable"))).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: t("shifts.allowPreviouslyAcceptedCodes") })).toBeDisabled();
    click(t("shifts.back"));

    bo.control.newShifts.setPlanningConfig(TENANT, { validationPrintProtocol: null });
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printOff") }));
    expect(await screen.findByText(t("shifts.printUnavailable"))).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: t("shifts.printDuplicate") })).toBeDisabled();
    expect(screen.getByText(t("shifts.printCopyHint"))).toBeInTheDocument();

    bo.control.fault({ method: "GET", path: "/shifts/planning-config", status: 200, body: { validationPrintProtocol: ["v1"] }, times: 1 });
    click(t("shifts.back"));
    click(t("shifts.printSettingsEntry", { mode: t("shifts.printOff") }));
    expect(await screen.findByText(t("shifts.printSettingsLoadFailed"))).toBeInTheDocument();
    click(t("shifts.retryPrintSettings"));
    expect(await screen.findByText(t("shifts.printUnavailable"))).toBeInTheDocument();
  });

  it("shows the server's refusal of a lookup, and takes a scanned GTIN", async () => {
    const { t, source } = await show();
    bo.control.fault({ method: "POST", path: "/products/gtin-check", status: 503, body: { message: "Catalogue is being rebuilt" }, times: 1 });
    act(() => source.scan("04601234567893"));
    expect(await screen.findByText("Catalogue is being rebuilt")).toBeInTheDocument();
    act(() => source.scan("04601234567893"));
    expect(await screen.findByText("Kefir 1% 900 g")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Catalogue is being rebuilt")).toBeNull());
    // Once found, scans belong to no one here.
    act(() => source.scan("not a gtin"));
    expect(screen.queryByText(t("shifts.gtinInvalid"))).toBeNull();
  });

  it("a marking code typed into the field by a keyboard scanner finds its product", async () => {
    const { t } = await show();
    await findKefir(t as never, "010460123456789321SERIAL-7");
  });
});
