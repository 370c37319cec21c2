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

let counter = 0;
function newRunId(): string {
  counter += 1;
  const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
  return `${random}-${counter}`;
}

export type CoreCall = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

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
    call<RunResult>('run_tool', { runId, pkg, state, action }).then(
      (result) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        resolve(result);
      },
      (message) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        reject(new Error(typeof message === 'string' ? message : String(message)));
      },
    );
  });
}
