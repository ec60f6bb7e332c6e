// What a failed end-to-end test leaves in the log besides its assertion:
// the text each open station page showed and the last lines it wrote to its
// console. A wait that timed out on a loaded machine says where the page
// was, so the run that failed is the run that explains itself.
import type { Page } from "playwright-core";
import { beforeEach } from "vitest";

const KEPT_LINES = 200;
const SHOWN_TEXT = 4_000;

interface Watched {
  readonly page: Page;
  readonly lines: string[];
}

const watched = new Set<Watched>();

/** Keeps the page's console lines and reports the page when a test fails. */
export function watchPage(page: Page): void {
  const entry: Watched = { page, lines: [] };
  watched.add(entry);
  page.on("console", (message) => {
    entry.lines.push(`${message.type()}: ${message.text()}`);
    if (entry.lines.length > KEPT_LINES) entry.lines.shift();
  });
  page.on("close", () => watched.delete(entry));
}

async function shownText(page: Page): Promise<string> {
  try {
    const text = await page.locator("body").innerText({ timeout: 2_000 });
    return text.length > SHOWN_TEXT ? `${text.slice(0, SHOWN_TEXT)}…` : text;
  } catch (error) {
    return `(the page could not be read: ${String(error).split("\n")[0]})`;
  }
}

export async function reportPages(): Promise<string> {
  const parts: string[] = [];
  for (const { page, lines } of watched) {
    parts.push(`-- page ${page.url().replace(/#.*$/, "")}\n${await shownText(page)}\n-- its console, last ${lines.length} lines\n${lines.join("\n")}`);
  }
  return parts.join("\n");
}

beforeEach(({ onTestFailed }) => {
  onTestFailed(async () => {
    if (watched.size > 0) console.log(`the open pages when the test failed:\n${await reportPages()}`);
  });
});
