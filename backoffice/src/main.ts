import { PortTakenError, startBackoffice } from "./server.js";
import { demoSeed } from "./seed.js";

// Standalone, seeded back-office server: `npm start [-- --port N]`.
// BACKOFFICE_PORT, BACKOFFICE_PAIRING_CODE, BACKOFFICE_OPERATOR_PIN,
// BACKOFFICE_OPERATOR_BADGE and BACKOFFICE_CONTROL_TOKEN fix what is
// otherwise chosen at random, and BACKOFFICE_GRANT_SIGNING_KEY (PKCS#8 PEM
// or a private JWK) the first offline-grant signing key.

function argValue(name: string): string | undefined {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const port = Number(argValue("--port") ?? process.env.BACKOFFICE_PORT ?? 0);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error("backoffice: --port takes a number from 0 to 65535");
  process.exit(2);
}
const { seed, secrets } = demoSeed({
  pairingCode: process.env.BACKOFFICE_PAIRING_CODE || undefined,
  operatorPin: process.env.BACKOFFICE_OPERATOR_PIN || undefined,
  operatorBadge: process.env.BACKOFFICE_OPERATOR_BADGE || undefined,
});
const server = await startBackoffice({
  port,
  seed,
  controlToken: process.env.BACKOFFICE_CONTROL_TOKEN || undefined,
  grantSigningKey: process.env.BACKOFFICE_GRANT_SIGNING_KEY || undefined,
}).catch((error: unknown) => {
  console.error(`backoffice: ${error instanceof PortTakenError ? error.message : String(error)}`);
  process.exit(1);
});

console.log(`backoffice listening on ${server.url}`);
console.log(`pairing code: ${secrets.pairingCode}`);
console.log(`operator: ${secrets.operator.name}, personnel number ${secrets.operator.login}, PIN ${secrets.operator.pin}, badge ${secrets.operator.badge}`);
console.log(`control token (header x-control-token): ${server.controlToken}`);

for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.once(signal, () => {
    void server.close().then(() => process.exit(0));
  });
}
