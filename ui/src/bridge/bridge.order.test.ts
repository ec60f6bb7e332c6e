// @vitest-environment node
// What the page does when answers and channel messages come by different
// paths: a stand-in host that answers first and sends the channel's
// messages afterwards, as a busy transport may.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import { Channel, connectDevhost, disconnect, invoke, listen } from "./index";
import { patience } from "../../test/patience";

const TOKEN = "t".repeat(32);
let server: Server;
let stream: ServerResponse | null = null;
const calls: { command: string; args: Record<string, unknown> }[] = [];

function push(message: unknown) {
  stream!.write(`data: ${JSON.stringify(message)}\n\n`);
}

async function body(req: IncomingMessage): Promise<string> {
  let text = "";
  for await (const chunk of req) text += chunk;
  return text;
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    if (req.headers["x-dorvane-token"] !== TOKEN) return res.writeHead(401).end();
    if (req.url === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      stream = res;
      push({ kind: "attached" });
      return;
    }
    const command = decodeURIComponent(req.url!.slice("/ipc/".length));
    const args = JSON.parse(await body(req)) as Record<string, unknown>;
    calls.push({ command, args });
    if (command === "progress") {
      const id = (args.progress as { $channel: number }).$channel;
      // The answer leaves first; the two messages sent before it follow.
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: true, value: "done", channels: { [id]: 2 } }), () => {
        setImmediate(() => {
          push({ kind: "channel", channel: id, message: { step: 1 } });
          push({ kind: "channel", channel: id, message: { step: 2 } });
        });
      });
      return;
    }
    if (command === "plugin:event|listen") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: true, value: 7 }), () => {
        setImmediate(() => {
          push({ kind: "event", handler: args.handler, event: { event: args.event, id: 7, payload: "first" } });
          push({ kind: "event", handler: 999999, event: { event: "other", id: 8, payload: "not ours" } });
          push({ kind: "event", handler: args.handler, event: { event: args.event, id: 7, payload: "second" } });
        });
      });
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ ok: true, value: null }));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  connectDevhost({ url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, token: TOKEN });
});

afterAll(async () => {
  disconnect();
  stream?.end();
  server.closeAllConnections();
  await new Promise((done) => server.close(done));
});

it("holds an answer until the channel messages sent before it arrived, in order", async () => {
  const seen: string[] = [];
  const channel = new Channel<{ step: number }>((m) => seen.push(`message ${m.step}`));
  const value = await invoke<string>("progress", { progress: channel });
  seen.push(`answer ${value}`);
  expect(seen).toEqual(["message 1", "message 2", "answer done"]);
  expect(calls.at(-1)!.args).toEqual({ progress: { $channel: channel.id } });
});

it("delivers events to their own handler in order and unlistens by id", async () => {
  const payloads: unknown[] = [];
  let gotBoth!: () => void;
  const both = new Promise<void>((done) => (gotBoth = done));
  const unlisten = await listen<string>("station://scan", (e) => {
    expect(e).toMatchObject({ event: "station://scan", id: 7 });
    payloads.push(e.payload);
    if (payloads.length === 2) gotBoth();
  });
  await both;
  expect(payloads).toEqual(["first", "second"]);
  const listenCall = calls.find((c) => c.command === "plugin:event|listen")!;
  expect(listenCall.args).toMatchObject({ event: "station://scan", target: { kind: "Any" } });
  unlisten();
  await expect.poll(() => calls.at(-1), patience).toEqual({
    command: "plugin:event|unlisten",
    args: { event: "station://scan", eventId: 7 },
  });
});
