// @vitest-environment node
// A serial scanner end to end: a pseudo-terminal stands in for the device,
// the real native runtime reads it, and the line arrives at a page listener.
import { expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { ptyScanner, until } from "../../../test/pty-scanner";
import { invoke, listen } from "../../bridge";

interface Snapshot {
  revision: number;
  scanners: { port: string; baud: number; status: "connected" | "disconnected" }[];
}

connectedDevhost();
const scanner = ptyScanner();

it("delivers a line written on a configured port to a station://scan listener", async () => {
  const { port } = scanner();
  const scans: unknown[] = [];
  const statuses: Snapshot[] = [];
  const stopScans = await listen<string>("station://scan", (e) => scans.push(e.payload));
  const stopStatus = await listen<Snapshot>("station://scanner-status", (e) => statuses.push(e.payload));

  await expect(invoke("configure_scanners", { scanners: [{ port, baud: 9600 }] })).resolves.toBeNull();
  await until(() => statuses.some((s) => s.scanners[0]?.status === "connected"), "the port to connect");
  expect(statuses[0]).toEqual({ revision: statuses[0]!.revision, scanners: [{ port, baud: 9600, status: "disconnected" }] });

  scanner().send("0104601234567893215ABC\r\n");
  await until(() => scans.length >= 1, "the scan");
  expect(scans).toEqual(["0104601234567893215ABC"]);

  const connections = await invoke<Snapshot>("get_scanner_connections");
  expect(connections.scanners).toEqual([{ port, baud: 9600, status: "connected" }]);
  // Snapshots left in revision order.
  const revisions = statuses.map((s) => s.revision);
  expect([...revisions].sort((a, b) => a - b)).toEqual(revisions);
  stopScans();
  stopStatus();
});
