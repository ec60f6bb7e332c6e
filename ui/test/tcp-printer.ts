// A label printer on a loopback TCP port: every connection is one job, kept
// whole, in the order the connections were accepted. It can go down and
// come back on the same port, as a printer switched off and on would.
//
// Each printer listens on a loopback address of its own (127.x.y.z, never
// 127.0.0.1). A port given back while the printer is down may be handed to
// any other listener of the machine at once; everything else binds
// 127.0.0.1, so a job for a printer that is down is refused, as it must be,
// instead of landing at another test's server as a printed label.
import { randomInt } from "node:crypto";
import { createServer, type AddressInfo, type Server } from "node:net";
import { within, type WaitOptions } from "./waiting";

export interface TcpPrinter {
  readonly port: number;
  readonly target: { kind: "tcp"; host: string; port: number };
  /** Every job received so far, as latin-1 text. */
  readonly labels: string[];
  /** When each job's last byte arrived (`performance.now()`), in the order of `labels`. */
  readonly arrivals: number[];
  /**
   * Resolves once `count` jobs have arrived; fails when the options' contrary
   * state is seen first, or when the bound passes, naming what arrived.
   */
  received(count: number, options?: Pick<WaitOptions, "contrary" | "patienceMs">): Promise<void>;
  down(): Promise<void>;
  up(): Promise<void>;
  close(): Promise<void>;
}

export async function startTcpPrinter(): Promise<TcpPrinter> {
  const labels: string[] = [];
  const arrivals: number[] = [];
  let waiters: Array<{ count: number; resolve: () => void }> = [];
  const settle = () => {
    const ready = waiters.filter((w) => labels.length >= w.count);
    waiters = waiters.filter((w) => labels.length < w.count);
    ready.forEach((w) => w.resolve());
  };
  const listen = (host: string, port: number) =>
    new Promise<Server>((resolve, reject) => {
      const server = createServer((socket) => {
        const chunks: Buffer[] = [];
        socket.on("data", (chunk) => chunks.push(chunk));
        socket.on("error", () => undefined);
        socket.on("end", () => {
          arrivals.push(performance.now());
          labels.push(Buffer.concat(chunks).toString("latin1"));
          settle();
          socket.end();
        });
      });
      server.once("error", reject);
      server.listen(port, host, () => resolve(server));
    });
  const host = privateLoopbackAddress();
  let server: Server | null = await listen(host, 0);
  const port = (server.address() as AddressInfo).port;
  const stop = async () => {
    const s = server;
    server = null;
    if (s) await new Promise<void>((resolve) => s.close(() => resolve()));
  };
  return {
    port,
    target: { kind: "tcp", host, port },
    labels,
    arrivals,
    received(count, options = {}) {
      if (labels.length >= count) return Promise.resolve();
      const arrived = new Promise<void>((resolve) => waiters.push({ count, resolve }));
      return within(arrived, `${count} label(s) at the printer on port ${port}`, {
        ...options,
        seen: () => `${labels.length} label(s)${labels.length > 0 ? ", the last beginning " + JSON.stringify(labels.at(-1)!.slice(0, 40)) : ""}`,
      });
    },
    down: stop,
    async up() {
      server ??= await listen(host, port);
    },
    close: stop,
  };
}

// 127.0.0.0/8 is all loopback on Linux; the first octets after 127 keep
// clear of 127.0.0.x, where the machine's own services and the other
// test servers listen.
function privateLoopbackAddress(): string {
  return `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}`;
}
