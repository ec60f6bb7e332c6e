// Rejections of the domain rules. Callers switch on `code`, never on the
// message.
export class DomainError extends Error {
  readonly code: string;
  override readonly cause?: readonly unknown[];

  constructor(code: string, message: string, cause?: readonly unknown[]) {
    super(message);
    this.name = "DomainError";
    this.code = code;
    if (cause !== undefined) this.cause = cause;
  }
}

export function isDomainError(error: unknown, code?: string): error is DomainError {
  return error instanceof DomainError && (code === undefined || error.code === code);
}
