import { afterEach, describe, expect, it } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { pbkdf2Sync } from "node:crypto";
import { fileURLToPath } from "node:url";

let child: ChildProcess | undefined;
afterEach(() => {
  child?.kill("SIGTERM");
  child = undefined;
});

// Reads the four lines the standalone server prints at start.
async function startStandalone(env: Record<string, string>): Promise<string[]> {
  const root = fileURLToPath(new URL("..", import.meta.url));
  child = spawn(process.execPath, ["--import", "tsx", "src/main.ts"], { cwd: root, env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const lines: string[] = [];
  for await (const line of createInterface({ input: child.stdout! })) {
    lines.push(line);
    if (lines.length === 4) break;
  }
  return lines;
}

describe("standalone server", () => {
  // Starting a TypeScript program takes a while on a loaded machine; the
  // test waits for its printed lines, with a limit far above that.
  it("prints its URL and secrets; a new station pairs and the operator's PIN and badge match", async () => {
    const lines = await startStandalone({
      BACKOFFICE_PAIRING_CODE: "24681357",
      BACKOFFICE_OPERATOR_PIN: "9753",
      BACKOFFICE_OPERATOR_BADGE: "BADGE-0042",
    });
    const url = /^backoffice listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(lines[0]!)?.[1];
    expect(url).toBeDefined();
    expect(lines[1]).toBe("pairing code: 24681357");
    expect(lines[2]).toBe("operator: Anna Petrova, personnel number 001, PIN 9753, badge BADGE-0042");

    const paired = (await (await fetch(`${url}/station/pair`, { method: "POST", body: JSON.stringify({ code: "24681357" }) })).json()) as any;
    expect(paired.credential.serverUrl).toBe(url);
    const [op] = paired.operators;
    expect(op.login).toBe("001");
    const [, , iterations, salt, digest] = op.pinHash.split("$");
    expect(pbkdf2Sync("9753", Buffer.from(salt, "base64"), Number(iterations), 32, "sha256").toString("base64")).toBe(digest);
    const [, , badgeIterations, badgeSalt, badgeDigest] = op.badgeHash.split("$");
    expect(
      pbkdf2Sync("BADGE-0042", Buffer.from(badgeSalt, "base64"), Number(badgeIterations), 32, "sha256").toString("base64"),
    ).toBe(badgeDigest);

    const shifts = await fetch(`${url}/shifts`, { headers: { "x-api-key": paired.credential.apiKey } });
    // The demo line: two aggregation shifts (one with pallets) and four
    // printing validation shifts, one of them closed.
    const items = ((await shifts.json()) as any).items as Array<{ mode: string; palletsEnabled: boolean; status: string }>;
    expect(items.map((s) => `${s.mode}${s.palletsEnabled ? "+pallets" : ""}`).sort()).toEqual([
      "aggregation",
      "aggregation+pallets",
      "validation",
      "validation",
      "validation",
      "validation",
    ]);
    expect(items.filter((s) => s.status === "closed")).toHaveLength(1);
  }, 120_000);
});
