// The page's side of web mode's run worker (coreWorker.ts). Runs carry megabytes both ways: encoding the
// request, parsing the reply and copying it whole would each hold the page for as long as the text is large.
// Here the page only copies the state's strings to the worker, names the objects the worker already holds the
// text of, and takes the reply in pieces.
import type { Json } from '../workbench/state';
import { Assembly, type Piece } from './pieces';

export type WorkerRequest =
  | { id: number; command: string; args: Record<string, unknown>; refs: [string, number][]; key: string | null }
  | { cancel: number };

export type WorkerReply =
  | { id: number; piece: Piece }
  | { id: number; end: true; known: [string, number, number][] }
  | { id: number; error: string }
  | { id: number; missing: true };

type Pending = {
  assembly: Assembly;
  resolve(value: unknown): void;
  reject(message: string): void;
  retry(): void;
  fallback(): void;
};

// Objects of run results the worker keeps the JSON text of: its token and the text's length.
const held = new WeakMap<object, { token: number; length: number }>();
const pending = new Map<number, Pending>();
let worker: Worker | null | undefined;
let nextId = 1;

// The JSON text length of an object a run returned, when known without encoding it.
export function knownJsonLength(value: object): number | undefined {
  return held.get(value)?.length;
}

function started(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker !== 'function') return null;
  try {
    const made = new Worker(new URL('./coreWorker.ts', import.meta.url), { type: 'module' });
    made.addEventListener('message', (event: MessageEvent<WorkerReply>) => receive(event.data));
    // A worker that cannot start leaves its calls, and all later ones, to the page itself.
    made.addEventListener('error', () => {
      worker = null;
      made.terminate();
      const waiting = [...pending.values()];
      pending.clear();
      for (const p of waiting) p.fallback();
    });
    worker = made;
  } catch {
    worker = null;
  }
  return worker;
}

function receive(reply: WorkerReply) {
  const p = pending.get(reply.id);
  if (!p) return;
  if ('piece' in reply) {
    p.assembly.add(reply.piece);
    return;
  }
  pending.delete(reply.id);
  if ('missing' in reply) p.retry();
  else if ('error' in reply) p.reject(reply.error);
  else {
    const value = p.assembly.value();
    const patch = (value as { patch?: { [key: string]: Json } } | null)?.patch;
    for (const [key, token, length] of reply.known) {
      const v = patch?.[key];
      if (typeof v === 'object' && v !== null) held.set(v, { token, length });
    }
    p.resolve(value);
  }
}

// The state's objects that the worker holds, replaced by names; null when no object is.
function named(state: unknown): { state: Record<string, unknown>; refs: [string, number][] } | null {
  if (typeof state !== 'object' || state === null || Array.isArray(state)) return null;
  const refs: [string, number][] = [];
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(state)) {
    const value = (state as Record<string, unknown>)[key];
    const h = typeof value === 'object' && value !== null ? held.get(value) : undefined;
    if (h) refs.push([key, h.token]);
    Object.defineProperty(out, key, { value: h ? null : value, writable: true, enumerable: true, configurable: true });
  }
  return refs.length ? { state: out, refs } : null;
}

// A core call through the worker; null when there is none, and the caller makes the call itself.
export function workerCall<T>(
  command: string,
  args: Record<string, unknown>,
  key: string | null,
  direct: () => Promise<T>,
  signal?: AbortSignal,
): Promise<T> | null {
  const w = started();
  if (!w) return null;
  return new Promise<T>((resolve, reject) => {
    const send = (byName: boolean) => {
      const target = worker;
      if (!target) return direct().then(resolve, reject);
      const id = nextId++;
      const swapped = byName ? named(args.state) : null;
      const request: WorkerRequest = { id, command, args: swapped ? { ...args, state: swapped.state } : args, refs: swapped?.refs ?? [], key };
      pending.set(id, {
        assembly: new Assembly(),
        resolve: (v) => resolve(v as T),
        reject,
        retry: () => send(false),
        fallback: () => direct().then(resolve, reject),
      });
      signal?.addEventListener(
        'abort',
        () => {
          if (!pending.delete(id)) return;
          target.postMessage({ cancel: id } satisfies WorkerRequest);
        },
        { once: true },
      );
      target.postMessage(request);
    };
    send(true);
  });
}
