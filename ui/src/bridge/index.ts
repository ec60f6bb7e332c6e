// The interface's only door to the native side. Inside the station window
// calls go to the program as script messages (or over its `ipc:` scheme)
// and events come back as calls
// into `window.__dorvane`; anywhere else (a browser, a test) the same
// surface is reached over HTTP on the development host, with events and
// channel messages on one Server-Sent Events stream. Code above this module
// never learns which.

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface StationEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: StationEvent<T>) => void;
export type UnlistenFn = () => void;

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
  // Messages each channel of the call had been sent when the answer left.
  channels?: Record<string, number>;
}

interface Transport {
  send(command: string, body: string): Promise<Envelope>;
  // Resolves once events sent from now on will reach this page.
  ready(): Promise<void>;
}

export interface DevhostAddress {
  url: string; // e.g. "http://127.0.0.1:41234"
  token: string;
}

export const STATION_ORIGIN = "dorvane://localhost";
export const DEVHOST_TOKEN_HEADER = "X-Dorvane-Token";
const TOKEN_FRAGMENT_KEY = "devhost-token";
const TOKEN_SESSION_KEY = "dorvane.devhost-token";

// Handler and channel ids are chosen here. They start at a random point so
// that two pages sharing one development host do not take each other's
// messages; the station window has a single page and does not care.
let nextId = 1 + Math.floor(Math.random() * 0x3fffffff);
function takeId(): number {
  const id = nextId;
  nextId = nextId >= 0xfffffff0 ? 1 : nextId + 1;
  return id;
}

const handlers = new Map<number, EventHandler>();
const channels = new Map<number, Channel<unknown>>();

function deliverEvent(handlerId: number, event: StationEvent): void {
  const handler = handlers.get(handlerId);
  if (handler) handler(event);
}

// False when this page does not hold the channel (it was closed, or it
// belonged to a page before a reload): the station window then stops
// sending on it.
function deliverChannel(channelId: number, message: unknown): boolean {
  const channel = channels.get(channelId);
  if (!channel) return false;
  channel.receive(message);
  return true;
}

declare global {
  interface Window {
    __dorvane?: {
      deliver(handlerId: number, event: StationEvent): void;
      channel(channelId: number, message: unknown): boolean;
      // The same calls the interface makes, for window checks and the
      // development console; it reaches nothing a page script could not.
      invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
    };
  }
}

if (typeof window !== "undefined") {
  window.__dorvane = Object.freeze({
    deliver: deliverEvent,
    channel: deliverChannel,
    invoke: (command: string, args?: Record<string, unknown>) => invoke(command, args),
  });
}

/**
 * Progress messages of one call. Pass the channel as an argument; its
 * messages arrive in the order sent, and all those sent before the call's
 * answer arrive before `invoke` resolves.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private received = 0;
  private waiters: { count: number; resolve: () => void }[] = [];

  constructor(onmessage?: (message: T) => void) {
    this.id = takeId();
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  /** @internal */
  receive(message: unknown): void {
    this.received += 1;
    try {
      this.onmessage(message as T);
    } finally {
      this.waiters = this.waiters.filter((w) => {
        if (this.received < w.count) return true;
        w.resolve();
        return false;
      });
    }
  }

  /** @internal resolves once `count` messages have been handed on. */
  reached(count: number): Promise<void> {
    if (this.received >= count) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ count, resolve }));
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
    for (const w of this.waiters) w.resolve();
    this.waiters = [];
  }

  toJSON(): { $channel: number } {
    return { $channel: this.id };
  }
}

interface CallHandler {
  postMessage(message: [string, string, string]): Promise<unknown>;
}

function stationCallHandler(): CallHandler | null {
  const webkit = (globalThis as { webkit?: { messageHandlers?: Record<string, CallHandler | undefined> } }).webkit;
  return webkit?.messageHandlers?.dorvane ?? null;
}

// Calls go to the program as script messages with a reply, which skip the
// engine's resource loading (it costs more than most calls). Each carries
// the page's key, which the program hands out over the `ipc:` scheme, with
// that scheme's checks of window and origin; without a key (or without the
// handler) the calls go over the scheme itself.
class IpcTransport implements Transport {
  private readonly handler = stationCallHandler();
  private key: Promise<string | null> | null = null;

  private callKey(): Promise<string | null> {
    this.key ??= this.viaScheme(".call-key", "{}").then(
      (envelope) => (envelope.ok && typeof envelope.value === "string" ? envelope.value : null),
      () => null,
    );
    return this.key;
  }

  async send(command: string, body: string): Promise<Envelope> {
    const key = this.handler ? await this.callKey() : null;
    if (!this.handler || key === null) return this.viaScheme(command, body);
    const answer = await this.handler.postMessage([key, command, body]);
    if (typeof answer !== "string") throw new Error("the station window gave no answer text");
    return JSON.parse(answer) as Envelope;
  }

  private async viaScheme(command: string, body: string): Promise<Envelope> {
    const response = await fetch(`ipc://localhost/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body,
    });
    return (await response.json()) as Envelope;
  }
  ready(): Promise<void> {
    return Promise.resolve();
  }
}

class DevhostTransport implements Transport {
  private stream: Promise<void> | null = null;
  private abort: AbortController | null = null;

  constructor(private readonly address: DevhostAddress) {}

  async send(command: string, body: string): Promise<Envelope> {
    await this.ready();
    const response = await fetch(`${this.address.url}/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "text/plain", [DEVHOST_TOKEN_HEADER]: this.address.token },
      body,
    });
    if (!response.ok) throw new Error(`development host refused the call: HTTP ${response.status}`);
    return (await response.json()) as Envelope;
  }

  ready(): Promise<void> {
    if (!this.stream) {
      this.stream = this.open().catch((e: unknown) => {
        this.stream = null;
        throw e;
      });
    }
    return this.stream;
  }

  close(): void {
    this.abort?.abort();
    this.abort = null;
    this.stream = null;
  }

  // EventSource cannot send the token header, so the stream is read with
  // fetch. The host's first message says the stream is attached.
  private async open(): Promise<void> {
    const abort = new AbortController();
    this.abort = abort;
    const response = await fetch(`${this.address.url}/events`, {
      headers: { Accept: "text/event-stream", [DEVHOST_TOKEN_HEADER]: this.address.token },
      signal: abort.signal,
    });
    if (!response.ok || !response.body) throw new Error(`development host refused the event stream: HTTP ${response.status}`);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let attached!: () => void;
    const ready = new Promise<void>((resolve) => (attached = resolve));
    void this.pump(reader, attached);
    return ready;
  }

  private async pump(reader: ReadableStreamDefaultReader<string>, attached: () => void): Promise<void> {
    let buffer = "";
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end: number;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block
            .split("\n")
            .filter((line) => line.startsWith("data:"))
            .map((line) => line.slice(5).replace(/^ /, ""))
            .join("\n");
          if (!data) continue;
          const message = JSON.parse(data) as
            | { kind: "attached" }
            | { kind: "event"; handler: number; event: StationEvent }
            | { kind: "channel"; channel: number; message: unknown };
          if (message.kind === "attached") attached();
          else if (message.kind === "event") deliverEvent(message.handler, message.event);
          else if (message.kind === "channel") deliverChannel(message.channel, message.message);
        }
      }
    } catch {
      // Aborted or the host went away; the next call reopens the stream.
    }
    this.stream = null;
  }
}

function tokenFromPage(): string | null {
  if (typeof location === "undefined") return null;
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ""));
  const token = fragment.get(TOKEN_FRAGMENT_KEY);
  try {
    if (token) sessionStorage.setItem(TOKEN_SESSION_KEY, token);
    return token ?? sessionStorage.getItem(TOKEN_SESSION_KEY);
  } catch {
    return token;
  }
}

let transport: Transport | null = null;

function pickTransport(): Transport {
  if (typeof location !== "undefined" && location.origin === STATION_ORIGIN) return new IpcTransport();
  const token = tokenFromPage();
  if (typeof location !== "undefined" && /^https?:$/.test(location.protocol) && token)
    return new DevhostTransport({ url: location.origin, token });
  throw new Error("no station to talk to: not in the station window and no development host given");
}

/** Points the bridge at a development host (tests outside a page). */
export function connectDevhost(address: DevhostAddress): void {
  disconnect();
  transport = new DevhostTransport(address);
}

/** Drops the current transport; the next call picks one again. */
export function disconnect(): void {
  if (transport instanceof DevhostTransport) transport.close();
  transport = null;
}

function current(): Transport {
  transport ??= pickTransport();
  return transport;
}

/**
 * Calls a native command. Resolves with its value; rejects with the
 * command's error value as the native side gave it (usually a text), or with
 * an Error when the transport itself failed.
 */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const envelope = await current().send(command, JSON.stringify(args));
  if (envelope.channels) {
    const waits: Promise<void>[] = [];
    for (const [id, count] of Object.entries(envelope.channels)) {
      const channel = channels.get(Number(id));
      if (channel) waits.push(channel.reached(count));
    }
    await Promise.all(waits);
  }
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

/**
 * Listens to a native event. Resolves, once the listener is in place, with
 * the function that removes it.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options: { target?: EventTarget } = {},
): Promise<UnlistenFn> {
  await current().ready();
  const handlerId = takeId();
  handlers.set(handlerId, handler as EventHandler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: options.target ?? { kind: "Any" },
      handler: handlerId,
    });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    handlers.delete(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}
