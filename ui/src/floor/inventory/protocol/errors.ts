// Every inventory parse or check failure is one error whose message is the
// protocol's text for the record that failed; the problems say why, for the
// log. Callers treat any of them as a failed request and keep their state.
import type { z } from "zod";

export interface InventoryProblem {
  readonly path: string;
  readonly message: string;
}

/** The most problems one error keeps: enough to read, bounded for a hostile answer. */
export const MAX_INVENTORY_PROBLEMS = 20;

export class InventoryProtocolError extends Error {
  override readonly name = "InventoryProtocolError";
  readonly problems: readonly InventoryProblem[];

  constructor(message: string, problems: readonly InventoryProblem[] = []) {
    super(message);
    this.problems = problems.slice(0, MAX_INVENTORY_PROBLEMS);
  }
}

export function problemsOf(error: z.ZodError): InventoryProblem[] {
  return error.issues.slice(0, MAX_INVENTORY_PROBLEMS).map((issue) => ({ path: issue.path.join("."), message: issue.message }));
}

/** The parsed value, or an InventoryProtocolError with `message` and the schema's problems. */
export function parseOrFail<T>(schema: z.ZodType<T, z.ZodTypeDef, unknown>, value: unknown, message: string): T {
  const result = schema.safeParse(value);
  if (result.success) return result.data;
  throw new InventoryProtocolError(message, problemsOf(result.error));
}
