// A loopback HTTP server on a free port whose answers a test writes by hand:
// redirects, endless or trickling bodies, oversized answers. Every request is
// recorded (method, URL and headers) before the handler runs.
import { createServer, type IncomingHttpHeaders, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface RecordedRequest {
  method: string;
  url: string;
  headers: IncomingHttpHeaders;
}

export type Handler = (req: IncomingMessage, res: ServerResponse) => void;

export interface LoopbackHttp {
  readonly url: string;
  readonly requests: RecordedRequest[];
  /** Replaces the handler for the following requests. */
  handle(handler: Handler): void;
  /** Resolves once the server has seen `count` requests in all. */
  received(count: number): Promise<void>;
  close(): Promise<void>;
}

const notFound: Handler = (_req, res) => {
  res.writeHead(404, { "content-type": "application/json" });
  res.end('{"message":"Not found"}');
};

export async function startLoopbackHttp(handler: Handler = notFound): Promise<LoopbackHttp> {
  const requests: RecordedRequest[] = [];
  let current = handler;
  let waiters: Array<{ count: number; resolve: () => void }> = [];
  const server: Server = createServer((req, res) => {
    requests.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers });
    const ready = waiters.filter((w) => requests.length >= w.count);
    waiters = waiters.filter((w) => requests.length < w.count);
    ready.forEach((w) => w.resolve());
    req.on("error", () => undefined);
    res.on("error", () => undefined);
    // The request body is drained so that a POST never stalls the answer.
    req.resume();
    current(req, res);
  });
  // The client runs in this same process: under load a stall between its
  // request and this server's read could let the default five-second idle
  // timer close the connection first, a reset the test never meant.
  server.keepAliveTimeout = 60_000;
  server.headersTimeout = 65_000;
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve());
  });
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    handle(next) {
      current = next;
    },
    received(count) {
      if (requests.length >= count) return Promise.resolve();
      return new Promise((resolve) => waiters.push({ count, resolve }));
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
