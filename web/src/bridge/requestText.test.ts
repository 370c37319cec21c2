import { describe, expect, it } from 'vitest';
import { memberText, requestText } from './requestText';

const texts = new Map([
  [1, '{"a":[1,2]}'],
  [2, '[{"x":"é"}]'],
]);

describe('requestText', () => {
  it.each([
    ['no names: plain JSON', { runId: 'r', state: { input: 'x' }, action: 'change' }, [], { runId: 'r', state: { input: 'x' }, action: 'change' }],
    ['named members keep their place', { state: { input: '"q"', tree: null, out: null, n: 3 }, action: 'input' }, [['tree', 1], ['out', 2]], { state: { input: '"q"', tree: { a: [1, 2] }, out: [{ x: 'é' }], n: 3 }, action: 'input' }],
    ['state alone', { state: { tree: null } }, [['tree', 1]], { state: { tree: { a: [1, 2] } } }],
    ['undefined members are left out as JSON does', { state: { gone: undefined, tree: null }, runId: 'r' }, [['tree', 1]], { state: { tree: { a: [1, 2] } }, runId: 'r' }],
  ] as [string, Record<string, unknown>, [string, number][], unknown][])('%s', (_name, args, refs, expected) => {
    const text = requestText(args, refs, texts);
    expect(text).not.toBeNull();
    expect(JSON.parse(text!)).toEqual(expected);
    expect(Object.keys(JSON.parse(text!))).toEqual(Object.keys(expected as object));
    expect(Object.keys(JSON.parse(text!).state)).toEqual(Object.keys((expected as { state: object }).state));
  });

  it('gives null when a named text is no longer kept', () => {
    expect(requestText({ state: { tree: null } }, [['tree', 9]], texts)).toBeNull();
  });
});

describe('memberText', () => {
  // The reply as the server writes it: the tree's text at 33..42, after text that is wider in bytes than in units.
  const body = '{"value":{"patch":{"a":"é😀","t":{"x":[1]},"n":3,"l":["ü"]}},"spans":[]}';
  const tree = { x: [1] };
  it.each([
    ['the place given', tree, [33, 42], '{"x":[1]}'],
    ['an array at its place', ['ü'], [53, 58], '["ü"]'],
    ['no place: encoded', { y: 2 }, undefined, '{"y":2}'],
    ['a place off by one: encoded', tree, [32, 42], '{"x":[1]}'],
    ['a place past the end: encoded', tree, [33, 500], '{"x":[1]}'],
    ['an object where an array sits: encoded', { z: 1 }, [53, 58], '{"z":1}'],
  ] as [string, object, [number, number] | undefined, string][])('%s', (_name, value, span, expected) => {
    expect(memberText(value, body, span)).toBe(expected);
  });
});
