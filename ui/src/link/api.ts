import { rejectCredentialGeneration, type CredentialGeneration, type CredentialRejectedEvent } from "./credentialGeneration";
import type { StationConfigRecord } from "./stationConfig";

// Every call from the station to the back office goes through this client:
// JSON under the configured server URL, the device key and the station's
// capabilities in the headers, one time-out, one error type for refused
// answers, a reachability report and the retirement of a revoked key.

export const stationCapabilities = [
  "station-recovery-v1",
  "replacement-boundary-v1",
  "replacement-readiness-v1",
  "replacement-evidence-recovery-v1",
  "validation-dm-duplicate-v1",
  "validation-reprocessing-v1",
].join(",");

export const STATION_API_TIMEOUT_MS = 30_000;

export const SEALED_GENERATION_MESSAGE = "station credential generation is sealed";
export const CREDENTIAL_REVOKED_CODE = "STATION_CREDENTIAL_REVOKED";

export class StationApiError extends Error {
  override readonly name = "StationApiError";
  readonly status: number;
  // Declared only, so that an error without a code has no `code` member at all.
  declare readonly code?: string;

  constructor(status: number, message: string, code?: string) {
    super(message);
    this.status = status;
    if (code !== undefined) Object.defineProperty(this, "code", { value: code, enumerable: true });
  }
}

export type Reachability = "reachable" | "unreachable";

export interface CredentialBoundary {
  machineId: string;
  generation: CredentialGeneration;
  onCredentialRejected?: (event: CredentialRejectedEvent) => void;
}

export interface ApiClientOptions {
  onReachabilityChange?: (state: Reachability) => void;
  credentialBoundary?: CredentialBoundary;
  /** Request time-out; tests shorten it. */
  timeoutMs?: number;
}

export interface StationApiClient {
  get<T = unknown>(path: string, displayOnly?: boolean): Promise<T | undefined>;
  post<T = unknown>(path: string, body?: unknown): Promise<T | undefined>;
  /** The answer's bytes as a blob typed with the answer's content type; an
   * answer longer than `maxBytes` (never more than DOWNLOAD_CEILING) fails. */
  download(path: string, maxBytes?: number): Promise<Blob>;
  whoami(signal?: AbortSignal): Promise<{ ok: true }>;
}

export function isCredentialRevoked(err: unknown): boolean {
  return err instanceof StationApiError && err.status === 401 && err.code === CREDENTIAL_REVOKED_CODE;
}

export function normalizeStationOrigin(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error("Invalid station origin");
  }
  if ((parsed.protocol !== "https:" && parsed.protocol !== "http:") || parsed.username !== "" || parsed.password !== "") {
    throw new Error("Invalid station origin");
  }
  return parsed.origin;
}

/**
 * Builds a request path from a template, percent-encoding every value put
 * into it: ids and names come from the server and must never add segments,
 * queries or "..": apiPath`/shifts/${id}/open`.
 */
export function apiPath(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  let out = strings[0] ?? "";
  values.forEach((value, i) => {
    out += encodeURIComponent(String(value)) + (strings[i + 1] ?? "");
  });
  return out;
}

function baseUrl(serverUrl: string | undefined): string {
  return (serverUrl ?? "").replace(/\/+$/, "");
}

function joinUrl(base: string, path: string): string {
  // A path that does not begin with "/" would be glued onto the host name
  // or port ("http://host:8080" + "evil" = port 8080evil, or another host).
  if (!path.startsWith("/")) throw new Error(`station API path must begin with "/": ${path}`);
  return base + path;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function boundedText(value: unknown): string | undefined {
  return typeof value === "string" && value.length >= 1 && value.length <= 256 ? value : undefined;
}

const MiB = 1024 * 1024;

/** The most of a refused answer's body that is read: its message and code
 * are at most 256 characters each, so anything near this is not an error
 * body of ours. */
export const REFUSAL_BODY_CEILING = 64 * 1024;

/** The most of any answer a download reads, whatever the caller allows. */
export const DOWNLOAD_CEILING = 32 * MiB;

/** The most of a pairing answer read (it carries the roster of operators). */
export const UNAUTHENTICATED_ANSWER_CEILING = 8 * MiB;

/** The most of a JSON answer read for a route not named below. */
export const DEFAULT_ANSWER_CEILING = 4 * MiB;

// The larger JSON answers: whole lists (shifts, operators, products, label
// templates, whose specs may carry graphics) and the shift bundles. Each
// ceiling leaves a wide margin over what a real line sends; the rest are
// pages and receipts of at most a few hundred items.
const ANSWER_CEILINGS: ReadonlyArray<readonly [RegExp, number]> = [
  [/^\/shifts\/[^/?]+\/(bundle|reference-bundle)(\?|$)/, 32 * MiB],
  [/^\/shifts(\?|$)/, 16 * MiB],
  [/^\/shifts\/(box|pallet|product)-label-templates(\?|$)/, 16 * MiB],
  [/^\/products(\?|$)/, 16 * MiB],
  [/^\/station\/operators(\?|$)/, 16 * MiB],
  [/^\/station\/inventory-tasks(\?|$)/, 16 * MiB],
];

/** The most of a JSON answer the client reads for a path. */
export function answerCeiling(path: string): number {
  return ANSWER_CEILINGS.find(([route]) => route.test(path))?.[1] ?? DEFAULT_ANSWER_CEILING;
}

/** An answer longer than the client reads for its call. */
export class AnswerTooLargeError extends Error {
  override readonly name = "AnswerTooLargeError";
  readonly limit: number;

  constructor(limit: number) {
    super(`station API answer exceeds ${limit} bytes`);
    this.limit = limit;
  }
}

/**
 * Reads an answer's body up to `limit` bytes. A longer body (declared or
 * sent) fails with AnswerTooLargeError and its stream is cancelled, so an
 * endless answer costs at most the limit.
 */
export async function readBounded(response: Response, limit: number): Promise<Uint8Array> {
  const declared = response.headers.get("content-length");
  if (declared !== null && /^\d+$/.test(declared.trim()) && Number(declared.trim()) > limit) {
    void response.body?.cancel().catch(() => undefined);
    throw new AnswerTooLargeError(limit);
  }
  if (response.body === null) return new Uint8Array(0);
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > limit) throw new AnswerTooLargeError(limit);
      chunks.push(value);
    }
  } catch (err) {
    void reader.cancel().catch(() => undefined);
    throw err;
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return bytes;
}

/** JSON from UTF-8 bytes; bytes that are not UTF-8 fail as a parse error. */
function parseJsonBytes(bytes: Uint8Array): unknown {
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new SyntaxError("station API answer is not valid UTF-8");
  }
  return JSON.parse(text);
}

/** The error of a refused answer: the server's `message` and `code` when usable. */
export async function refusalFrom(response: Response): Promise<StationApiError> {
  const fallback = response.statusText !== "" ? response.statusText : `HTTP ${response.status}`;
  let body: unknown;
  try {
    body = parseJsonBytes(await readBounded(response, REFUSAL_BODY_CEILING));
  } catch {
    return new StationApiError(response.status, fallback);
  }
  if (!isRecord(body)) return new StationApiError(response.status, fallback);
  return new StationApiError(response.status, boundedText(body.message) ?? fallback, boundedText(body.code));
}

/** The error of a redirect: the station never follows one, since the
 * request would be repeated, device key and body included, wherever the
 * Location header points. Engines that hide the redirect (an opaque answer)
 * give status 0. */
export const REDIRECT_REFUSED_MESSAGE = "station server answered with a redirect";

function isRedirect(response: Response): boolean {
  return response.type === "opaqueredirect" || (response.status >= 300 && response.status < 400);
}

function refuseRedirect(response: Response): StationApiError {
  void response.body?.cancel().catch(() => undefined);
  return new StationApiError(response.status, REDIRECT_REFUSED_MESSAGE);
}

function timeoutError(ms: number): Error {
  return new DOMException(`station API request timed out after ${ms} ms`, "TimeoutError");
}

/**
 * Runs `exchange` under a fresh abort signal that fires on the time-out and
 * on the caller's signal, and always clears both afterwards.
 */
async function withDeadline<T>(timeoutMs: number, signal: AbortSignal | undefined, exchange: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(timeoutError(timeoutMs)), timeoutMs);
  const onAbort = () => controller.abort(signal?.reason);
  if (signal?.aborted) controller.abort(signal.reason);
  else signal?.addEventListener("abort", onAbort, { once: true });
  try {
    return await exchange(controller.signal);
  } finally {
    // Whatever the exchange left unread (an answer past its ceiling, a
    // redirect, a body not needed) is torn down with the request: some
    // engines go on loading a body whose reader was only cancelled.
    controller.abort(new DOMException("station API exchange finished", "AbortError"));
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
  }
}

interface CallOptions {
  displayOnly?: boolean;
  signal?: AbortSignal;
  retriedElsewhere?: (err: unknown) => boolean;
}

export function createStationApiClient(config: StationConfigRecord, options: ApiClientOptions = {}): StationApiClient {
  const base = baseUrl(config.serverUrl);
  const apiKey = typeof config.apiKey === "string" && config.apiKey !== "" ? config.apiKey : undefined;
  const timeoutMs = options.timeoutMs ?? STATION_API_TIMEOUT_MS;
  const boundary = options.credentialBoundary;
  let callCounter = 0;

  const headers = (json: boolean): Record<string, string> => {
    const h: Record<string, string> = {};
    if (json) h["Content-Type"] = "application/json";
    h["x-station-capabilities"] = stationCapabilities;
    if (apiKey !== undefined) h["x-api-key"] = apiKey;
    return h;
  };

  const refuseWhenSealed = () => {
    if (boundary?.generation.sealed) throw new Error(SEALED_GENERATION_MESSAGE);
  };

  const report = (callNumber: number, state: Reachability) => {
    if (callNumber === callCounter) options.onReachabilityChange?.(state);
  };

  const retireWhenRevoked = async (err: unknown) => {
    if (!boundary || !isCredentialRevoked(err)) return;
    try {
      await rejectCredentialGeneration({ machineId: boundary.machineId, generation: boundary.generation }, boundary.onCredentialRejected);
    } catch (sealError) {
      // The refusal itself is what the caller must see; the sealing is
      // retried by the next caller that meets the sealed generation.
      console.error("station: credential retirement failed", sealError);
    }
  };

  async function jsonCall<T>(method: "GET" | "POST", path: string, body: unknown, call: CallOptions): Promise<T | undefined> {
    refuseWhenSealed();
    const url = joinUrl(base, path);
    const callNumber = call.displayOnly ? callCounter : ++callCounter;
    let answered = false;
    try {
      return await withDeadline(timeoutMs, call.signal, async (signal) => {
        const init: RequestInit = { method, headers: headers(true), signal, credentials: "omit", redirect: "manual" };
        if (body !== undefined) init.body = JSON.stringify(body);
        const response = await fetch(url, init);
        answered = true;
        report(callNumber, "reachable");
        if (isRedirect(response)) throw refuseRedirect(response);
        if (!response.ok) throw await refusalFrom(response);
        if (response.status === 204) {
          void response.body?.cancel().catch(() => undefined);
          return undefined;
        }
        return parseJsonBytes(await readBounded(response, answerCeiling(path))) as T;
      });
    } catch (err) {
      if (!answered && !call.displayOnly && !call.retriedElsewhere?.(err)) report(callNumber, "unreachable");
      await retireWhenRevoked(err);
      throw err;
    }
  }

  return {
    get: <T>(path: string, displayOnly = false) => jsonCall<T>("GET", path, undefined, { displayOnly }),
    post: <T>(path: string, body?: unknown) => jsonCall<T>("POST", path, body, {}),

    async download(path: string, maxBytes: number = DOWNLOAD_CEILING): Promise<Blob> {
      refuseWhenSealed();
      const limit = Number.isFinite(maxBytes) && maxBytes >= 0 ? Math.min(Math.floor(maxBytes), DOWNLOAD_CEILING) : DOWNLOAD_CEILING;
      const url = joinUrl(base, path);
      try {
        return await withDeadline(timeoutMs, undefined, async (signal) => {
          const response = await fetch(url, { method: "GET", headers: headers(false), signal, credentials: "omit", redirect: "manual" });
          if (isRedirect(response)) throw refuseRedirect(response);
          if (!response.ok) throw await refusalFrom(response);
          const bytes = await readBounded(response, limit);
          return new Blob([bytes], { type: mimeEssence(response.headers.get("content-type")) });
        });
      } catch (err) {
        await retireWhenRevoked(err);
        throw err;
      }
    },

    // The heartbeat. Servers without it (404, 405) and a heartbeat that could
    // not be sent at all are tried once more with the list of active shifts,
    // so only the second request decides what reachability shows.
    async whoami(signal?: AbortSignal): Promise<{ ok: true }> {
      const retriedElsewhere = (err: unknown) =>
        isNetworkFailure(err) || (err instanceof StationApiError && (err.status === 404 || err.status === 405));
      try {
        await jsonCall("POST", "/station/heartbeat", undefined, { signal, retriedElsewhere });
      } catch (err) {
        if (!retriedElsewhere(err)) throw err;
        await jsonCall("GET", "/shifts?status=active", undefined, { signal });
      }
      return { ok: true };
    },
  };
}

// The type and subtype of a Content-Type, lower case and without parameters,
// so that a blob's type reads the same in every browser engine.
function mimeEssence(header: string | null): string {
  return (header ?? "").split(";")[0]!.trim().toLowerCase();
}

// fetch rejects with a TypeError when the request could not be made at all;
// aborts and time-outs reject with a DOMException instead.
function isNetworkFailure(err: unknown): boolean {
  return err instanceof TypeError;
}

/**
 * The unauthenticated POST used for pairing: no device key and no cookies.
 * The answer is handed back whatever its status, except that a redirect is
 * refused with a StationApiError (the pairing code must not travel on).
 * Its body is read within the time-out, so a server that stalls mid-answer
 * cannot hold the caller; a body longer than UNAUTHENTICATED_ANSWER_CEILING
 * is not read to its end and is handed back empty, as an unreadable answer.
 */
export async function postWithoutCredential(
  serverUrl: string,
  path: string,
  body: unknown,
  signal?: AbortSignal,
  options: { timeoutMs?: number } = {},
): Promise<Response> {
  const url = joinUrl(baseUrl(serverUrl), path);
  return withDeadline(options.timeoutMs ?? STATION_API_TIMEOUT_MS, signal, async (deadline) => {
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-station-capabilities": stationCapabilities },
      body: JSON.stringify(body),
      signal: deadline,
      credentials: "omit",
      redirect: "manual",
    });
    if (isRedirect(response)) throw refuseRedirect(response);
    let bytes: Uint8Array | null;
    try {
      bytes = await readBounded(response, UNAUTHENTICATED_ANSWER_CEILING);
    } catch (err) {
      if (!(err instanceof AnswerTooLargeError)) throw err;
      bytes = null;
    }
    const nullBody = [204, 205, 304].includes(response.status);
    return new Response(nullBody || bytes === null ? null : bytes, { status: response.status, statusText: response.statusText, headers: response.headers });
  });
}
