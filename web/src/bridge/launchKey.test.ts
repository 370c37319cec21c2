import { afterEach, describe, expect, it, vi } from 'vitest';
import { core } from './host';
import { adoptLaunchKey, KEY_FIELD, keyFragment, launchKey, splitFragment } from './launchKey';
import { popOutUrl } from './platform';

// A tab at `href`: its location, history and session storage.
function tab(href: string) {
  const url = new URL(href);
  const stored = new Map<string, string>();
  const replaced: string[] = [];
  vi.stubGlobal('location', { hash: url.hash, pathname: url.pathname, search: url.search });
  vi.stubGlobal('history', { state: null, replaceState: (_s: unknown, _t: string, to: string) => replaced.push(to) });
  vi.stubGlobal('sessionStorage', { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => stored.set(k, v) });
  return { stored, replaced };
}

describe('launch key', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['#key=abc', 'abc', ''],
    ['#key=abc&view=2', 'abc', '#view=2'],
    ['#view=2&key=abc', 'abc', '#view=2'],
    ['#view=2', null, '#view=2'],
    ['', null, ''],
    ['#mykey=abc', null, '#mykey=abc'],
  ])('splits %j into key %j and fragment %j', (hash, key, rest) => {
    expect(splitFragment(hash)).toEqual({ key, rest });
  });

  it('moves the key from the fragment into session storage and out of the address, keeping path and query', () => {
    const { stored, replaced } = tab('http://127.0.0.1:5000/?tool=official.json#key=k1');
    adoptLaunchKey();
    expect([...stored.values()]).toEqual(['k1']);
    expect(replaced).toEqual(['/?tool=official.json']);
    expect(launchKey()).toBe('k1');
  });

  it('keeps the stored key after a reload, whose address has no fragment', () => {
    const { stored, replaced } = tab('http://127.0.0.1:5000/#key=k2');
    adoptLaunchKey();
    vi.stubGlobal('location', { hash: '', pathname: '/', search: '' });
    adoptLaunchKey();
    expect(replaced).toEqual(['/']);
    expect(stored.size).toBe(1);
    expect(launchKey()).toBe('k2');
  });

  it('sends the key with core calls and hands it to pop-outs in the fragment', async () => {
    tab('http://127.0.0.1:5000/#key=k3');
    adoptLaunchKey();
    const fetch = vi.fn(async () => new Response('{"value":1}'));
    vi.stubGlobal('fetch', fetch);
    expect(await core('config')).toBe(1);
    const [, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect((init.headers as Record<string, string>)[KEY_FIELD]).toBe('k3');
    expect(keyFragment()).toBe('#key=k3');
    expect(popOutUrl('official.json')).toBe('/?tool=official.json#key=k3');
  });
});
