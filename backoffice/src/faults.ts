// Scripted faults: what a real network and a real back office do to the
// station now and then, on demand, per route.

export interface FaultRule {
  /** Only requests of this method; any method (but never a CORS preflight) when absent. */
  method?: string;
  /** A pathname ("/station/heartbeat"), a route pattern ("/shifts/:id/open"), or "*" for every route (the server away). */
  path: string;
  /** Only requests whose query string is exactly this ("?status=active"). */
  query?: string;
  /** How many requests the rule serves before it is used up; unlimited when absent. */
  times?: number;
  /** Wait this long before going on (answering, applying or hanging). */
  delayMs?: number;
  /** Never answer; the connection stays open until the client gives up. */
  hang?: boolean;
  /** Close the connection without an answer, before or after the route applied its effects. */
  drop?: "before" | "after";
  /** Answer this status instead of the route (the route's effects do not happen). */
  status?: number;
  /** The reason phrase; "" sends a status line without one. */
  statusText?: string;
  /** JSON body of the scripted answer. */
  body?: unknown;
  /** An HTML body, as a proxy's error page would be (true gives a small default page). */
  html?: string | boolean;
  /** A body that claims to be JSON and does not parse. */
  malformed?: boolean;
}

export interface ActiveFault extends FaultRule {
  id: number;
  used: number;
}

export class FaultBook {
  private rules: ActiveFault[] = [];
  private nextId = 1;

  add(rule: FaultRule): number {
    if (rule.path !== "*" && !rule.path.startsWith("/")) throw new Error("a fault rule's path begins with / or is *");
    // The reason phrase goes into a hand-written status line.
    if (rule.statusText !== undefined && /[\r\n]/.test(rule.statusText)) throw new Error("a status text is one line");
    const id = this.nextId++;
    this.rules.push({ ...rule, method: rule.method?.toUpperCase(), id, used: 0 });
    return id;
  }

  remove(id: number): void {
    this.rules = this.rules.filter((r) => r.id !== id);
  }

  clear(): void {
    this.rules = [];
  }

  list(): ActiveFault[] {
    return this.rules.map((r) => ({ ...r }));
  }

  /** Takes the first rule that fits the request (counting one use of it). */
  take(method: string, pathname: string, search: string, pattern: string | undefined): ActiveFault | undefined {
    const rule = this.rules.find(
      (r) =>
        (r.method ? r.method === method : method !== "OPTIONS") &&
        (r.path === "*" || r.path === pathname || (pattern !== undefined && r.path === pattern)) &&
        (r.query === undefined || r.query === search) &&
        (r.times === undefined || r.used < r.times),
    );
    if (rule) rule.used++;
    return rule;
  }
}

export function answers(rule: FaultRule): boolean {
  return rule.status !== undefined || rule.body !== undefined || rule.html !== undefined || rule.malformed === true;
}

export function scriptedBody(rule: FaultRule): { contentType: string; text: string } | null {
  if (rule.html !== undefined && rule.html !== false) {
    const page = typeof rule.html === "string" ? rule.html : "<html><head><title>Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>";
    return { contentType: "text/html; charset=utf-8", text: page };
  }
  if (rule.malformed) return { contentType: "application/json", text: '{"message": "unterminated' };
  if (rule.body !== undefined) return { contentType: "application/json", text: JSON.stringify(rule.body) };
  return null;
}
