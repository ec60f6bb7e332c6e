// A label printer on a loopback TCP port: every connection is one job, kept
// whole, in the order the connections were accepted. It can go down and
// come back on the same port, as a printer switched off and on would.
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
  const listen = (port: number) =>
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
      server.listen(port, "127.0.0.1", () => resolve(server));
    });
  let server: Server | null = await listen(0);
  const port = (server.address() as AddressInfo).port;
  const stop = async () => {
    const s = server;
    server = null;
    if (s) await new Promise<void>((resolve) => s.close(() => resolve()));
  };
  return {
    port,
    target: { kind: "tcp", host: "127.0.0.1", port },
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
      server ??= await listen(port);
    },
    close: stop,
  };
}
