import { LARGE_BODY, Utf8Writer } from './utf8';

// A request's JSON text as the parts it is written from: JSON texts as they are, and the long strings of the
// arguments and their state still to be quoted, so that a request of megabytes is quoted straight into bytes.
type Part = string | { quote: string };

// Strings at least this long are quoted by the writer rather than by JSON.stringify.
const LONG_STRING = 4096;

// A value's parts; undefined where JSON.stringify leaves the member out.
function valueParts(value: unknown): Part[] | undefined {
  if (typeof value === 'string' && value.length >= LONG_STRING) return [{ quote: value }];
  const text = JSON.stringify(value) as string | undefined;
  return text === undefined ? undefined : [text];
}

// An object's members in their own order, as JSON.stringify writes them; false when `member` gives null.
function objectParts(object: Record<string, unknown>, member: (key: string, value: unknown) => Part[] | undefined | null, parts: Part[]): boolean {
  parts.push('{');
  let first = true;
  for (const key of Object.keys(object)) {
    const written = member(key, object[key]);
    if (written === null) return false;
    if (written === undefined) continue;
    parts.push(`${first ? '' : ','}${JSON.stringify(key)}:`, ...written);
    first = false;
  }
  parts.push('}');
  return true;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && Object.getPrototypeOf(value) === Object.prototype && !('toJSON' in value);
}

// The parts of the arguments' JSON text, whose state names objects by token instead of holding them: each
// named member is put in as the text kept for its token, the rest encoded as usual, in the state's own
// order. Null when a named text is gone: the caller then sends the whole state instead.
function requestParts(args: Record<string, unknown>, refs: [string, number][], texts: ReadonlyMap<number, string>): Part[] | null {
  const named = new Map(refs);
  const stateMember = (key: string, value: unknown): Part[] | undefined | null => {
    const token = named.get(key);
    if (token === undefined) return valueParts(value);
    const text = texts.get(token);
    return text === undefined ? null : [text];
  };
  const parts: Part[] = [];
  const written = objectParts(
    args,
    (key, value) => {
      if (key !== 'state' || !isPlainObject(value)) return valueParts(value);
      const state: Part[] = [];
      return objectParts(value, stateMember, state) ? state : null;
    },
    parts,
  );
  return written ? parts : null;
}

// The request body for fetch: the arguments' JSON text (see requestParts) itself when short, else its UTF-8
// bytes in a Blob, written without making the text first. Null when a named text is gone.
export function requestBody(args: Record<string, unknown>, refs: [string, number][], texts: ReadonlyMap<number, string>): string | Blob | null {
  const parts = requestParts(args, refs, texts);
  if (!parts) return null;
  const length = parts.reduce((n, p) => n + (typeof p === 'string' ? p.length : p.quote.length + 2), 0);
  if (length <= LARGE_BODY) return parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p.quote))).join('');
  // Room for a quarter more than the units given: the escapes of an indented document (its line breaks and
  // quotes) and a few wider characters fit without the buffer growing.
  const writer = new Utf8Writer(length + (length >> 2) + 64);
  for (const part of parts) {
    if (typeof part === 'string') writer.text(part);
    else writer.quoted(part.quote);
  }
  return new Blob([writer.done() as Uint8Array<ArrayBuffer>], { type: 'application/json' });
}

// The JSON text of a run result's member `value`: the part of the reply's text `body` at `span` when it holds
// one (a reply of an older server, or a place that does not fit, is answered by encoding the value here).
export function memberText(value: object, body: string, span: [number, number] | undefined): string {
  if (span) {
    const [start, end] = span;
    const [open, close] = Array.isArray(value) ? ['[', ']'] : ['{', '}'];
    if (Number.isInteger(start) && Number.isInteger(end) && start >= 0 && end - start >= 2 && end <= body.length && body[start] === open && body[end - 1] === close)
      return body.slice(start, end);
  }
  return JSON.stringify(value);
}
