import { describe, expect, it } from 'vitest';
import { FEATURED, listedTools, moveSelection, officialList, orderedTools, shownTool, type Package } from './lists';

function pkg(id: string, en = id, zh = id, keywords: string[] = []): Package {
  return {
    definition: { id, version: '1.0.0', title: { en, 'zh-CN': zh }, icon: 'x', keywords, initialState: {}, ui: { type: 'stack' }, autoRun: true, samples: [] },
    script: '',
  };
}

const catalog = [
  ...['official.url-parser', 'official.hash-extra'].map((id) => pkg(id)),
  ...[...FEATURED].reverse().map((id) => pkg(id)),
  pkg('official.qr-code'),
];

describe('official list', () => {
  it('puts the featured tools first in their order, then the catalog order', () => {
    const ids = officialList(catalog).map((p) => p.definition.id);
    expect(ids.slice(0, 12)).toEqual(FEATURED);
    expect(ids.slice(12)).toEqual(['official.url-parser', 'official.hash-extra', 'official.qr-code']);
  });

  it('lays a release over the catalog', () => {
    const replaced = pkg('official.json', 'JSON v2');
    const ids = officialList(catalog, { manifest: {}, packages: [replaced, pkg('official.new')] });
    expect(ids.find((p) => p.definition.id === 'official.json')?.definition.title.en).toBe('JSON v2');
    expect(ids[ids.length - 1].definition.id).toBe('official.new');
  });
});

describe('ordering, hiding and search', () => {
  const official = officialList(catalog);
  const custom = pkg('user.mine');
  const all = [...official, custom];

  it('sorts by the order list, stable, unknown ids last', () => {
    const ids = orderedTools(all, ['official.hash', 'official.json']).map((p) => p.definition.id);
    expect(ids.slice(0, 3)).toEqual(['official.hash', 'official.json', 'official.unix-time']);
    expect(ids[ids.length - 1]).toBe('user.mine');
  });

  it('hides tools from the list and from search, but can still show them', () => {
    const listed = listedTools(all, ['official.json'], '', 'en');
    expect(listed.some((p) => p.definition.id === 'official.json')).toBe(false);
    expect(shownTool(all, official, 'official.json')?.definition.id).toBe('official.json');
  });

  it('searches both titles and keywords, case-insensitively, whatever the locale', () => {
    const tools = [pkg('official.jwt', 'JWT Debugger', 'JWT 调试器'), pkg('official.a', 'Alpha', '甲', ['beta'])];
    expect(listedTools(tools, [], 'jwt', 'zh-CN').map((p) => p.definition.id)).toEqual(['official.jwt']);
    expect(listedTools(tools, [], 'JWT', 'en').map((p) => p.definition.id)).toEqual(['official.jwt']);
    expect(listedTools(tools, [], '调试', 'en').map((p) => p.definition.id)).toEqual(['official.jwt']);
    expect(listedTools(tools, [], 'BETA', 'en').map((p) => p.definition.id)).toEqual(['official.a']);
  });

  it('falls back to the first official tool for an unknown id', () => {
    expect(shownTool(all, official, 'official.nope')?.definition.id).toBe('official.unix-time');
  });
});

describe('keyboard selection', () => {
  const listed = ['a', 'b', 'c'].map((id) => pkg(id));
  it.each([
    ['c', 'ArrowDown', 'a'],
    ['a', 'ArrowUp', 'c'],
    ['b', 'ArrowDown', 'c'],
    ['zzz', 'ArrowDown', 'a'],
    ['zzz', 'ArrowUp', 'c'],
    ['c', 'Enter', 'a'],
  ] as const)('from %s %s selects %s', (from, key, to) => expect(moveSelection(listed, from, key)).toBe(to));

  it('keeps the selection with no listed tools', () => expect(moveSelection([], 'x', 'ArrowDown')).toBe('x'));
});
