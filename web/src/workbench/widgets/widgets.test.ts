import { describe, expect, it } from 'vitest';
import { clampRatio } from './split';
import { editorLanguage } from './editor';
import { filterMatches } from './matches';
import { isShownImage } from './image';
import { partsWithin, plainDiff } from './diff';

describe('widget rules', () => {
  it.each([
    [90, 85],
    [5, 15],
    ['40', 50],
    [undefined, 50],
    [NaN, 50],
    [33, 33],
  ])('split ratio %j starts at %d', (ratio, share) => expect(clampRatio(ratio)).toBe(share));

  it.each([
    [undefined, 'payload', 'json'],
    [undefined, 'header', 'json'],
    [undefined, 'input', 'text'],
    ['javascript', 'input', 'javascript'],
    ['yaml', 'payload', 'text'],
  ])('editor language %j bound to %s is %s', (language, bind, expected) => expect(editorLanguage(language, bind)).toBe(expected));

  it('filters matches by their lower-cased JSON text', () => {
    const all = Array.from({ length: 12 }, (_, i) => ({ value: i < 3 ? `Hit${i}` : `miss${i}` }));
    expect(filterMatches(all, 'HIT')).toHaveLength(3);
    expect(filterMatches(all, '')).toHaveLength(12);
  });

  it.each([
    ['data:image/png;base64,AAAA', true],
    ['data:image/avif;base64,AAAA', true],
    ['data:image/svg+xml;base64,AAAA', false],
    ['data:image/png,AAAA', false],
    [42, false],
  ])('image %j shown: %s', (value, shown) => expect(isShownImage(value)).toBe(shown));

  it('prefixes each diff part once', () => {
    expect(plainDiff([{ value: 'a\nb\n' }, { value: 'c\n', removed: true }, { value: 'd\n', added: true }])).toBe('  a\nb\n- c\n+ d\n');
  });

  it.each([
    ['all parts when they fit', 10, ['ab', 'cde'], 0],
    ['the last part cut to the budget', 3, ['ab', 'c'], 2],
    ['nothing past the budget', 2, ['ab'], 3],
  ])('draws %s', (_name, budget, values, hidden) => {
    const parts = [{ value: 'ab' }, { value: 'cde', added: true }];
    const drawn = partsWithin(parts, budget);
    expect(drawn.shown.map((p) => p.value)).toEqual(values);
    expect(drawn.hidden).toBe(hidden);
    expect(drawn.shown.slice(1).every((p) => p.added)).toBe(true);
  });
});
