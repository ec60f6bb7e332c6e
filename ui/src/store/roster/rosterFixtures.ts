// Small well-formed roster entries for the roster tests.
import type { Operator } from "./operators";

const SALT = "BwcHBwcHBwcHBwcHBwcHBw=="; // 16 bytes
const DIGEST = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="; // 32 bytes
export const PIN_HASH = `pbkdf2$sha256$100000$${SALT}$${DIGEST}`;

export function operator(operatorId: string, change: Partial<Operator> = {}): Operator {
  return {
    operatorId,
    name: `Operator ${operatorId}`,
    login: operatorId.replace(/\D/g, "").padStart(3, "0"),
    role: "operator",
    pinHash: PIN_HASH,
    badgeHash: null,
    active: true,
    ...change,
  };
}
