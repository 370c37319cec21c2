import { describe, expect, it } from 'vitest';
import { composeTools, FEATURED, listedTools, moveSelection, officialList, orderedTools, shownTool, type Package } from './lists';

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

describe('composition of the tool list', () => {
  const builtinJson = catalog.find((p) => p.definition.id === 'official.json')!;
  const releaseJson = { ...pkg('official.json', 'JSON from release'), definition: { ...pkg('official.json').definition, version: '0.9.0' } };
  const release = { manifest: { release: '1.1.0' }, packages: [pkg('official.extra'), releaseJson] };
  const custom = (id: string, deletedAt: number | null = null) => ({ package: pkg(id), deletedAt });
  const document = { order: [], hidden: [], tools: [custom('user.b'), custom('user.gone', 7), custom('user.a')] };
  const officialIds = officialList(catalog).map((p) => p.definition.id);

  it('lays the release over the catalog, then the live custom tools in document order', () => {
    const { official, all, ordered } = composeTools(catalog, release, document);
    expect(official.map((p) => p.definition.id)).toEqual([...officialIds, 'official.extra']);
    expect(official.find((p) => p.definition.id === 'official.json')).toBe(releaseJson);
    expect(all.map((p) => p.definition.id)).toEqual([...officialIds, 'official.extra', 'user.b', 'user.a']);
    expect(ordered).toEqual(all);
  });

  it('without a release the built-in tools are in force', () => {
    const { official } = composeTools(catalog, null, document);
    expect(official.map((p) => p.definition.id)).toEqual(officialIds);
    expect(official.find((p) => p.definition.id === 'official.json')).toBe(builtinJson);
  });

  it("applies the user's order over the whole list and leaves hidden tools out of the sidebar only", () => {
    const arranged = { ...document, order: ['user.a', 'official.extra', 'official.hash'], hidden: ['official.extra', 'user.gone'] };
    const { ordered } = composeTools(catalog, release, arranged);
    const orderedIds = ordered.map((p) => p.definition.id);
    expect(orderedIds.slice(0, 4)).toEqual(['user.a', 'official.extra', 'official.hash', 'official.unix-time']);
    expect(orderedIds[orderedIds.length - 1]).toBe('user.b');
    const listed = listedTools(ordered, arranged.hidden, '', 'en').map((p) => p.definition.id);
    expect(listed).toEqual(orderedIds.filter((id) => id !== 'official.extra'));
  });
});
