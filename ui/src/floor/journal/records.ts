// What one scan leaves behind: the journal event and, for an accepted code,
// the code record. Times are ISO-8601 UTC text.

export type ScanVerdict = "ok" | "duplicate" | "wrong_gtin" | "invalid";
export type JournalVerdict = ScanVerdict | "undone";

export interface ScanEvent {
  eventId: string;
  shiftId: string;
  terminalId: string | null;
  raw: string;
  verdict: ScanVerdict;
  scannedAt: string;
  operatorId: string | null;
}

export interface CodeRecord {
  codeHash: string;
  shiftId: string;
  gtin14: string;
  serial: string;
  scannedAt: string;
  boxId: string | null;
}

export interface ScanWriteResult {
  storedCode: boolean;
  alreadyPresent: boolean;
}

// Rejections arrive from the native side as plain texts, from the interface
// as errors.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
