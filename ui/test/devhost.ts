// The development host as a Vitest fixture: one host per test file, with the
// page bridge pointed at it.
import { afterAll, beforeAll } from "vitest";
import { connectDevhost, disconnect } from "../src/bridge";
import { startDevhost, type Devhost } from "./devhost-process";

export { devhostBinary, startDevhost, type Devhost } from "./devhost-process";

// A development host for one test file, with the page bridge pointed at it;
// both end with the file. Answers a getter for the running host.
export function connectedDevhost(args: string[] = []): () => Devhost {
  let host: Devhost | undefined;
  beforeAll(async () => {
    host = await startDevhost(args);
    connectDevhost({ url: host.url, token: host.token });
  });
  afterAll(async () => {
    disconnect();
    await host?.stop();
  });
  return () => {
    if (!host) throw new Error("the development host is not running");
    return host;
  };
}
