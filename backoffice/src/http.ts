import type { IncomingMessage } from "node:http";
import type { BackofficeState, Device } from "./state.js";

/** A refusal in the form the station parses: `{message, code}`. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code?: string,
  ) {
    super(message);
  }
}

export interface Reply {
  status?: number;
  /** JSON body; omitted for 204. */
  body?: unknown;
  /** Bytes answered as they are, instead of a JSON body. */
  raw?: { bytes: Buffer; contentType: string };
  headers?: Record<string, string>;
}

export interface RouteContext {
  req: IncomingMessage;
  url: URL;
  params: Record<string, string>;
  /** The parsed JSON body, or undefined when the request had none. */
  body: unknown;
  /** The body's bytes as received. */
  raw: Buffer;
  state: BackofficeState;
  /** The server's clock (settable through the control API). */
  now(): number;
  /** The base URL the station reaches this server under. */
  publicUrl: string;
  /** The device of the request's `x-api-key`; refuses with 401 otherwise. */
  device(): Device;
}

export type Handler = (ctx: RouteContext) => Reply | Promise<Reply>;

interface Route {
  method: string;
  pattern: string;
  segments: string[];
  handler: Handler;
}

// Routes are patterns such as "/shifts/:id/open". Parameters are matched on
// the raw segments and then percent-decoded, so an encoded "/" inside an id
// stays inside that id.
export class Router {
  private readonly routes: Route[] = [];

  add(method: string, pattern: string, handler: Handler): void {
    this.routes.push({ method: method.toUpperCase(), pattern, segments: pattern.split("/").slice(1), handler });
  }

  match(method: string, pathname: string): { route: Route; params: Record<string, string> } | { allowed: string[] } {
    const parts = pathname.split("/").slice(1);
    const allowed: string[] = [];
    for (const route of this.routes) {
      const params = matchSegments(route.segments, parts);
      if (!params) continue;
      if (route.method === method) return { route, params };
      allowed.push(route.method);
    }
    return { allowed };
  }

  /** The route pattern a pathname falls under, for fault rules written as patterns. */
  patternOf(pathname: string): string | undefined {
    const parts = pathname.split("/").slice(1);
    return this.routes.find((r) => matchSegments(r.segments, parts))?.pattern;
  }
}

function matchSegments(pattern: string[], parts: string[]): Record<string, string> | null {
  if (pattern.length !== parts.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < pattern.length; i++) {
    const p = pattern[i]!;
    const v = parts[i]!;
    if (p.startsWith(":")) {
      if (v === "") return null;
      try {
        params[p.slice(1)] = decodeURIComponent(v);
      } catch {
        return null;
      }
    } else if (p !== v) {
      return null;
    }
  }
  return params;
}
