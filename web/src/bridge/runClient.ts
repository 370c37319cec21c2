// Runs go to the core (`run_tool`); a fresh worker process serves each one.
import { core } from './host';
import type { Json } from '../workbench/state';

export type RunResult = { patch: { [key: string]: Json }; error?: string };

export class CancelledError extends Error {
  constructor() {
    super('Cancelled');
    this.name = 'AbortError';
  }
}

// How the core refuses a package named by key and revision that it does not hold; the key follows.
export const UNKNOWN_PACKAGE = 'Unknown tool package: ';

function randomId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
}

let counter = 0;
function newRunId(): string {
  counter += 1;
  return `${randomId()}-${counter}`;
}

// Packages are never changed once handed on, so one package value keeps one revision for its life, and
// an edited, imported or updated package is a new value with a new revision. The core keeps each package
// it has been sent under its key and revision; later runs name it instead of sending it with every edit.
const revisions = new WeakMap<object, string>();
const sent = new WeakSet<object>();

type PackageLike = { definition?: { id?: unknown; version?: unknown } };

function reference(pkg: unknown): { key: string; rev: string } | null {
  if (typeof pkg !== 'object' || pkg === null) return null;
  const { id, version } = (pkg as PackageLike).definition ?? {};
  if (typeof id !== 'string' || typeof version !== 'string') return null;
  let rev = revisions.get(pkg);
  if (!rev) {
    rev = randomId();
    revisions.set(pkg, rev);
  }
  return { key: `${id}@${version}`, rev };
}

export type CoreCall = <T>(command: string, args: Record<string, unknown>, signal?: AbortSignal) => Promise<T>;

// Settles exactly once: with the result, the host's message, or the cancellation error.
export function runTool(pkg: unknown, state: unknown, action: string, signal?: AbortSignal, call: CoreCall = core): Promise<RunResult> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new CancelledError());
      return;
    }
    const runId = newRunId();
    let settled = false;
    const onAbort = () => {
      if (settled) return;
      settled = true;
      call('cancel_run', { runId }).catch(() => {});
      reject(new CancelledError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    const finish = (outcome: () => void) => {
      signal?.removeEventListener('abort', onAbort);
      if (settled) return;
      settled = true;
      outcome();
    };

    const ref = reference(pkg);
    const send = (withPackage: boolean) => {
      if (ref && withPackage) sent.add(pkg as object);
      const args = ref ? { runId, ...ref, ...(withPackage ? { pkg } : {}), state, action } : { runId, pkg, state, action };
      return call<RunResult>('run_tool', args, signal);
    };
    const byReference = ref !== null && sent.has(pkg as object);
    send(!byReference)
      .catch((message) => {
        // The core no longer holds this package (dropped, replaced by another window's, or restarted):
        // the same run again, with the package.
        if (byReference && !settled && typeof message === 'string' && message === UNKNOWN_PACKAGE + ref.key) return send(true);
        throw message;
      })
      .then(
        (result) => finish(() => resolve(result)),
        (message) => finish(() => reject(new Error(typeof message === 'string' ? message : String(message)))),
      );
  });
}
