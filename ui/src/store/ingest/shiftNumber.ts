// The shift number as the station writes it, from the month key, the
// sequence and where the shift was made.

/** Month key, "-", the sequence padded to three digits, "/S" for a shift
 * made at a station: ABC12-007/S, ABC12-1234. */
export function formatShiftNumber(monthKey: string, seq: number, origin: string): string {
  const digits = String(Math.trunc(seq)).padStart(3, "0");
  return `${monthKey}-${digits}${origin === "station" ? "/S" : ""}`;
}
