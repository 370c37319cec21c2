import { describe, expect, it } from 'vitest';
import type { Json } from '../state';
import { CHUNK, entriesOf, openAtFirst } from './tree-model';

const records = (n: number): Json[] => Array.from({ length: n }, (_, i) => ({ id: i, tags: ['a', 'b'], inner: { x: i } }));

describe('JSON tree model', () => {
  it.each([
    ['an array, by index', ['a', 'b', 'c'], 2, [['0', 'a'], ['1', 'b']]],
    ['an object, in its key order', { b: 1, 2: 2, a: 3 }, 5, [['2', 2], ['b', 1], ['a', 3]]],
    ['an empty array', [], 5, []],
  ])('lists the first entries of %s', (_name, value, limit, expected) => {
    expect(entriesOf(value as Json[], limit)).toEqual(expected);
  });

  it('opens every section of a small value', () => {
    const c = {};
    const inner = [2, { c }];
    const b = { b: inner };
    const a = [1, b];
    const d = {};
    const value = { a, d } as Json;
    const open = openAtFirst(value);
    for (const container of [value as object, a, b, inner, inner[1] as object, c, d]) expect(open.has(container)).toBe(true);
  });

  it('opens a large value breadth first within the budget and always the first level', () => {
    const value = records(100000);
    const open = openAtFirst(value, 400);
    expect(open.has(value)).toBe(true);
    // The root shows one chunk (100 entries); each record holds 3 entries, so 100 records fit in the 300 left.
    const opened = value.slice(0, CHUNK).filter((r) => open.has(r as object));
    expect(opened).toHaveLength(100);
    // Nothing fits below them, and records past the first chunk are not drawn at all.
    expect(open.has((value[0] as { tags: object }).tags)).toBe(false);
    expect(open.has(value[CHUNK] as object)).toBe(false);
  });

  it('keeps the first level open even when it alone exceeds the budget', () => {
    const value = records(5000);
    const open = openAtFirst(value, 10);
    expect(open.has(value)).toBe(true);
    expect(open.has(value[0] as object)).toBe(false);
  });
});

