// A request text as UTF-8 bytes, the way fetch would send the string itself. Chromium's TextEncoder.encode,
// and fetch given a string or bytes, copy and convert a text of megabytes many times slower than encodeInto
// writes it into a buffer that is already there; a Blob of those bytes is then handed on without another pass.
const encoder = new TextEncoder();

// Most requests are ASCII but for a few characters: room for that first, more only when it is used up.
export function utf8(text: string): Uint8Array {
  let bytes = new Uint8Array(text.length + (text.length >> 4) + 16);
  let read = 0;
  let written = 0;
  while (true) {
    const step = encoder.encodeInto(read === 0 ? text : text.slice(read), bytes.subarray(written));
    read += step.read;
    written += step.written;
    if (read >= text.length) return bytes.subarray(0, written);
    // Each UTF-16 unit left takes at most three bytes (a pair of them four).
    const grown = new Uint8Array(written + (text.length - read) * 3);
    grown.set(bytes.subarray(0, written));
    bytes = grown;
  }
}

// Requests up to this many UTF-16 units go as the string itself: encoding them costs next to nothing, and
// network inspectors (the browser's developer tools among them) show such a body but not a Blob's.
export const LARGE_BODY = 256 * 1024;

// A request body for fetch: `text` itself when short, else its UTF-8 bytes in a Blob of `type`.
export function requestBody(text: string, type: string): string | Blob {
  return text.length <= LARGE_BODY ? text : new Blob([utf8(text) as Uint8Array<ArrayBuffer>], { type });
}
