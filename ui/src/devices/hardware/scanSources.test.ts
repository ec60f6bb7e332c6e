import { describe, expect, it, vi } from "vitest";
import { defaultHardwareConfig, type HardwareConfig } from "./hardwareConfig";
import { createKeyboardWedgeScanSource, hardwareScanSource, selectScanSource, withScanActivity } from "./scanSources";

function type(keys: string[], target: EventTarget = window): KeyboardEvent[] {
  return keys.map((key) => {
    const event = new KeyboardEvent("keydown", { key, cancelable: true, bubbles: true });
    target.dispatchEvent(event);
    return event;
  });
}

function wedge() {
  const source = createKeyboardWedgeScanSource(window);
  const scans: string[] = [];
  const stop = source.start((text) => scans.push(text));
  return { source, scans, stop };
}

describe("the keyboard-wedge source", () => {
  it("delivers what was typed up to Enter once, ignoring keys with longer names, and swallows Enter", () => {
    const { scans, stop } = wedge();
    const events = type(["Shift", "A", "B", "ArrowLeft", "C", "F1", "Enter"]);
    expect(scans).toEqual(["ABC"]);
    expect(events.at(-1)!.defaultPrevented).toBe(true);
    type(["Enter"]);
    expect(scans).toEqual(["ABC"]);
    stop();
  });

  it("delivers nothing for Enter alone", () => {
    const { scans, stop } = wedge();
    type(["Enter", "Enter"]);
    expect(scans).toEqual([]);
    stop();
  });

  it("drops keys typed while manual text entry is active, and starts empty when it is switched off", () => {
    const { source, scans, stop } = wedge();
    type(["X", "Y"]);
    source.setManualTextEntryActive(true);
    const [, enter] = type(["1", "Enter"]);
    expect(enter!.defaultPrevented).toBe(false);
    source.setManualTextEntryActive(false);
    type(["Z", "Enter"]);
    expect(scans).toEqual(["Z"]);
    stop();
  });

  it("clears pending input on request and on stop", () => {
    const { source, scans, stop } = wedge();
    type(["1", "2"]);
    source.clearPendingInput();
    type(["3", "Enter"]);
    type(["4"]);
    stop();
    type(["5", "Enter"]);
    expect(scans).toEqual(["3"]);
  });

  it("leaves keys typed into a field to the field: a PIN ended with Enter is not a scan and keeps its Enter", () => {
    const { scans, stop } = wedge();
    const input = document.createElement("input");
    const editable = document.createElement("div");
    editable.setAttribute("contenteditable", "true");
    document.body.append(input, editable);
    const events = type(["1", "2", "3", "4", "Enter"], input);
    expect(events.at(-1)!.defaultPrevented).toBe(false);
    type(["9", "Enter"], editable);
    type(["7", "Enter"]);
    expect(scans).toEqual(["7"]);
    input.remove();
    editable.remove();
    stop();
  });

  it("calls the activity callback before each scan is handed on", () => {
    const order: string[] = [];
    const source = withScanActivity(createKeyboardWedgeScanSource(window), () => order.push("activity"));
    const stop = source.start((text) => order.push(text));
    type(["Q", "Enter"]);
    expect(order).toEqual(["activity", "Q"]);
    source.setManualTextEntryActive(true);
    type(["W", "Enter"]);
    expect(order).toEqual(["activity", "Q"]);
    stop();
  });
});

describe("the hardware scan source", () => {
  function deferredSubscription() {
    let arrive!: (unlisten: () => void) => void;
    let fail!: (e: unknown) => void;
    const unlisten = vi.fn();
    const onScan = vi.fn(() => new Promise<() => void>((res, rej) => ((arrive = res), (fail = rej))));
    return { bridge: { onScan }, unlisten, arrive: () => arrive(unlisten), fail: (e: unknown) => fail(e) };
  }

  it("keeps one native subscription: listeners started after a stop are served by it at once, each line to the listeners started", async () => {
    let deliver!: (line: string) => void;
    const unlisten = vi.fn();
    const bridge = {
      onScan: vi.fn(async (listener: (line: string) => void) => {
        deliver = listener;
        return unlisten;
      }),
    };
    const source = hardwareScanSource(bridge);
    const first: string[] = [];
    const second: string[] = [];
    const stopFirst = source.start((line) => first.push(line));
    await Promise.resolve();
    deliver("A");
    stopFirst();
    const listening = vi.fn();
    const stopSecond = source.start((line) => second.push(line), listening);
    expect(listening).toHaveBeenCalledTimes(1);
    deliver("B");
    stopSecond();
    expect([first, second]).toEqual([["A"], ["B"]]);
    expect(bridge.onScan).toHaveBeenCalledTimes(1);
    expect(unlisten).not.toHaveBeenCalled();
  });

  it("answers a line read while no listener is started as unclaimed, and only then", async () => {
    let deliver!: (line: string) => void;
    const bridge = { onScan: async (listener: (line: string) => void) => ((deliver = listener), () => undefined) };
    const unclaimed: string[] = [];
    const taken: string[] = [];
    const source = hardwareScanSource(bridge, () => undefined, { onUnclaimed: (line) => unclaimed.push(line) });
    const stop = source.start((line) => taken.push(line));
    await Promise.resolve();
    deliver("TAKEN");
    stop();
    deliver("NOBODY");
    expect([taken, unclaimed]).toEqual([["TAKEN"], ["NOBODY"]]);
  });

  it("says it listens only once the subscription stands, and never after a stop or a failed subscription", async () => {
    const table: Array<[string, (sub: ReturnType<typeof deferredSubscription>, stop: () => void) => void, number]> = [
      ["arrived", (sub) => sub.arrive(), 1],
      ["stopped first", (sub, stop) => (stop(), sub.arrive()), 0],
      ["failed", (sub) => sub.fail("event stream closed"), 0],
    ];
    for (const [name, settle, calls] of table) {
      const sub = deferredSubscription();
      const listening = vi.fn();
      const stop = hardwareScanSource(sub.bridge, () => undefined).start(() => {}, listening);
      await Promise.resolve();
      expect(listening, name).not.toHaveBeenCalled();
      settle(sub, stop);
      await new Promise((r) => setTimeout(r, 0));
      expect(listening, name).toHaveBeenCalledTimes(calls);
    }
  });

  it("logs a failed subscription and delivers nothing", async () => {
    const sub = deferredSubscription();
    const log = vi.fn();
    hardwareScanSource(sub.bridge, log).start(() => {});
    sub.fail("event stream closed");
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toHaveBeenCalledWith("station: failed to subscribe to hardware scans", "event stream closed");
  });
});

describe("choosing the scan source", () => {
  it.each<[Partial<HardwareConfig>, string]>([
    [{}, "wedge"],
    [{ scanners: [] }, "wedge"],
    [{ scanner: { port: "COM1", baud: 9600 } }, "hardware"],
    [{ scanners: [{ port: "/dev/ttyACM0", baud: 9600 }] }, "hardware"],
  ])("%j uses the %s source", (members, kind) => {
    expect(selectScanSource({ ...defaultHardwareConfig(), ...members })).toBe(kind);
  });
});
