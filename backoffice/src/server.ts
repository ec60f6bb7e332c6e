import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo, Socket } from "node:net";
import { randomBytes, timingSafeEqual } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { BackofficeState, type SeedData } from "./state.js";
import { FaultBook, answers, scriptedBody, type FaultRule } from "./faults.js";
import { HttpError, Router, type Reply, type RouteContext } from "./http.js";
import { Control } from "./control.js";
import type { RequestLogEntry } from "./requestLog.js";
import { registerStationRoutes } from "./routes/station.js";
import { registerShiftRoutes } from "./routes/shifts.js";
import { registerShiftEntryRoutes } from "./routes/shiftEntry.js";
import { registerSsccRoutes } from "./routes/sscc.js";
import { registerGrantRoutes } from "./routes/grants.js";
import { grantSigningKeyFrom, type GrantSigningKey } from "./grants.js";
import { registerSyncRoutes } from "./routes/sync.js";
import { registerEvidenceRoutes } from "./routes/evidence.js";
import { registerReconciliationRoutes } from "./routes/reconciliation.js";
import { registerImageRoutes } from "./routes/images.js";
import { registerCodeRoutes } from "./routes/codes.js";
import { registerNewShiftRoutes } from "./routes/newShift.js";
import { registerInventoryRoutes } from "./routes/inventories.js";
import { registerValidationRoutes } from "./routes/validation.js";
import { registerReplacementRoutes } from "./routes/replacement.js";

// How long an idle connection stays open (see the server's set-up below).
const KEEP_ALIVE_MS = 60_000;

export interface BackofficeOptions {
  /** Interface to listen on; loopback unless told otherwise. */
  host?: string;
  /** 0 (the default) takes a free port. */
  port?: number;
  seed?: SeedData;
  /** Page origins allowed to call across origins, besides the station's own (see `isStationOrigin`). */
  allowedOrigins?: string[];
  /** Initial server time (the clock runs on from it). */
  now?: number | string | Date;
  /** Token for the HTTP control API under "/__control/"; random when absent. */
  controlToken?: string;
  /** Iterations of PIN hashes made from seed data (at least 10,000). */
  pinIterations?: number;
  /** The URL handed to stations at pairing; the listening URL when absent. */
  publicUrl?: string;
  /** Largest request body accepted. */
  maxBodyBytes?: number;
  /** The first offline-grant signing key (PKCS#8 PEM or private JWK JSON, or a key); a fresh one when absent. */
  grantSigningKey?: string | GrantSigningKey;
}

export interface Backoffice {
  url: string;
  control: Control;
  controlToken: string;
  close(): Promise<void>;
}

/** The header names a station sends across origins, lower case. */
export const STATION_REQUEST_HEADERS = ["content-type", "x-api-key", "x-station-capabilities"];

// The station window's own origin, and the development front (devhost, Vite)
// on the loopback interface with any port. Nothing else gets CORS answers.
export function isStationOrigin(origin: string): boolean {
  return origin === "dorvane://localhost" || /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/.test(origin);
}

/** The port asked for is held by another program. */
export class PortTakenError extends Error {
  constructor(
    readonly host: string,
    readonly port: number,
  ) {
    super(`port ${port} on ${host} is taken: another program listens there (a demo or another test run still running?)`);
    this.name = "PortTakenError";
  }
}

export async function startBackoffice(options: BackofficeOptions = {}): Promise<Backoffice> {
  const state = new BackofficeState({ pinIterations: options.pinIterations });
  if (options.seed) await state.seed(options.seed);
  const faults = new FaultBook();
  const router = new Router();
  const log: RequestLogEntry[] = [];
  const allowed = new Set(options.allowedOrigins ?? []);
  const maxBody = options.maxBodyBytes ?? 1024 * 1024;
  const controlToken = options.controlToken ?? randomBytes(24).toString("base64url");
  let publicUrl = options.publicUrl ?? "";

  const grantKey = typeof options.grantSigningKey === "string" ? grantSigningKeyFrom(options.grantSigningKey) : options.grantSigningKey;
  const control = new Control(state, faults, log, options.now, grantKey);
  registerStationRoutes(router);
  registerShiftRoutes(router);
  registerShiftEntryRoutes(router);
  registerSsccRoutes(router);
  registerGrantRoutes(router);
  registerSyncRoutes(router);
  registerEvidenceRoutes(router);
  registerReconciliationRoutes(router);
  registerImageRoutes(router);
  registerCodeRoutes(router);
  registerNewShiftRoutes(router);
  registerInventoryRoutes(router);
  registerValidationRoutes(router);
  registerReplacementRoutes(router);

  const originAllowed = (origin: string) => allowed.has(origin) || isStationOrigin(origin);

  const corsHeaders = (req: IncomingMessage): Record<string, string> => {
    const origin = req.headers.origin;
    if (typeof origin !== "string" || !originAllowed(origin)) return {};
    return { "Access-Control-Allow-Origin": origin, Vary: "Origin", "Access-Control-Expose-Headers": "Date" };
  };

  const baseHeaders = (req: IncomingMessage): Record<string, string> => ({
    ...corsHeaders(req),
    Date: new Date(control.now()).toUTCString(),
    "Cache-Control": "no-store",
  });

  const sockets = new Set<Socket>();
  let seq = 0;

  const server = createServer((req, res) => {
    handle(req, res).catch((err) => {
      console.error("backoffice: request failed", err);
      if (!res.headersSent) {
        res.writeHead(500, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ message: "Internal server error" }));
      } else {
        res.destroy();
      }
    });
  });
  // An idle connection is kept well beyond the clients' own keep-alive: a
  // client and this server in one busy process could otherwise meet at the
  // default five seconds, the server's timer closing a connection whose
  // next request is already on its way (a reset for the client).
  server.keepAliveTimeout = KEEP_ALIVE_MS;
  server.headersTimeout = KEEP_ALIVE_MS + 5_000;
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    res.sendDate = false;
    const url = new URL(req.url ?? "/", "http://backoffice.invalid");
    const method = (req.method ?? "GET").toUpperCase();

    if (url.pathname === "/__control" || url.pathname.startsWith("/__control/")) {
      const body = await readBody(req, maxBody);
      const token = req.headers["x-control-token"];
      if (typeof token !== "string" || !sameText(token, controlToken)) {
        return sendJson(res, 403, { message: "control token required" }, {});
      }
      const reply = await control.http(method, url, body);
      return sendJson(res, reply.status ?? 200, reply.body, {});
    }

    const entry: RequestLogEntry = {
      seq: ++seq,
      at: control.now(),
      method,
      path: url.pathname,
      search: url.search,
      headers: flatHeaders(req),
      body: "",
      outcome: "pending",
    };
    control.record(entry);

    if (method === "OPTIONS" && req.headers["access-control-request-method"] !== undefined) {
      entry.outcome = "preflight";
      return preflight(req, res, entry);
    }

    let raw: Buffer;
    try {
      raw = await readBody(req, maxBody);
    } catch (err) {
      // The rest of the body is never read, so the connection cannot carry
      // another request: it closes after the refusal.
      if (err instanceof HttpError) return finish(res, entry, { ...baseHeaders(req), Connection: "close" }, { status: err.status, body: errorBody(err) });
      throw err;
    }
    entry.body = raw.toString("utf8");

    const fault = faults.take(method, url.pathname, url.search, router.patternOf(url.pathname));
    if (fault) {
      entry.faultId = fault.id;
      if (fault.delayMs) await sleep(fault.delayMs);
      if (fault.hang) {
        entry.outcome = "hung";
        control.holdHung(entry, req.socket);
        return; // the answer never comes; close() or the client ends the connection
      }
      if (fault.drop === "before") {
        entry.outcome = "dropped";
        req.socket.destroy();
        return;
      }
      if (answers(fault)) return sendScripted(req, res, entry, fault);
    }

    const reply = await route(req, url, method, raw);
    if (fault?.drop === "after") {
      entry.outcome = "dropped";
      req.socket.destroy();
      return;
    }
    finish(res, entry, baseHeaders(req), reply);
  }

  async function route(req: IncomingMessage, url: URL, method: string, raw: Buffer): Promise<Reply> {
    const found = router.match(method, url.pathname);
    if (!("route" in found)) {
      if (found.allowed.length > 0) {
        return { status: 405, body: { message: "Method not allowed", code: "METHOD_NOT_ALLOWED" }, headers: { Allow: found.allowed.join(", ") } };
      }
      return { status: 404, body: { message: "Not found", code: "NOT_FOUND" } };
    }
    try {
      let body: unknown;
      if (raw.length > 0) {
        try {
          body = JSON.parse(raw.toString("utf8"));
        } catch {
          throw new HttpError(400, "Request body is not valid JSON", "BAD_REQUEST");
        }
      }
      const ctx: RouteContext = {
        req,
        url,
        params: found.params,
        body,
        raw,
        state,
        now: () => control.now(),
        publicUrl,
        device: () => authenticate(req),
      };
      return await found.route.handler(ctx);
    } catch (err) {
      if (err instanceof HttpError) return { status: err.status, body: errorBody(err) };
      throw err;
    }
  }

  function authenticate(req: IncomingMessage) {
    const key = req.headers["x-api-key"];
    if (typeof key !== "string" || key === "") {
      throw new HttpError(401, "Station credential required", "STATION_CREDENTIAL_REQUIRED");
    }
    const device = state.deviceByKey(key);
    if (!device) throw new HttpError(401, "Station credential is not valid", "STATION_CREDENTIAL_INVALID");
    if (device.revoked) throw new HttpError(401, "Station credential revoked", "STATION_CREDENTIAL_REVOKED");
    return device;
  }

  function preflight(req: IncomingMessage, res: ServerResponse, entry: RequestLogEntry): void {
    const origin = req.headers.origin;
    const asked = String(req.headers["access-control-request-headers"] ?? "")
      .split(",")
      .map((h) => h.trim().toLowerCase())
      .filter((h) => h !== "");
    const headersOk = asked.every((h) => STATION_REQUEST_HEADERS.includes(h));
    if (typeof origin !== "string" || !originAllowed(origin) || !headersOk) {
      entry.status = 403;
      res.writeHead(403, { "Content-Length": "0" });
      res.end();
      return;
    }
    entry.status = 204;
    res.writeHead(204, {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE",
      "Access-Control-Allow-Headers": STATION_REQUEST_HEADERS.join(", "),
      "Access-Control-Max-Age": "600",
      Vary: "Origin, Access-Control-Request-Headers",
      "Content-Length": "0",
    });
    res.end();
  }

  function sendScripted(req: IncomingMessage, res: ServerResponse, entry: RequestLogEntry, fault: FaultRule): void {
    const status = fault.status ?? 200;
    const body = scriptedBody(fault);
    entry.outcome = "scripted";
    entry.status = status;
    const headers: Record<string, string> = { ...baseHeaders(req) };
    if (body) headers["Content-Type"] = body.contentType;
    const payload = Buffer.from(body?.text ?? "", "utf8");
    headers["Content-Length"] = String(payload.length);
    if (fault.statusText === undefined) {
      res.writeHead(status, headers);
      res.end(payload);
      return;
    }
    // Node fills in a reason phrase of its own when given an empty one, so a
    // status line with a custom or missing phrase is written by hand.
    headers.Connection = "close";
    const head =
      `HTTP/1.1 ${status} ${fault.statusText}\r\n` +
      Object.entries(headers)
        .map(([k, v]) => `${k}: ${v}\r\n`)
        .join("") +
      "\r\n";
    const socket = req.socket;
    socket.write(head);
    socket.end(payload);
  }

  await new Promise<void>((resolve, reject) => {
    server.once("error", (error: NodeJS.ErrnoException) => {
      // A taken port is the usual way a start fails (another run of the demo
      // or the tests): say which port rather than a bare errno.
      if (error.code === "EADDRINUSE") reject(new PortTakenError(options.host ?? "127.0.0.1", options.port ?? 0));
      else reject(error);
    });
    server.listen(options.port ?? 0, options.host ?? "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  const address = server.address() as AddressInfo;
  const host = address.family === "IPv6" ? `[${address.address}]` : address.address;
  const url = `http://${host}:${address.port}`;
  if (!publicUrl) publicUrl = url;
  control.grants.origin = new URL(publicUrl).origin;

  let closing: Promise<void> | undefined;
  return {
    url,
    control,
    controlToken,
    close() {
      closing ??= new Promise<void>((resolve) => {
        server.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
      return closing;
    },
  };
}

function finish(res: ServerResponse, entry: RequestLogEntry, headers: Record<string, string>, reply: Reply): void {
  const status = reply.status ?? 200;
  entry.status = status;
  entry.outcome = "answered";
  if (reply.raw) {
    res.writeHead(status, { ...headers, ...reply.headers, "Content-Type": reply.raw.contentType, "Content-Length": String(reply.raw.bytes.length) });
    res.end(reply.raw.bytes);
    return;
  }
  if (status === 204 || reply.body === undefined) {
    res.writeHead(status, { ...headers, ...reply.headers, "Content-Length": "0" });
    res.end();
    return;
  }
  sendJson(res, status, reply.body, { ...headers, ...reply.headers });
}

function sendJson(res: ServerResponse, status: number, body: unknown, headers: Record<string, string>): void {
  const text = Buffer.from(JSON.stringify(body ?? null), "utf8");
  res.writeHead(status, { ...headers, "Content-Type": "application/json; charset=utf-8", "Content-Length": String(text.length) });
  res.end(text);
}

function errorBody(err: HttpError): { message: string; code?: string } {
  return err.code === undefined ? { message: err.message } : { message: err.message, code: err.code };
}

function flatHeaders(req: IncomingMessage): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(req.headers)) {
    if (v !== undefined) out[k] = Array.isArray(v) ? v.join(", ") : v;
  }
  return out;
}

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

async function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > limit) throw new HttpError(413, "Request body too large", "PAYLOAD_TOO_LARGE");
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks);
}
