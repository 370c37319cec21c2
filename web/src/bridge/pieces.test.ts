import { describe, expect, it } from 'vitest';
import { Assembly, toPieces } from './pieces';
import type { Json } from '../workbench/state';

const records = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i, name: `item ${i}`, tags: ['a', 'b'] }));

function roundTrip(value: Json, weight?: number) {
  const pieces = toPieces(value, weight);
  const assembly = new Assembly();
  for (const piece of structuredClone(pieces)) assembly.add(piece);
  return { pieces, back: assembly.value() };
}

describe('pieces', () => {
  it.each([
    ['a scalar', 'text', 1],
    ['null', null, 1],
    ['a small object', { b: 1, a: [1, 2] }, 1],
    ['an empty array', [], 1],
    ['a large array', records(500), 25],
    ['a large array inside an object, between members', { before: 1, data: records(500), after: { x: [1] } }, 25],
    ['an object with many members, integer keys among them', Object.fromEntries(Array.from({ length: 300 }, (_, i) => [i % 2 ? `k${i}` : String(i), i])), 3],
    ['nested large arrays', [records(200), 'mid', [records(200)]], 20],
    ['members named like prototype keys', { ['__proto__']: records(100), constructor: 1 }, 5],
  ] as [string, Json, number][])('%s comes back equal and in order, in enough pieces', (_name, value, least) => {
    const { pieces, back } = roundTrip(value, 100);
    expect(pieces.length).toBeGreaterThanOrEqual(least);
    expect(JSON.stringify(back)).toBe(JSON.stringify(value));
    if (typeof value === 'object' && value !== null) expect(Object.getPrototypeOf(back)).toBe(Object.getPrototypeOf(value));
  });

  it('keeps each piece within its weight unless one value alone is larger', () => {
    const value = { data: records(1000), text: 'x'.repeat(1 << 20) };
    const pieces = toPieces(value, 100);
    for (const piece of pieces) {
      const items = 'push' in piece ? piece.push : 'assign' in piece ? piece.assign : [piece.set];
      if (items.length > 1) expect(JSON.stringify(items).length).toBeLessThan(100 * 40);
    }
    // The long string is one value: it travels whole, in a piece of its own.
    expect(pieces.some((p) => 'set' in p && p.set === value.text)).toBe(true);
    const assembly = new Assembly();
    for (const piece of pieces) assembly.add(piece);
    expect(assembly.value()).toEqual(value);
  });
});
