import { describe, expect, it, vi } from 'vitest';
import { runTool, type CoreCall } from './runClient';

function deferredCore() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let finish: (value: unknown) => void = () => {};
  const call = ((command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    if (command === "run_tool") return new Promise((resolve) => (finish = resolve as (value: unknown) => void));
    return Promise.resolve(null);
  }) as CoreCall;
  return { calls, call, finish: (v: unknown) => finish(v) };
}

describe('run client', () => {
  it('rejects at once with an already aborted signal and sends nothing', async () => {
    const core = deferredCore();
    const signal = AbortSignal.abort();
    await expect(runTool({}, {}, 'change', signal, core.call)).rejects.toMatchObject({ name: 'AbortError', message: 'Cancelled' });
    expect(core.calls).toEqual([]);
  });

  it('cancels a run in flight, tells the core, and ignores the late result', async () => {
    const core = deferredCore();
    const controller = new AbortController();
    const outcome = runTool({}, { input: 'x' }, 'input', controller.signal, core.call);
    controller.abort();
    await expect(outcome).rejects.toMatchObject({ name: 'AbortError', message: 'Cancelled' });
    const runId = core.calls[0].args.runId;
    expect(core.calls[1]).toEqual({ command: 'cancel_run', args: { runId } });
    core.finish({ patch: { output: 'late' } });
  });

  it('passes the host message through unchanged', async () => {
    const call = vi.fn().mockRejectedValue('Execution timed out') as unknown as CoreCall;
    await expect(runTool({}, {}, 'change', undefined, call)).rejects.toThrow('Execution timed out');
  });

  it('resolves with the run result', async () => {
    const call = vi.fn().mockResolvedValue({ patch: { output: 'X' } }) as unknown as CoreCall;
    await expect(runTool({}, {}, 'change', undefined, call)).resolves.toEqual({ patch: { output: 'X' } });
  });
});
