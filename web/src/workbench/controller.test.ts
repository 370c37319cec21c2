import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToolController, type ControllerDeps } from './controller';
import type { Package } from './lists';
import type { RunResult } from '../bridge/runClient';
import type { State } from './state';

function pkg(id: string, extra: Partial<Package['definition']> = {}): Package {
  return {
    definition: {
      id,
      version: '1.0.0',
      title: { en: id, 'zh-CN': id },
      icon: 'x',
      keywords: [],
      initialState: { input: '', output: '' },
      ui: { type: 'stack' },
      autoRun: true,
      samples: [{ input: 'sample' }],
      ...extra,
    },
    script: '',
  };
}

type Call = { pkg: Package; state: State; action: string; signal: AbortSignal; resolve: (r: RunResult) => void; reject: (e: unknown) => void };

function setup() {
  const calls: Call[] = [];
  const clipboard: string[] = [];
  const deps: ControllerDeps = {
    run: (p, state, action, signal) =>
      new Promise<RunResult>((resolve, reject) => {
        calls.push({ pkg: p, state, action, signal, resolve, reject });
      }),
    readClipboardText: async () => 'pasted',
    writeClipboardText: async (t) => void clipboard.push(t),
    readClipboardImage: async () => undefined,
    openFile: async () => ({ name: 'photo.JPG', content: 'AAAA' }),
    saveFile: async () => {},
  };
  const controller = new ToolController(deps);
  return { controller, calls, clipboard };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('tool controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs once 100 ms after showing an auto-run tool', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a'));
    await vi.advanceTimersByTimeAsync(99);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.action)).toEqual(['change']);
  });

  it('does not run a tool without autoRun until it is edited', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a', { autoRun: false }));
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toHaveLength(0);
    controller.edit('input', 'x', 'input');
    await vi.advanceTimersByTimeAsync(150);
    expect(calls.map((c) => c.action)).toEqual(['input']);
  });

  it('debounces three quick keystrokes into one run with the node action', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a', { autoRun: false }));
    for (const text of ['a', 'ab', 'abc']) {
      controller.edit('input', text, 'recalc');
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(150);
    expect(calls).toHaveLength(1);
    expect(calls[0].action).toBe('recalc');
    expect(calls[0].state.input).toBe('abc');
  });

  it('shows Running… only after 400 ms, and Cancel keeps the inputs and old outputs', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a', { autoRun: false }));
    controller.edit('input', 'x', 'input');
    await vi.advanceTimersByTimeAsync(150);
    await vi.advanceTimersByTimeAsync(300);
    expect(controller.snapshot().working).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(controller.snapshot().working).toBe(true);
    controller.cancel();
    expect(calls[0].signal.aborted).toBe(true);
    calls[0].resolve({ patch: { output: 'late' } });
    await flush();
    expect(controller.snapshot()).toMatchObject({ working: false, state: { input: 'x', output: '' } });
  });

  it('merges a patch and shows its error while applying it', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a'));
    await vi.advanceTimersByTimeAsync(100);
    calls[0].resolve({ patch: { output: 'done', 'nested.value': 1 }, error: 'careful' });
    await flush();
    expect(controller.snapshot()).toMatchObject({ error: 'careful', state: { output: 'done', nested: { value: 1 } } });
  });

  it('refuses a patch with an invalid key whole', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a'));
    await vi.advanceTimersByTimeAsync(100);
    calls[0].resolve({ patch: JSON.parse('{"output":"x","__proto__":1}') });
    await flush();
    expect(controller.snapshot().state.output).toBe('');
    expect(controller.snapshot().error).toMatch(/Invalid state path/);
  });

  it('restores an edited tool when shown again and drops results of a tool no longer shown', async () => {
    const { controller, calls } = setup();
    const a = pkg('official.a');
    const b = pkg('official.b');
    controller.show(a);
    controller.edit('input', 'edited', 'input');
    await vi.advanceTimersByTimeAsync(150);
    controller.show(b);
    calls[0].resolve({ patch: { output: 'for a' } });
    await flush();
    expect(controller.snapshot().state).toEqual({ input: '', output: '' });
    controller.show(a);
    expect(controller.snapshot().state).toEqual({ input: 'edited', output: '' });
    await vi.advanceTimersByTimeAsync(100);
    expect(calls[calls.length - 1].action).toBe('change');
  });

  it.each([
    ['host.copy.output', { output: [{ value: 'a' }, { value: 'b' }] }, 'ab'],
    ['host.copy.output', { output: { k: 1 } }, '{\n  "k": 1\n}'],
    ['host.copy.missing', {}, ''],
  ])('%s copies the right text and notices "Copied"', async (action, state, expected) => {
    const { controller, clipboard } = setup();
    controller.show(pkg('official.a', { autoRun: false, initialState: state as State }));
    controller.press(action);
    await flush();
    expect(clipboard).toEqual([expected]);
    expect(controller.snapshot().notice).toBe('copied');
  });

  it('marks the outputs stale after a failed run until a run succeeds, keeping them as they were', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a'));
    await vi.advanceTimersByTimeAsync(100);
    calls[0].resolve({ patch: { output: 'good' } });
    await flush();
    expect(controller.snapshot().stale).toBeNull();
    controller.edit('input', 'bad', 'input');
    await vi.advanceTimersByTimeAsync(150);
    calls[1].reject('Unexpected token');
    await flush();
    expect(controller.snapshot()).toMatchObject({ stale: 'Unexpected token', error: 'Unexpected token', state: { output: 'good' } });
    // The next run clears the error at its start; the outputs stay marked until it succeeds.
    controller.edit('input', 'fixed', 'input');
    await vi.advanceTimersByTimeAsync(150);
    expect(controller.snapshot()).toMatchObject({ error: null, stale: 'Unexpected token' });
    calls[2].resolve({ patch: { output: 'fixed' } });
    await flush();
    expect(controller.snapshot().stale).toBeNull();
    // A result that carries an error counts as failed as well; clearing or another tool drops the mark.
    controller.press('recalc');
    calls[3].resolve({ patch: {}, error: 'careful' });
    await flush();
    expect(controller.snapshot().stale).toBe('careful');
    controller.press('host.clear');
    await flush();
    expect(controller.snapshot().stale).toBeNull();
  });

  it('lets a notice pass after a few seconds; "Copied" goes when another tool is shown, "Tool imported" stays', async () => {
    const { controller } = setup();
    controller.show(pkg('official.a', { autoRun: false }));
    controller.showNotice('saved');
    await vi.advanceTimersByTimeAsync(3999);
    expect(controller.snapshot().notice).toBe('saved');
    await vi.advanceTimersByTimeAsync(1);
    expect(controller.snapshot().notice).toBeNull();
    controller.showNotice('copied');
    controller.show(pkg('official.b', { autoRun: false }));
    expect(controller.snapshot().notice).toBeNull();
    // An import selects the tool it made; its notice stays.
    controller.showNotice('importSuccess');
    controller.show(pkg('user.x', { autoRun: false }));
    expect(controller.snapshot().notice).toBe('importSuccess');
  });

  it('host verbs: sample, clear, paste, quick, use, image, and unknown verbs', async () => {
    const { controller, calls, clipboard } = setup();
    controller.show(pkg('official.a', { autoRun: false }));
    controller.press('host.sample');
    await flush();
    expect(calls[0]).toMatchObject({ action: 'change', state: { input: 'sample' } });

    controller.press('host.quick');
    await flush();
    expect(calls[1].state.input).toBe('pasted');
    calls[1].resolve({ patch: { output: { x: 1 } } });
    await flush();
    expect(clipboard).toEqual(['{\n  "x": 1\n}']);

    controller.press('host.use.output');
    expect(controller.snapshot().state.input).toBe('{\n  "x": 1\n}');

    controller.press('host.image.picture');
    await flush();
    expect(controller.snapshot().state.picture).toBe('data:image/jpeg;base64,AAAA');
    await vi.advanceTimersByTimeAsync(150);
    expect(calls[calls.length - 1].action).toBe('image');

    controller.press('host.frobnicate');
    controller.press('host.clear');
    expect(controller.snapshot()).toMatchObject({ state: { input: '', output: '' }, error: null, working: false });
  });

  describe('edits read later', () => {
    // A reader that counts how often the value was taken.
    function reader(value: string) {
      const read = Object.assign(() => {
        read.calls += 1;
        return value;
      }, { calls: 0 });
      return read;
    }

    it('takes only the last value of a burst, once, when the run starts', async () => {
      const { controller, calls } = setup();
      controller.show(pkg('official.a', { autoRun: false }));
      const reads = ['a', 'ab', 'abc'].map(reader);
      for (const read of reads) {
        controller.editLater('input', read, 'recalc');
        await vi.advanceTimersByTimeAsync(50);
      }
      expect(reads.map((r) => r.calls)).toEqual([0, 0, 0]);
      expect(controller.snapshot().state.input).toBe('');
      await vi.advanceTimersByTimeAsync(150);
      expect(reads.map((r) => r.calls)).toEqual([0, 0, 1]);
      expect(calls.map((c) => [c.action, c.state.input])).toEqual([['recalc', 'abc']]);
    });

    it('is taken by a button pressed before the edit delay is over', async () => {
      const { controller, calls } = setup();
      controller.show(pkg('official.a', { autoRun: false }));
      controller.editLater('input', reader('typed'));
      controller.press('upper');
      expect(calls.map((c) => [c.action, c.state.input])).toEqual([['upper', 'typed']]);
      await vi.advanceTimersByTimeAsync(500);
      expect(calls).toHaveLength(1);
    });

    it('aborts the run in flight at once', async () => {
      const { controller, calls } = setup();
      controller.show(pkg('official.a'));
      await vi.advanceTimersByTimeAsync(100);
      controller.editLater('input', reader('x'));
      expect(calls[0].signal.aborted).toBe(true);
    });

    it.each([
      ['an edit of the same path replaces it', 'input', 'eager', 0],
      ['an edit of another path comes after it', 'option', 'typed', 1],
    ])('%s', async (_, path, input, readCalls) => {
      const { controller, calls } = setup();
      controller.show(pkg('official.a', { autoRun: false }));
      const read = reader('typed');
      controller.editLater('input', read);
      controller.edit(path, 'eager');
      await vi.advanceTimersByTimeAsync(150);
      expect(read.calls).toBe(readCalls);
      expect(calls[0].state.input).toBe(input);
    });

    it.each([
      ['switching tools', (c: ToolController) => c.show(pkg('official.b'))],
      ['pressing a button', (c: ToolController) => c.press('host.copy.output')],
      ['forgetting other tools', (c: ToolController) => c.forgetAll()],
    ])('is kept when %s', async (_, act) => {
      const { controller } = setup();
      const a = pkg('official.a', { autoRun: false });
      controller.show(a);
      controller.editLater('input', reader('typed'));
      act(controller);
      controller.show(a);
      expect(controller.snapshot().state.input).toBe('typed');
    });

    it.each([
      ['host.clear', ''],
      ['host.sample', 'sample'],
    ])('is replaced by %s', async (action, input) => {
      const { controller } = setup();
      controller.show(pkg('official.a', { autoRun: false }));
      controller.editLater('input', reader('typed'));
      controller.press(action);
      await vi.advanceTimersByTimeAsync(500);
      expect(controller.snapshot().state.input).toBe(input);
    });

    it('refuses an invalid path without keeping it', async () => {
      const { controller, calls } = setup();
      controller.show(pkg('official.a', { autoRun: false }));
      const read = reader('x');
      controller.editLater('__proto__.x', read);
      await vi.advanceTimersByTimeAsync(500);
      expect(controller.snapshot().error).toMatch(/Invalid state path/);
      expect(read.calls).toBe(0);
      expect(calls).toHaveLength(0);
    });
  });
});

describe('what a run is sent', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const ui = { type: 'stack', children: [{ type: 'editor', bind: 'input' }, { type: 'editor', bind: 'output', props: { output: true } }, { type: 'tree', bind: 'tree' }] };

  it('leaves out earlier outputs only while the state would exceed the runtime limit, and keeps them in the view', async () => {
    const { controller, calls } = setup();
    controller.show(pkg('official.a', { autoRun: false, ui, initialState: { input: '', output: '', tree: {} } }));
    controller.edit('input', 'small', 'input');
    await vi.advanceTimersByTimeAsync(150);
    calls[0].resolve({ patch: { output: 'x'.repeat(12 * 1024 * 1024), tree: { count: 1 } } });
    await flush();

    // 9 MiB more: input, output and tree together pass 20 MiB; the largest output is left out.
    controller.edit('input', 'y'.repeat(9 * 1024 * 1024), 'input');
    await vi.advanceTimersByTimeAsync(150);
    expect(Object.keys(calls[1].state)).toEqual(['input', 'tree']);
    expect(calls[1].state.tree).toEqual({ count: 1 });
    calls[1].resolve({ patch: { output: 'formatted' } });
    await flush();
    expect(controller.snapshot().state).toEqual({ input: 'y'.repeat(9 * 1024 * 1024), output: 'formatted', tree: { count: 1 } });

    // Small again: a script that reads its own earlier outputs sees them all.
    controller.edit('input', 'z', 'input');
    await vi.advanceTimersByTimeAsync(150);
    expect(calls[2].state).toEqual({ input: 'z', output: 'formatted', tree: { count: 1 } });
  });
});
