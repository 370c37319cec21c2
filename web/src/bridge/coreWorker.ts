// Web mode's core calls for runs, off the page's thread: the request is encoded, sent and its reply decoded
// here, and the reply reaches the page in pieces (pieces.ts), so a run of megabytes never holds the page for
// the time it takes to parse or copy it whole.
// The JSON text of each object a run returns is kept for the next runs: their state carries those objects
// back, and the page names them instead of copying them here again. The server says where those texts sit in
// its reply, so they are cut out of it rather than encoded again.
/// <reference lib="webworker" />
import { toPieces } from './pieces';
import { memberText, requestBody } from './requestText';
import type { WorkerReply, WorkerRequest } from './webCore';

declare const self: DedicatedWorkerGlobalScope;

// JSON texts by token, in the generations of the replies that made them; the last few replies are kept.
const KEPT_REPLIES = 2;
const texts = new Map<number, string>();
const generations: number[][] = [];
let nextToken = 1;
const inFlight = new Map<number, AbortController>();

function post(reply: WorkerReply) {
  self.postMessage(reply);
}

// `body` is the reply's text and `spans` the places in it the server gave for the patch's objects.
function keep(patch: Record<string, unknown>, body: string, spans: Map<string, [number, number]>): [string, number, number][] {
  const known: [string, number, number][] = [];
  const tokens: number[] = [];
  for (const key of Object.keys(patch)) {
    const value = patch[key];
    if (typeof value !== 'object' || value === null) continue;
    const text = memberText(value, body, spans.get(key));
    const token = nextToken++;
    texts.set(token, text);
    tokens.push(token);
    known.push([key, token, text.length]);
  }
  generations.push(tokens);
  while (generations.length > KEPT_REPLIES) for (const token of generations.shift()!) texts.delete(token);
  return known;
}

async function call(request: Extract<WorkerRequest, { command: string }>) {
  const { id, command, args, refs, key } = request;
  const body = requestBody(args, refs, texts);
  if (body === null) return post({ id, missing: true });
  const abort = new AbortController();
  inFlight.set(id, abort);
  const headers: Record<string, string> = { 'content-type': 'application/json' };
  if (key) headers['x-larkspan-key'] = key;
  try {
    let response: Response;
    try {
      response = await fetch(`/core/${encodeURIComponent(command)}`, { method: 'POST', headers, body, credentials: 'omit', signal: abort.signal });
    } catch (error) {
      return post({ id, error: error instanceof Error ? error.message : String(error) });
    }
    let reply: { value?: unknown; error?: unknown; spans?: unknown };
    let text: string;
    try {
      text = await response.text();
      reply = JSON.parse(text);
    } catch {
      if (abort.signal.aborted) return;
      return post({ id, error: `Core command failed (${response.status})` });
    }
    if (abort.signal.aborted) return;
    if (typeof reply.error === 'string') return post({ id, error: reply.error });
    const value = (reply.value ?? null) as Parameters<typeof toPieces>[0];
    const patch = (value as { patch?: unknown } | null)?.patch;
    const spans = new Map<string, [number, number]>();
    // A part of the reply keeps the whole reply's text alive: up to the last two replies, as the texts were.
    if (Array.isArray(reply.spans))
      for (const span of reply.spans as unknown[]) if (Array.isArray(span) && typeof span[0] === 'string') spans.set(span[0], [span[1], span[2]]);
    const known = typeof patch === 'object' && patch !== null && !Array.isArray(patch) ? keep(patch as Record<string, unknown>, text, spans) : [];
    for (const piece of toPieces(value)) post({ id, piece });
    post({ id, end: true, known });
  } finally {
    inFlight.delete(id);
  }
}

self.addEventListener('message', (event: MessageEvent<WorkerRequest>) => {
  const request = event.data;
  if ('cancel' in request) inFlight.get(request.cancel)?.abort();
  else void call(request);
});
