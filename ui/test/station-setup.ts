// The pieces of a station's set-up that do not depend on how its page is
// driven (Chromium on the development host, or the real window through
// WebKitWebDriver): a serial scanner on a socat pseudo-terminal, the
// printer routing the set-up screen stores for one printer, a shift's form
// as its paper sheet carries it, and the box readout's progress text.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { PrinterRouting, PrintTarget } from "../src/devices/hardware/printTarget";
import { catalogues } from "../src/foundation/texts";
import { until } from "./waiting";

export interface SocatScanner {
  /** The device side of the pseudo-terminal, for the hardware settings. */
  port: string;
  /** Sends one read as a serial scanner does: the text and its line end. */
  scan(text: string): void;
  /** Ends socat and removes the folder it made (not one it was given). */
  stop(): void;
}

export interface SocatScannerOptions {
  /** A folder of the caller's to put the device link in; a fresh one otherwise. */
  folder?: string;
  /** The name of the fresh folder's prefix in the temporary folder. */
  prefix?: string;
  /** Where socat's own messages go: nowhere, or the run's error output. */
  stderr?: "ignore" | "inherit";
}

/** Starts socat on a pseudo-terminal and answers once its device link is there. */
export async function startSocatScanner(options: SocatScannerOptions = {}): Promise<SocatScanner> {
  const own = options.folder === undefined;
  const folder = options.folder ?? mkdtempSync(join(tmpdir(), options.prefix ?? "dorvane-scanner-"));
  const port = join(folder, "scanner0");
  const device: ChildProcess = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", options.stderr ?? "ignore"] });
  // A write after socat ended (a test's last scan racing its teardown) is not the test's fault.
  device.stdin!.on("error", () => undefined);
  try {
    await until("the pseudo-terminal", () => existsSync(port), (there) => there);
  } catch (error) {
    device.kill();
    if (own) rmSync(folder, { recursive: true, force: true });
    throw error;
  }
  return {
    port,
    scan: (text) => void device.stdin!.write(`${text}\r\n`),
    stop() {
      device.kill();
      if (own) rmSync(folder, { recursive: true, force: true });
    },
  };
}

/** One ZPL printer at 203 dpi, assigned to box labels or to duplicates. */
export function onePrinter(purpose: "box" | "duplicate", printer: { id: string; name: string; target: PrintTarget }): PrinterRouting {
  return {
    printers: [{ ...printer, language: "zpl", dpi: 203 }],
    assignments: { box: purpose === "box" ? printer.id : null, duplicate: purpose === "duplicate" ? printer.id : null, pallet: null },
  };
}

/** What a shift's paper form reads as when scanned. */
export const shiftForm = (shiftId: string) => `dorvane:shift:v1:${shiftId}`;

/** The box readout's progress: `items` of `capacity`. */
export const boxProgress = (items: number | string, capacity: number | string) =>
  catalogues.ru.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", String(capacity));
