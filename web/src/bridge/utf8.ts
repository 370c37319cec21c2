// A request text as UTF-8 bytes, the way fetch would send the string itself. Chromium's TextEncoder.encode,
// and fetch given a string or bytes, copy and convert a text of megabytes many times slower than encodeInto
// writes it into a buffer that is already there; a Blob of those bytes is then handed on without another pass.
const encoder = new TextEncoder();

// Bytes written at the end of a buffer that grows as needed.
export class Utf8Writer {
  private bytes: Uint8Array;
  private at = 0;

  constructor(capacity: number) {
    this.bytes = new Uint8Array(capacity);
  }

  // The UTF-8 of `text` (a lone surrogate as U+FFFD, as fetch sends a string).
  text(text: string) {
    let read = 0;
    while (true) {
      const step = encoder.encodeInto(read === 0 ? text : text.slice(read), this.bytes.subarray(this.at));
      read += step.read;
      this.at += step.written;
      if (read >= text.length) return;
      // Each UTF-16 unit left takes at most three bytes (a pair of them four).
      this.room((text.length - read) * 3);
    }
  }

  // The UTF-8 of JSON.stringify(text), written in one pass: for a string of megabytes, JSON.stringify and
  // then encodeInto take several times as long as this loop.
  quoted(text: string) {
    const n = text.length;
    this.room(2);
    let out = this.bytes;
    let at = this.at;
    out[at++] = 0x22;
    for (let start = 0, end = 0; start < n; start = end) {
      end = Math.min(n, start + QUOTE_STEP);
      // A step never ends between the two units of a pair.
      if (end < n && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end++;
      // At most six bytes per unit (\u001f), and the closing quote.
      if (at + (end - start) * 6 + 1 > out.length) {
        this.at = at;
        this.room((end - start) * 6 + 1);
        out = this.bytes;
      }
      for (let i = start; i < end; i++) {
        const c = text.charCodeAt(i);
        if (c < 0x80) {
          if (c >= 0x20 && c !== 0x22 && c !== 0x5c) {
            out[at++] = c;
            continue;
          }
          out[at++] = 0x5c;
          const short = SHORT_ESCAPES[c];
          if (short !== undefined) out[at++] = short;
          else at = hexEscape(out, at, c);
        } else if (c < 0x800) {
          out[at++] = 0xc0 | (c >> 6);
          out[at++] = 0x80 | (c & 0x3f);
        } else if (c < 0xd800 || c >= 0xe000) {
          out[at++] = 0xe0 | (c >> 12);
          out[at++] = 0x80 | ((c >> 6) & 0x3f);
          out[at++] = 0x80 | (c & 0x3f);
        } else {
          const d = c < 0xdc00 && i + 1 < n ? text.charCodeAt(i + 1) : 0;
          if (d >= 0xdc00 && d < 0xe000) {
            i++;
            const point = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
            out[at++] = 0xf0 | (point >> 18);
            out[at++] = 0x80 | ((point >> 12) & 0x3f);
            out[at++] = 0x80 | ((point >> 6) & 0x3f);
            out[at++] = 0x80 | (point & 0x3f);
          } else {
            // A lone surrogate, escaped as JSON.stringify does.
            out[at++] = 0x5c;
            at = hexEscape(out, at, c);
          }
        }
      }
    }
    out[at++] = 0x22;
    this.at = at;
  }

  done(): Uint8Array {
    return this.bytes.subarray(0, this.at);
  }

  private room(needed: number) {
    if (this.at + needed <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.at + needed, this.bytes.length + (this.bytes.length >> 1)));
    grown.set(this.bytes.subarray(0, this.at));
    this.bytes = grown;
  }
}

const QUOTE_STEP = 1 << 14;
const HEX = '0123456789abcdef';
const SHORT_ESCAPES: (number | undefined)[] = [];
for (const [c, e] of [[0x22, 0x22], [0x5c, 0x5c], [0x08, 0x62], [0x0c, 0x66], [0x0a, 0x6e], [0x0d, 0x72], [0x09, 0x74]]) SHORT_ESCAPES[c] = e;

// `u` and four lowercase hex digits, after the backslash already written.
function hexEscape(out: Uint8Array, at: number, c: number): number {
  out[at++] = 0x75;
  for (let shift = 12; shift >= 0; shift -= 4) out[at++] = HEX.charCodeAt((c >> shift) & 15);
  return at;
}

// Requests up to this many UTF-16 units go as the string itself: encoding them costs next to nothing, and
// network inspectors (the browser's developer tools among them) show such a body but not a Blob's.
export const LARGE_BODY = 256 * 1024;
