import { afterEach, describe, expect, it, vi } from 'vitest';
import { LARGE_DOCUMENT } from './editor';
import { UNWRAPPED_ABOVE } from './firstEditor';
import { prefetchLater, prefetchable } from './lazy';

describe('the first editor and what loads after the first frame', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('wraps lines exactly where CodeMirror does', () => expect(UNWRAPPED_ABOVE).toBe(LARGE_DOCUMENT));

  it('also fetches parts that register while the prefetch walk runs, after the editor that brings them', async () => {
    vi.stubGlobal('requestAnimationFrame', (run: () => void) => setTimeout(run, 0));
    vi.stubGlobal('requestIdleCallback', (run: () => void) => setTimeout(run, 0));
    const order: string[] = [];
    const languages = vi.fn(async () => void order.push('languages'));
    prefetchable(async () => {
      order.push('editor');
      prefetchable(languages);
    });
    prefetchLater();
    await vi.waitFor(() => expect(languages).toHaveBeenCalledTimes(1));
    expect(order.slice(-2)).toEqual(['editor', 'languages']);
  });
});
