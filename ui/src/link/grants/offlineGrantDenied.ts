// The refusal that floor and inventory writes raise when an offline-grant
// rule stops them. Callers switch on `reason`, never on the message.
export class OfflineGrantDeniedError extends Error {
  readonly reason: string;

  constructor(reason: string) {
    super(`offline grant denied: ${reason}`);
    this.name = "OfflineGrantDeniedError";
    this.reason = reason;
  }
}

export function isOfflineGrantDenied(error: unknown, reason?: string): error is OfflineGrantDeniedError {
  return error instanceof OfflineGrantDeniedError && (reason === undefined || error.reason === reason);
}
