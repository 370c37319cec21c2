import { describe, expect, it } from 'vitest';
import { isMacPlatform, platformKeys } from './keys';

describe('shortcut hints', () => {
  it.each([
    ['Search…  ⌘⇧F', 'Search…  Ctrl+Shift+F'],
    ['搜索…  ⌘⇧F', '搜索…  Ctrl+Shift+F'],
    ['— ⌘ + F to Search', '— Ctrl + F to Search'],
    ['— ⌘ + ⌥ + F to Replace', '— Ctrl + Alt + F to Replace'],
    ['⌘K', 'Ctrl+K'],
    ['no keys here', 'no keys here'],
  ])('%s reads %s off macOS', (text, expected) => {
    expect(platformKeys(text, false)).toBe(expected);
    expect(platformKeys(text, true)).toBe(text);
  });

  it.each([
    [{ platform: 'MacIntel' }, true],
    [{ platform: 'Linux x86_64' }, false],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, true],
    [undefined, false],
  ])('%o is macOS: %s', (nav, expected) => {
    expect(isMacPlatform(nav)).toBe(expected);
  });
});
