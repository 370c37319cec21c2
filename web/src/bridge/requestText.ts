// The JSON text of a core call's arguments whose state names objects by token instead of holding them: each
// named member is put in as the text kept for its token, the rest encoded as usual, in the state's own order.
export function requestText(args: Record<string, unknown>, refs: [string, number][], texts: ReadonlyMap<number, string>): string | null {
  if (refs.length === 0) return JSON.stringify(args);
  const named = new Map(refs);
  const state = args.state as Record<string, unknown>;
  const members: string[] = [];
  for (const key of Object.keys(state)) {
    const token = named.get(key);
    const text = token === undefined ? JSON.stringify(state[key]) : texts.get(token);
    // A token whose text is gone: the caller sends the whole state instead.
    if (token !== undefined && text === undefined) return null;
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  // The arguments in their own order, as JSON.stringify would write them.
  const parts: string[] = [];
  for (const key of Object.keys(args)) {
    const text = key === 'state' ? `{${members.join(',')}}` : JSON.stringify(args[key]);
    if (text !== undefined) parts.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${parts.join(',')}}`;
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
