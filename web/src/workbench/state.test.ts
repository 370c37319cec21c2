import { describe, expect, it } from 'vitest';
import { applyPatch, copyText, displayText, isBindingName, readPath, writePath } from './state';

describe('state paths', () => {
  it.each([
    ['output.local', true],
    ['a-b_c.d', true],
    ['1st', false],
    ['a b', false],
    ['__proto__', false],
    ['x.constructor', false],
    ['a.prototype.b', false],
    ['', false],
  ])('binding name %s → %s', (name, ok) => expect(isBindingName(name)).toBe(ok));

  it.each([
    [{ a: { b: 1 } }, 'a.b', 1],
    [{ a: [1, 2] }, 'a.0', undefined],
    [{ a: null }, 'a.b', undefined],
    [{ 'a.b': 2 }, 'a.b', undefined],
    [{}, 'missing', undefined],
  ])('reads %j at %s', (state, path, expected) => expect(readPath(state, path)).toEqual(expected));

  it('writes a copy and replaces arrays, numbers and missing intermediates by objects', () => {
    const state = { a: [1], n: 5, keep: { x: 1 } };
    const next = writePath(writePath(writePath(state, 'a.b', 1), 'n.x', 2), 'm.y.z', 3);
    expect(next).toEqual({ a: { b: 1 }, n: { x: 2 }, keep: { x: 1 }, m: { y: { z: 3 } } });
    expect(state).toEqual({ a: [1], n: 5, keep: { x: 1 } });
  });

  it('never changes the state it was given nor shares a written object with the caller', () => {
    const state = { keep: { x: 1 }, deep: { inner: { y: 1 } } };
    const value = { z: [1] };
    const next = writePath(writePath(state, 'deep.inner.y', 2), 'v', value);
    value.z.push(2);
    expect(state).toEqual({ keep: { x: 1 }, deep: { inner: { y: 1 } } });
    expect(next).toEqual({ keep: { x: 1 }, deep: { inner: { y: 2 } }, v: { z: [1] } });
    const patched = applyPatch(next, { 'keep.x': 3 });
    expect(next.keep).toEqual({ x: 1 });
    expect(patched.keep).toEqual({ x: 3 });
  });

  it('refuses an invalid path', () => expect(() => writePath({}, '__proto__.x', 1)).toThrow('Invalid state path'));
});

describe('patches', () => {
  it('sets nested keys in order, sharing their first segment', () => {
    expect(applyPatch({ a: 1 }, { 'a.b': 1, 'a.c': 2, out: 'x' })).toEqual({ a: { b: 1, c: 2 }, out: 'x' });
  });

  it('is all or nothing', () => {
    const state = { input: 'x' };
    expect(() => applyPatch(state, { output: 1, '__proto__.polluted': 1 } as never)).toThrow();
    expect(state).toEqual({ input: 'x' });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('display and copy text', () => {
  it.each([
    ['text', 'text'],
    [undefined, ''],
    [{ a: 1 }, '{\n  "a": 1\n}'],
    [3, '3'],
    [null, 'null'],
  ])('display of %j', (value, text) => expect(displayText(value)).toBe(text));

  it('joins diff parts and indents objects', () => {
    expect(copyText([{ value: 'a', added: false }, { value: 'b', added: true }])).toBe('ab');
    expect(copyText({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(copyText(undefined)).toBe('');
  });
});
