// One entry of the server's request log: what a test reads back to see what
// the station sent and how it was answered. It has a file of its own so the
// server that writes the log and the control that reads and holds its
// entries both import it, neither importing the other.
export interface RequestLogEntry {
  seq: number;
  /** Server time of arrival (ms). */
  at: number;
  method: string;
  path: string;
  /** The query string with its "?", or "". */
  search: string;
  headers: Record<string, string>;
  /** The request body as text, or "" when there was none. */
  body: string;
  /** The status answered, when an answer went out. */
  status?: number;
  outcome: "pending" | "answered" | "scripted" | "hung" | "dropped" | "preflight";
  faultId?: number;
}
