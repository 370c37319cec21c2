import { describe, expect, it, vi } from 'vitest';
import { runTool, UNKNOWN_PACKAGE, type CoreCall } from './runClient';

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

// A core that keeps packages the way the real one does: by key, with the revision they came with.
function keepingCore() {
  const kept = new Map<string, { rev: unknown; pkg: unknown }>();
  const runs: Record<string, unknown>[] = [];
  const call = (async (command: string, args: Record<string, unknown>) => {
    if (command !== 'run_tool') return null;
    runs.push(args);
    const key = args.key as string;
    if (args.pkg !== undefined) {
      if (args.rev !== undefined) kept.set(key, { rev: args.rev, pkg: args.pkg });
      return { patch: { ran: args.pkg } };
    }
    const found = kept.get(key);
    if (!found || found.rev !== args.rev) throw UNKNOWN_PACKAGE + key;
    return { patch: { ran: found.pkg } };
  }) as CoreCall;
  return { kept, runs, call };
}

const tool = (version = '1.0.0', script = 'export function run(){return {}}') => ({
  definition: { id: 'user.sample', version },
  script,
});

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

describe('runs by reference', () => {
  it('sends a package once, then only its key and revision', async () => {
    const core = keepingCore();
    const pkg = tool();
    for (const input of ['a', 'ab', 'abc']) await runTool(pkg, { input }, 'input', undefined, core.call);
    expect(core.runs.map((r) => 'pkg' in r)).toEqual([true, false, false]);
    expect(new Set(core.runs.map((r) => r.rev)).size).toBe(1);
    expect(core.runs.map((r) => r.key)).toEqual(['user.sample@1.0.0', 'user.sample@1.0.0', 'user.sample@1.0.0']);
    expect(core.runs[2]).toMatchObject({ state: { input: 'abc' }, action: 'input' });
  });

  it.each([
    ['an edited package under the same key', tool('1.0.0', 'export function run(){return {patch:{v:2}}}')],
    ['an updated package', tool('1.1.0')],
  ])('sends %s with the run, under a revision of its own, and runs it', async (_, changed) => {
    const core = keepingCore();
    const first = tool();
    await runTool(first, {}, 'change', undefined, core.call);
    const result = await runTool(changed, {}, 'change', undefined, core.call);
    expect(result.patch.ran).toEqual(changed);
    expect(core.runs[1].pkg).toEqual(changed);
    expect(core.runs[1].rev).not.toEqual(core.runs[0].rev);
  });

  it('sends the package again when the core no longer holds it, and the run still happens', async () => {
    const core = keepingCore();
    const pkg = tool();
    await runTool(pkg, {}, 'change', undefined, core.call);
    core.kept.clear();
    const result = await runTool(pkg, { input: 'typed' }, 'input', undefined, core.call);
    expect(result.patch.ran).toEqual(pkg);
    expect(core.runs.map((r) => 'pkg' in r)).toEqual([true, false, true]);
    expect(core.runs[2].runId).toEqual(core.runs[1].runId);
    expect(core.runs[2].state).toEqual({ input: 'typed' });
  });

  it('sends the package again when another window replaced it under the same key', async () => {
    const core = keepingCore();
    const mine = tool();
    await runTool(mine, {}, 'change', undefined, core.call);
    core.kept.set('user.sample@1.0.0', { rev: 'another window', pkg: tool('1.0.0', 'other') });
    expect((await runTool(mine, {}, 'change', undefined, core.call)).patch.ran).toEqual(mine);
  });

  it('asks only once: a refusal of a run that carried the package is the run failure', async () => {
    const pkg = tool();
    const call = vi.fn().mockRejectedValue(UNKNOWN_PACKAGE + 'user.sample@1.0.0') as unknown as CoreCall;
    await expect(runTool(pkg, {}, 'change', undefined, call)).rejects.toThrow(UNKNOWN_PACKAGE);
    await expect(runTool(pkg, {}, 'change', undefined, call)).rejects.toThrow(UNKNOWN_PACKAGE);
    expect(vi.mocked(call).mock.calls.map(([, args]) => 'pkg' in args)).toEqual([true, false, true]);
  });

  it('does not send the package again for a run cancelled meanwhile', async () => {
    const pkg = tool();
    const controller = new AbortController();
    const calls: Record<string, unknown>[] = [];
    let refuse: (message: string) => void = () => {};
    const call = ((command: string, args: Record<string, unknown>) => {
      calls.push({ command, ...args });
      if (command !== 'run_tool') return Promise.resolve(null);
      if (calls.length === 1) return Promise.resolve({ patch: {} });
      return new Promise((_, reject) => (refuse = reject));
    }) as CoreCall;
    await runTool(pkg, {}, 'change', undefined, call);
    const outcome = runTool(pkg, {}, 'change', controller.signal, call);
    controller.abort();
    refuse(UNKNOWN_PACKAGE + 'user.sample@1.0.0');
    await expect(outcome).rejects.toMatchObject({ name: 'AbortError' });
    await Promise.resolve();
    expect(calls.map((c) => c.command)).toEqual(['run_tool', 'run_tool', 'cancel_run']);
  });

  it('sends a value that is not a package as it is, for the core to refuse', async () => {
    const core = keepingCore();
    await runTool({ script: 'x' }, {}, 'change', undefined, core.call);
    expect(core.runs[0]).not.toHaveProperty('key');
    expect(core.runs[0]).not.toHaveProperty('rev');
    expect(core.runs[0].pkg).toEqual({ script: 'x' });
  });
});
