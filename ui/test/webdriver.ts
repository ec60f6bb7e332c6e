// A small W3C WebDriver client over plain HTTP, for WebKitWebDriver driving
// the real station window: a private X server (Xvfb), the driver on a free
// loopback port, and a session whose browser is the station binary started
// in its test-only automation mode. The driver starts the binary with its
// own environment, so the station's private folders are set on the driver.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { PATIENCE_MS } from "./patience";

/** The key WebDriver knows as Enter. */
export const ENTER = "\uE007";
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export function stationBinary(): string {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "src", "dorvane-station");
  if (!existsSync(binary)) throw new Error(`no station binary at ${binary}; build it or set STATION_BUILD_DIR`);
  return binary;
}

export class WebDriverError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    readonly detail: string,
  ) {
    super(`${error}: ${detail}`);
  }
}

export async function freePort(): Promise<number> {
  return new Promise((done, failed) => {
    const server = createServer();
    server.once("error", failed);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      server.close(() => done(port));
    });
  });
}

function exitOf(child: ChildProcess): Promise<void> {
  return child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : new Promise((done) => child.once("exit", () => done()));
}

async function stopChild(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = exitOf(child);
  child.kill("SIGTERM");
  await exited;
}

/**
 * A private X server; its display number comes back on a pipe once it
 * accepts clients. `screenFolder`: the server keeps its screen's image in
 * a file there (`Xvfb_screen0`, XWD), so the screen can be watched.
 */
export async function startXvfb(screenFolder?: string): Promise<{ display: string; stop(): Promise<void> }> {
  const screen = ["-screen", "0", "1600x1000x24", ...(screenFolder ? ["-fbdir", screenFolder] : [])];
  const child = spawn("Xvfb", ["-displayfd", "3", ...screen, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
  const display = await new Promise<string>((done, failed) => {
    let text = "";
    child.stdio[3]!.on("data", (d: Buffer) => {
      text += d.toString();
      if (text.includes("\n")) done(`:${text.trim()}`);
    });
    child.once("exit", (code) => failed(new Error(`Xvfb ended (${code}) before it took a display: ${stderr}`)));
    child.once("error", failed);
  });
  return { display, stop: () => stopChild(child) };
}

export interface Driver {
  url: string;
  /** A session whose browser is `binary` started with `args`. */
  newSession(binary: string, args: string[]): Promise<Session>;
  /** The last of what the driver and the station it started wrote on stderr. */
  output(): string;
  stop(): Promise<void>;
}

// How much of the driver's stderr is kept; the station it starts writes
// there too. The end is what tells.
const KEPT_LOG_CHARS = 8_000;

/** `text` with `more` added, cut to its last `limit` characters. */
function keepTail(text: string, more: string, limit = KEPT_LOG_CHARS): string {
  const joined = text + more;
  return joined.length <= limit ? joined : joined.slice(joined.length - limit);
}

/**
 * The processes under `pid` (the driver): the station it started and the
 * engine's processes under that, one a line, or a note that none is left.
 */
export function processesUnder(pid: number): string {
  const rows = readProcesses();
  const lines: string[] = [];
  const walk = (parent: number, depth: number) => {
    for (const row of rows.filter((r) => r.ppid === parent)) {
      lines.push(`${"  ".repeat(depth)}${row.pid} ${row.name} (${row.state})`);
      walk(row.pid, depth + 1);
    }
  };
  walk(pid, 0);
  return lines.length > 0 ? lines.join("\n") : "no process is left under the driver";
}

interface ProcessRow {
  pid: number;
  ppid: number;
  name: string;
  state: string;
}

function readProcesses(): ProcessRow[] {
  const rows: ProcessRow[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // pid (name) state ppid …; the name may hold spaces and parentheses.
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const [state, ppid] = stat.slice(close + 2).split(" ");
      rows.push({ pid: Number(entry), ppid: Number(ppid), name: stat.slice(stat.indexOf("(") + 1, close), state: state ?? "?" });
    } catch {
      // ended while the list was read
    }
  }
  return rows;
}

interface Answer {
  value: unknown;
}

async function call(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed: Answer;
  try {
    parsed = JSON.parse(text) as Answer;
  } catch {
    throw new WebDriverError(response.status, "invalid answer", text.slice(0, 200));
  }
  const value = parsed.value as { error?: string; message?: string } | null;
  if (!response.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    throw new WebDriverError(response.status, value?.error ?? "unknown error", value?.message ?? text.slice(0, 200));
  }
  return parsed.value;
}

/** WebKitWebDriver on a free loopback port, its browsers started with `env`. */
export async function startDriver(env: NodeJS.ProcessEnv): Promise<Driver> {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=local"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr = keepTail(stderr, d.toString())));
  const url = `http://127.0.0.1:${port}`;
  const giveUpAt = Date.now() + PATIENCE_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended (${child.exitCode}): ${stderr}`);
    const ready = await call(url, "GET", "/status").then(
      (v) => (v as { ready?: boolean }).ready === true,
      () => false,
    );
    if (ready) break;
    if (Date.now() > giveUpAt) throw new Error(`WebKitWebDriver did not answer on ${url}: ${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url,
    async newSession(binary, args) {
      const created = (await call(url, "POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
      })) as { sessionId: string; capabilities: Record<string, unknown> };
      // The driver says only "page crash or hang" when the station's engine
      // ends the automation; which of its processes are left, and what they
      // wrote, tell a crash from a hang.
      const lost = () =>
        `the processes under the driver:\n${child.pid === undefined ? "the driver never started" : processesUnder(child.pid)}\n` +
        `the driver and the station wrote last:\n${stderr.trim() || "(nothing)"}`;
      return new Session(url, created.sessionId, created.capabilities, lost);
    },
    output: () => stderr,
    stop: () => stopChild(child),
  };
}

export interface Element {
  id: string;
}

const isStale = (error: unknown) => error instanceof WebDriverError && error.error === "stale element reference";
// WebKitWebDriver answers "unknown error" with no message for a lookup that
// meets the page between two documents; the next look finds the new one.
const isPassing = (error: unknown) => isStale(error) || (error instanceof WebDriverError && error.error === "unknown error");

/**
 * Runs a lookup that only reads the page again when the driver answers that
 * an element it matched went away while it made the element's handle (the
 * screen drew it anew in between), or that the page was between two
 * documents: the next look, a moment later, finds the new one. A screen
 * that never settles still ends the lookup after a few tries, with the
 * driver's own error.
 */
async function freshly<T>(lookup: () => Promise<T>, tries = 20): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await lookup();
    } catch (error) {
      if (!isPassing(error) || attempt >= tries) throw error;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

export class Session {
  constructor(
    private readonly base: string,
    readonly id: string,
    readonly capabilities: Record<string, unknown>,
    /** What is known of the browser when the driver lost it. */
    private readonly lost: () => string = () => "nothing more is known of the browser",
  ) {}

  private call(method: string, path: string, body?: unknown): Promise<unknown> {
    return call(this.base, method, `/session/${this.id}${path}`, body).catch((error: unknown) => {
      if (isLostSession(error)) {
        throw new WebDriverError(error.status, error.error, `${error.detail}\n${this.lost()}`);
      }
      throw error;
    });
  }

  /** Runs `body` (a function body; `arguments` holds `args`) in the page and answers what it returns. */
  execute<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script: body, args }) as Promise<T>;
  }

  /** As `execute`, for a body that awaits: it is an async function's body. */
  executeAsync<T>(body: string, ...args: unknown[]): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1)).then(
        (v) => done({ ok: v }), (e) => done({ error: String(e && e.stack || e) }));`;
    return (this.call("POST", "/execute/async", { script, args }) as Promise<{ ok?: T; error?: string }>).then((r) => {
      if (r && typeof r.error === "string") throw new Error(`page script failed: ${r.error}`);
      return r.ok as T;
    });
  }

  async find(css: string): Promise<Element | null> {
    const found = (await freshly(() => this.call("POST", "/elements", { using: "css selector", value: css }))) as Array<Record<string, string>>;
    const first = found[0];
    return first ? { id: first[ELEMENT_KEY]! } : null;
  }

  /** Waits until `css` matches an element, looking again every 50 ms; the bound only names what never came. */
  async waitFor(css: string, patienceMs = PATIENCE_MS): Promise<Element> {
    const giveUpAt = Date.now() + patienceMs;
    for (;;) {
      const element = await this.find(css);
      if (element) return element;
      if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${css}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /** Waits until `check` (a function body answering a truthy value) holds in the page, and answers the value. */
  async until<T>(check: string, what: string, patienceMs = PATIENCE_MS): Promise<T> {
    const giveUpAt = Date.now() + patienceMs;
    for (;;) {
      const value = await freshly(() => this.execute<T>(check));
      if (value) return value;
      if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /**
   * Waits until the window holds the station's own page, fully loaded: the
   * driver's first session meets the window while it is still between its
   * blank document and the station's, where a script gets no answer.
   */
  loaded(): Promise<boolean> {
    return this.until<boolean>(
      `return location.protocol === "dorvane:" && document.readyState === "complete";`,
      "the station's page to load",
    );
  }

  /**
   * The first button (inside `scope` when given) whose accessible name, its
   * label or else its text, is `name`; waits until there is one.
   */
  async button(name: string, scope?: string): Promise<Element> {
    const giveUpAt = Date.now() + PATIENCE_MS;
    for (;;) {
      const found = await freshly(() => this.execute<Record<string, string> | null>(
        `const [name, scope] = arguments;
         const root = scope ? document.querySelector(scope) : document;
         if (!root) return null;
         const named = (b) => (b.getAttribute('aria-label') ?? b.textContent ?? '').trim() === name;
         return [...root.querySelectorAll('button, [role=button]')].find(named) ?? null;`,
        name,
        scope ?? null,
      ));
      if (found) return { id: found[ELEMENT_KEY]! };
      if (Date.now() > giveUpAt) throw new Error(`gave up waiting for the button ${name}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /** Loads the page again, as a restart of the interface would. */
  refresh(): Promise<unknown> {
    return this.call("POST", "/refresh", {});
  }

  click(element: Element): Promise<unknown> {
    return this.call("POST", `/element/${element.id}/click`, {});
  }

  /**
   * Finds the element with `locate` and clicks it; when the screen drew that
   * element anew between the two (a stale element reference), finds it again.
   * The bound only names what kept going stale.
   */
  async clickFound(locate: () => Promise<Element>, what: string, patienceMs = PATIENCE_MS): Promise<void> {
    const giveUpAt = Date.now() + patienceMs;
    for (;;) {
      try {
        await this.click(await locate());
        return;
      } catch (error) {
        if (!isStale(error)) throw error;
        if (Date.now() > giveUpAt) throw new Error(`gave up clicking ${what}: it was drawn anew each time it was found`);
      }
    }
  }

  type(element: Element, text: string): Promise<unknown> {
    return this.call("POST", `/element/${element.id}/value`, { text });
  }

  text(element: Element): Promise<string> {
    return this.call("GET", `/element/${element.id}/text`) as Promise<string>;
  }

  attribute(element: Element, name: string): Promise<string | null> {
    return this.call("GET", `/element/${element.id}/attribute/${encodeURIComponent(name)}`) as Promise<string | null>;
  }

  /** Keys pressed on whatever has the focus (a scanner wedge types this way). */
  keys(text: string): Promise<unknown> {
    const actions = [...text].flatMap((key) => [
      { type: "keyDown", value: key },
      { type: "keyUp", value: key },
    ]);
    return this.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  url(): Promise<string> {
    return this.call("GET", "/url") as Promise<string>;
  }

  /** The window's picture as PNG bytes. */
  /**
   * A picture of the window. The engine draws without GPU compositing and
   * takes the picture at its next paint, which a page at rest never makes;
   * so the page first keeps one transparent pixel changing for a while.
   */
  async screenshot(): Promise<Buffer> {
    await this.execute(`
      const dot = document.createElement("div");
      dot.setAttribute("aria-hidden", "true");
      dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01";
      document.documentElement.appendChild(dot);
      let n = 0;
      const tick = setInterval(() => {
        dot.style.background = n % 2 ? "#000" : "#fff";
        if (++n > 100) { clearInterval(tick); dot.remove(); }
      }, 20);
      return true;`);
    return Buffer.from((await this.call("GET", "/screenshot")) as string, "base64");
  }

  async close(): Promise<void> {
    await call(this.base, "DELETE", `/session/${this.id}`).catch(() => undefined);
  }
}

export interface StationWindow {
  session: Session;
  /** The station's private configuration folder (its profile). */
  configHome: string;
  display: string;
  /** The last of what the driver and the station wrote on stderr. */
  output(): string;
  close(): Promise<void>;
}

export interface WindowFolders {
  root: string;
  configHome: string;
  runtimeDir: string;
}

/** Private folders for one station: a fresh profile unless the caller keeps `root`. */
export function windowFolders(root = mkdtempSync(join(tmpdir(), "dorvane-window-"))): WindowFolders {
  const configHome = join(root, "config");
  const runtimeDir = join(root, "runtime");
  mkdirSync(configHome, { recursive: true, mode: 0o700 });
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  return { root, configHome, runtimeDir };
}

/** The processes of `binary` running on the profile `configHome`, found by the folder in their environment. */
export function stationPidsOf(binary: string, configHome: string): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "utf8");
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").startsWith(binary) && environ.includes(`XDG_CONFIG_HOME=${configHome}\0`)) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

/** The environment a station started by the driver runs in: the X server's display and the profile's folders. */
export function stationEnvironment(display: string, folders: WindowFolders): NodeJS.ProcessEnv {
  return { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: folders.configHome, XDG_RUNTIME_DIR: folders.runtimeDir, HOME: folders.root, WAYLAND_DISPLAY: "" };
}

/**
 * The real station window on a private X server with a fresh profile,
 * controlled through WebKitWebDriver. `args` go to the station after the
 * automation flag.
 */
export async function openStationWindow(args: string[] = []): Promise<StationWindow> {
  return openedAgainOnceIfLost(() => openWindowOnce(args), (lost) =>
    console.warn(`the station window was lost while it opened, and is opened once more: ${lost.message}`),
  );
}

/**
 * Runs a whole window benchmark once more, from its start, when the driver
 * loses the window on the way (see `openedAgainOnceIfLost`): its figures
 * come from one whole run, never from a run cut short. A second loss fails
 * the benchmark.
 */
export function measuredAgainOnceIfLost(run: () => Promise<void>): Promise<void> {
  return openedAgainOnceIfLost(run, (lost) => console.warn(`the station window was lost during the run, which is measured again from its start: ${lost.message}`));
}

/** Whether the driver has lost its browser: the engine ended the automation. */
export const isLostSession = (error: unknown): error is WebDriverError =>
  error instanceof WebDriverError && error.error === "invalid session id";

/**
 * Runs `open` again, once, when the driver lost the window before it was
 * handed over. On a loaded machine the engine may end the network process
 * that has not answered in time while the page starts, and with it the
 * automation; the station itself lives on with a new one. A fresh window
 * has done nothing yet, so opening it again loses nothing; a second loss
 * is the caller's.
 */
export async function openedAgainOnceIfLost<T>(open: () => Promise<T>, noteLoss: (lost: WebDriverError) => void): Promise<T> {
  try {
    return await open();
  } catch (error) {
    if (!isLostSession(error)) throw error;
    noteLoss(error);
    return open();
  }
}

async function openWindowOnce(args: string[]): Promise<StationWindow> {
  const folders = windowFolders();
  const x = await startXvfb();
  let driver: Driver | undefined;
  try {
    driver = await startDriver(stationEnvironment(x.display, folders));
    const session = await driver.newSession(stationBinary(), ["--test-automation", ...args]);
    await session.loaded();
    const d = driver;
    return {
      session,
      configHome: folders.configHome,
      display: x.display,
      output: () => d.output(),
      async close() {
        // A window the engine already took from the driver has no session
        // to end; its driver and X server are stopped all the same.
        try {
          await session.close().catch((error: unknown) => {
            if (!isLostSession(error)) throw error;
          });
        } finally {
          await d.stop();
          await x.stop();
          rmSync(folders.root, { recursive: true, force: true });
        }
      },
    };
  } catch (e) {
    await driver?.stop();
    await x.stop();
    rmSync(folders.root, { recursive: true, force: true });
    throw e;
  }
}
