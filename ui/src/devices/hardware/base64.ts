// Label bytes as the base64 text `print_bytes` takes. The bytes become one
// character each (code = byte value) so no text encoding touches them; the
// characters are made a slice at a time because handing a whole label to
// one `String.fromCharCode(...bytes)` call overflows the argument limit of
// the browser view for large raster labels.

const CHUNK = 0x2000;

export function encodePrintPayload(bytes: ArrayLike<number>): string {
  const view = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes as ArrayLike<number>);
  const parts: string[] = [];
  for (let start = 0; start < view.length; start += CHUNK) {
    parts.push(String.fromCharCode.apply(null, view.subarray(start, start + CHUNK) as unknown as number[]));
  }
  return btoa(parts.join(""));
}
