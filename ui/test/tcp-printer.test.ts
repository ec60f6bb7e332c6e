// @vitest-environment node
import { connect, createServer, type Server } from "node:net";
import { describe, expect, it } from "vitest";
import { startTcpPrinter } from "./tcp-printer";

function send(host: string, port: number, text: string): Promise<"sent" | string> {
  return new Promise((resolve) => {
    const socket = connect({ host, port }, () => socket.end(text, () => resolve("sent")));
    socket.on("error", (error: NodeJS.ErrnoException) => resolve(error.code ?? error.message));
  });
}

function listenOn(port: number): Promise<Server> {
  return new Promise((resolve, reject) => {
    const server = createServer((socket) => socket.resume());
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

describe("the loopback test printer", () => {
  it("refuses jobs while it is down, even once another listener holds its port on 127.0.0.1", async () => {
    const printer = await startTcpPrinter();
    try {
      expect(await send(printer.target.host, printer.port, "one")).toBe("sent");
      await printer.received(1);

      await printer.down();
      const other = await listenOn(printer.port);
      try {
        expect(await send(printer.target.host, printer.port, "lost")).toBe("ECONNREFUSED");
      } finally {
        await new Promise((resolve) => other.close(resolve));
      }

      await printer.up();
      expect(await send(printer.target.host, printer.port, "two")).toBe("sent");
      await printer.received(2);
      expect(printer.labels).toEqual(["one", "two"]);
    } finally {
      await printer.close();
    }
  });
});
