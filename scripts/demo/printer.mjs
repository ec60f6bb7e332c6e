// The demo's label printer: a TCP listener on loopback that keeps every job
// it receives (one connection is one job) as a file, numbered in the order
// the jobs arrived. Usage: node printer.mjs <folder> [port]
import { createServer } from "node:net";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [folder, portText = "9100"] = process.argv.slice(2);
const port = Number(portText);
if (!folder || !Number.isInteger(port) || port < 1 || port > 65535) {
  console.error("usage: node printer.mjs <folder> [port 1-65535]");
  process.exit(2);
}
mkdirSync(folder, { recursive: true });
let next = readdirSync(folder).filter((name) => /^label-\d+\.prn$/.test(name)).length + 1;

const server = createServer((socket) => {
  const chunks = [];
  socket.on("data", (chunk) => chunks.push(chunk));
  socket.on("error", () => undefined);
  socket.on("end", () => {
    // The station looks whether the printer is there by connecting and
    // sending nothing: that is no job.
    if (chunks.length === 0) {
      socket.end();
      return;
    }
    const file = join(folder, `label-${String(next++).padStart(4, "0")}.prn`);
    writeFileSync(file, Buffer.concat(chunks));
    console.log(`printer: label kept in ${file}`);
    socket.end();
  });
});
server.on("error", (e) => {
  console.error(`printer: ${e.message}`);
  process.exit(1);
});
server.listen(port, "127.0.0.1", () => console.log(`printer: listening on 127.0.0.1:${port}, labels in ${folder}`));
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => server.close(() => process.exit(0)));
