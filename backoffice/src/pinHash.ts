import { pbkdf2, randomBytes } from "node:crypto";
import { promisify } from "node:util";

const pbkdf2Async = promisify(pbkdf2);

// The station checks PINs and badges offline against these hashes, so the
// format is fixed: "pbkdf2$sha256$<iterations>$<salt base64>$<digest base64>",
// a 16-byte salt and a 32-byte digest. The station refuses fewer than 10,000
// iterations.
export const MIN_PIN_ITERATIONS = 10_000;

export async function hashPin(secret: string, iterations = 100_000): Promise<string> {
  if (!Number.isInteger(iterations) || iterations < MIN_PIN_ITERATIONS) {
    throw new Error(`PIN hash needs at least ${MIN_PIN_ITERATIONS} iterations`);
  }
  const salt = randomBytes(16);
  const digest = await pbkdf2Async(Buffer.from(secret, "utf8"), salt, iterations, 32, "sha256");
  return ["pbkdf2", "sha256", String(iterations), salt.toString("base64"), digest.toString("base64")].join("$");
}
