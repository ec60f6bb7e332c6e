// The origin (scheme, host, port) of a server address typed by an operator
// or stored in the enrolment. Anything that is not a plain http(s) address
// without embedded credentials gives null, so a key never travels to a
// host named only in a user-info part or over another scheme.
export function parseServerOrigin(text: string | null | undefined): string | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  if (url.username !== "" || url.password !== "") return null;
  return url.origin;
}
