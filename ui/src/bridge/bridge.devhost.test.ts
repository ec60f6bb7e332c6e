// @vitest-environment node
// The bridge against the real development host and the real command surface.
import { request } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../test/devhost";
import { connectDevhost, invoke, listen, DEVHOST_TOKEN_HEADER } from "./index";

const devhost = connectedDevhost();

function rawCall(command: string, headers: Record<string, string>, body = "{}") {
  return fetch(`${devhost().url}/ipc/${encodeURIComponent(command)}`, { method: "POST", headers, body });
}

// node:http lets a test send the Host and Origin headers a page would.
function withHeaders(path: string, headers: Record<string, string>): Promise<number> {
  const url = new URL(devhost().url);
  return new Promise((done, failed) => {
    const req = request(
      { host: url.hostname, port: url.port, path, method: "POST", headers: { [DEVHOST_TOKEN_HEADER]: devhost().token, ...headers } },
      (res) => {
        res.resume();
        done(res.statusCode ?? 0);
      },
    );
    req.on("error", failed);
    req.end("{}");
  });
}

describe("calls through the development host", () => {
  it.each([
    ["hello", { name: "Dorvane" }, true, "Hello, Dorvane, from the Dorvane station core"],
    ["plugin:app|version", {}, true, "2.1.0"],
    ["hello", {}, false, "command hello is missing required key name"],
    ["Hello", { name: "x" }, false, "command Hello not found"],
    ["plugin:process|exit", {}, false, 'plugin:process|exit not allowed on window "main"'],
  ] as const)("%s %j", async (command, args, ok, value) => {
    const outcome = invoke(command, args);
    if (ok) await expect(outcome).resolves.toBe(value);
    else await expect(outcome).rejects.toBe(value);
  });

  it("listens and unlistens", async () => {
    const unlisten = await listen("station://scan", () => {});
    unlisten();
    unlisten(); // a second call changes nothing
  });
});

describe("the host's door", () => {
  it("refuses a call without the right token with 401 and runs nothing", async () => {
    const listenArgs = JSON.stringify({ event: "probe", target: { kind: "Any" }, handler: 1 });
    const before = (await (await rawCall("plugin:event|listen", { [DEVHOST_TOKEN_HEADER]: devhost().token }, listenArgs)).json()) as {
      value: number;
    };
    const wrong: Record<string, string>[] = [
      {},
      { [DEVHOST_TOKEN_HEADER]: "0".repeat(64) },
      { [DEVHOST_TOKEN_HEADER]: devhost().token.slice(1) },
      { [DEVHOST_TOKEN_HEADER]: devhost().token.toUpperCase() },
    ];
    for (const headers of wrong) {
      const refused = await rawCall("plugin:event|listen", headers, listenArgs);
      expect(refused.status).toBe(401);
    }
    // Listener ids count every listen that ran: the refused ones did not.
    const after = (await (await rawCall("plugin:event|listen", { [DEVHOST_TOKEN_HEADER]: devhost().token }, listenArgs)).json()) as {
      value: number;
    };
    expect(after.value).toBe(before.value + 1);
  });

  it("fails a call through the bridge with a wrong token as an error of the transport", async () => {
    connectDevhost({ url: devhost().url, token: "f".repeat(64) });
    try {
      await expect(invoke("hello", { name: "x" })).rejects.toThrow(/HTTP 401/);
    } finally {
      connectDevhost({ url: devhost().url, token: devhost().token });
    }
  });

  it("refuses the event stream without the token", async () => {
    const refused = await fetch(`${devhost().url}/events`);
    expect(refused.status).toBe(401);
  });

  it.each([
    [{ Host: "evil.example:80" }, 421],
    [{ Host: "127.0.0.1" }, 421],
    [{ Origin: "http://evil.example" }, 403],
    [{ Origin: "null" }, 403],
  ])("refuses %j", async (headers, status) => {
    expect(await withHeaders("/ipc/plugin%3Aapp%7Cversion", headers)).toBe(status);
  });

  it("answers its own origin", async () => {
    expect(await withHeaders("/ipc/plugin%3Aapp%7Cversion", { Origin: devhost().url })).toBe(200);
  });

  it("serves the page with its policy and unknown paths with the page", async () => {
    for (const path of ["/", "/index.html", "/no/such/screen"]) {
      const page = await fetch(`${devhost().url}${path}`);
      expect(page.status).toBe(200);
      expect(page.headers.get("content-type")).toBe("text/html; charset=utf-8");
      expect(page.headers.get("content-security-policy")).toMatch(/; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')*$/);
      expect(await page.text()).toContain('<div id="root"></div>');
    }
  });
});
