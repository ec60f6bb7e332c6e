import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { translate as t } from "../../foundation/texts";
import { FLOOR_CHUNK_LOG, floorChunk, type FloorFactory } from "./floorChunk";
import type { FloorProps } from "./slots";

const props = {} as FloorProps;

function factory(failures = 0) {
  let calls = 0;
  let release: () => void = () => undefined;
  const gate = new Promise<void>((resolve) => (release = resolve));
  const make: FloorFactory = async () => {
    calls += 1;
    await gate;
    if (calls <= failures) throw new Error("chunk failed");
    return function LoadedFloor() {
      return <p>the floor</p>;
    };
  };
  return { make, calls: () => calls, release: () => release() };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the floor's chunk", () => {
  it("shows the loading screen until the floor is loaded, and loads it once for every mount", async () => {
    const f = factory();
    const { Floor } = floorChunk(f.make);
    const first = render(<Floor {...props} />);
    expect(screen.getByText(t("app.booting"))).toBeTruthy();
    await act(async () => f.release());
    expect(await screen.findByText("the floor")).toBeTruthy();
    first.unmount();
    render(<Floor {...props} />);
    expect(screen.getByText("the floor")).toBeTruthy();
    expect(f.calls()).toBe(1);
  });

  it("loads ahead when asked, once however often it is asked", async () => {
    const f = factory();
    const chunk = floorChunk(f.make);
    chunk.preload();
    chunk.preload();
    f.release();
    render(<chunk.Floor {...props} />);
    expect(await screen.findByText("the floor")).toBeTruthy();
    expect(f.calls()).toBe(1);
  });

  it("tries a failed load again, logging each failure, while the floor shows it is loading", async () => {
    vi.useFakeTimers();
    const f = factory(2);
    const log = vi.fn();
    const { Floor } = floorChunk(f.make, { log, retryMs: 1000 });
    render(<Floor {...props} />);
    f.release();
    await act(async () => vi.advanceTimersByTimeAsync(999));
    expect(log).toHaveBeenCalledTimes(1);
    expect(screen.getByText(t("app.booting"))).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(log).toHaveBeenCalledTimes(2);
    expect(log).toHaveBeenCalledWith(FLOOR_CHUNK_LOG, expect.any(Error));
    expect(screen.getByText("the floor")).toBeTruthy();
    expect(f.calls()).toBe(3);
  });
});
