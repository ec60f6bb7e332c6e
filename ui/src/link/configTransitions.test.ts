// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { ConfigTransitionQueue, resetCredential, type CommitRequest } from "./configTransitions";
import { configCommands, type InvokeFn, type StationConfigRecord } from "./stationConfig";

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function request<T>(queue: ConfigTransitionQueue, transition: () => Promise<T>, published: T[], isOriginCurrent = () => true): CommitRequest<T> {
  return { generation: queue.begin(), isOriginCurrent, transition, publish: (r) => published.push(r) };
}

describe("ConfigTransitionQueue", () => {
  it("begin A, begin B: A is stale and unpublished, B commits", async () => {
    const queue = new ConfigTransitionQueue();
    const published: string[] = [];
    const a = request(queue, async () => "A", published);
    const b = request(queue, async () => "B", published);
    expect(await Promise.all([queue.commit(a), queue.commit(b)])).toEqual(["stale", "committed"]);
    expect(published).toEqual(["B"]);
  });

  it("a transition overtaken while it runs finishes its work but is not published", async () => {
    const queue = new ConfigTransitionQueue();
    const published: string[] = [];
    const gate = deferred();
    let worked = false;
    const a = queue.commit(
      request(queue, async () => {
        await gate.promise;
        worked = true;
        return "A";
      }, published),
    );
    await Promise.resolve();
    queue.begin();
    gate.resolve();
    expect(await a).toBe("stale");
    expect(worked).toBe(true);
    expect(published).toEqual([]);
  });

  it("sealed while waiting in the queue: never runs", async () => {
    const queue = new ConfigTransitionQueue();
    const gate = deferred();
    const first = queue.commit(request(queue, () => gate.promise, []));
    const run = vi.fn(async () => "late");
    const waiting = request(queue, run, []);
    const outcome = queue.commit(waiting);
    queue.seal();
    gate.resolve();
    expect(await first).toBe("stale");
    expect(await outcome).toBe("stale");
    expect(run).not.toHaveBeenCalled();
  });

  it("runs transitions one after another in commit order; a failure does not block the next", async () => {
    const queue = new ConfigTransitionQueue();
    const events: string[] = [];
    const gate = deferred();
    const g1 = { value: 0 };
    const commits = [
      queue.commit({
        generation: g1,
        isOriginCurrent: () => true,
        transition: async () => {
          events.push("1 start");
          await gate.promise;
          events.push("1 end");
          throw new Error("write failed");
        },
        publish: () => events.push("1 published"),
      }),
      queue.commit({
        generation: g1,
        isOriginCurrent: () => true,
        transition: async () => {
          events.push("2 start");
          return 2;
        },
        publish: () => events.push("2 published"),
      }),
    ];
    gate.resolve();
    const [first, second] = await Promise.allSettled(commits);
    expect(first).toMatchObject({ status: "rejected", reason: new Error("write failed") });
    expect(second).toEqual({ status: "fulfilled", value: "committed" });
    expect(events).toEqual(["1 start", "1 end", "2 start", "2 published"]);
  });

  it("a changed origin makes the commit stale, before or after the transition", async () => {
    const queue = new ConfigTransitionQueue();
    const run = vi.fn(async () => "x");
    expect(await queue.commit(request(queue, run, [], () => false))).toBe("stale");
    expect(run).not.toHaveBeenCalled();

    let current = true;
    const published: string[] = [];
    const outcome = await queue.commit(
      request(queue, async () => {
        current = false;
        return "y";
      }, published, () => current),
    );
    expect(outcome).toBe("stale");
    expect(published).toEqual([]);
  });

  it("run publishes a plain transition, and fails with the superseded text when overtaken", async () => {
    const queue = new ConfigTransitionQueue();
    const published: number[] = [];
    expect(await queue.run(async () => 1, (r) => published.push(r))).toBe(1);
    const overtaken = queue.run(async () => {
      queue.begin();
      return 2;
    }, (r) => published.push(r));
    await expect(overtaken).rejects.toThrow("config transition superseded");
    expect(published).toEqual([1]);
  });
});

describe("resetCredential", () => {
  const enrolled: StationConfigRecord = {
    machineId: "m-1",
    tenantId: "t-1",
    deviceId: "d-1",
    deviceName: "Station",
    apiKey: "secret",
    serverUrl: "https://bo.example",
  };
  const cleared: StationConfigRecord = { machineId: "m-1", deviceId: "d-1", serverUrl: "https://bo.example" };

  // The native side as the bridge sees it: clear_credential keeps the
  // machine id, the device id and the server URL.
  function fakeNative(afterClear: Record<string, string>) {
    const calls: string[] = [];
    let file: Record<string, string> = { machine_id: "m-1", tenant_id: "t-1", device_id: "d-1", api_key: "secret", server_url: "https://bo.example" };
    const invoke = (async (command: string) => {
      calls.push(command);
      if (command === "clear_credential") {
        file = afterClear;
        return null;
      }
      if (command === "read_config") return file;
      throw new Error(`unexpected command ${command}`);
    }) as InvokeFn;
    return { calls, commands: configCommands(invoke) };
  }

  it("clears the key through the bridge, reads back and publishes the record", async () => {
    const native = fakeNative({ machine_id: "m-1", device_id: "d-1", server_url: "https://bo.example" });
    const queue = new ConfigTransitionQueue();
    const published: StationConfigRecord[] = [];
    const result = await resetCredential(enrolled, {
      ...native.commands,
      runTransition: (t, p) => queue.run(t, p),
      publishConfig: (r) => published.push(r),
    });
    expect(result).toEqual(cleared);
    expect(published).toEqual([cleared]);
    expect(native.calls).toEqual(["clear_credential", "read_config"]);
  });

  it.each([
    ["still shows the key", { machine_id: "m-1", device_id: "d-1", server_url: "https://bo.example", api_key: "secret" }],
    ["has another machine id", { machine_id: "m-2", device_id: "d-1", server_url: "https://bo.example" }],
    ["lost the device id", { machine_id: "m-1", server_url: "https://bo.example" }],
    ["has another server URL", { machine_id: "m-1", device_id: "d-1", server_url: "https://other.example" }],
  ])("fails when read_config after the clear %s, publishing nothing", async (_name, afterClear) => {
    const native = fakeNative(afterClear);
    const publishConfig = vi.fn();
    await expect(resetCredential(enrolled, { ...native.commands, publishConfig })).rejects.toThrow("credential reset contract violation");
    expect(publishConfig).not.toHaveBeenCalled();
  });

  it("refuses a legacy enrolment (key without device id) before clearing anything", async () => {
    const native = fakeNative({ machine_id: "m-1" });
    const legacy: StationConfigRecord = { machineId: "m-1", apiKey: "secret", serverUrl: "https://bo.example" };
    await expect(resetCredential(legacy, native.commands)).rejects.toThrow("legacy station identity is not durable");
    expect(native.calls).toEqual([]);
  });
});

describe("configCommands", () => {
  it("maps the native snake-case record and leaves absent members out", async () => {
    const invoke = (async () => ({ machine_id: "m", line_name: "L", api_key: null, organization_name: "O", stray: "x" })) as InvokeFn;
    expect(await configCommands(invoke).readConfig()).toEqual({ machineId: "m", lineName: "L", organizationName: "O" });
  });
});
