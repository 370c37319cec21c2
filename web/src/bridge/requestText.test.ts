import { describe, expect, it } from 'vitest';
import { memberText, requestBody } from './requestText';
import { LARGE_BODY } from './utf8';

// Where two byte arrays first differ (their shorter length when one begins the other), or -1.
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

const texts = new Map([
  [1, '{"a":[1,2]}'],
  [2, '[{"x":"é"}]'],
]);

describe('requestBody, short', () => {
  it.each([
    ['no names: plain JSON', { runId: 'r', state: { input: 'x' }, action: 'change' }, [], { runId: 'r', state: { input: 'x' }, action: 'change' }],
    ['named members keep their place', { state: { input: '"q"', tree: null, out: null, n: 3 }, action: 'input' }, [['tree', 1], ['out', 2]], { state: { input: '"q"', tree: { a: [1, 2] }, out: [{ x: 'é' }], n: 3 }, action: 'input' }],
    ['state alone', { state: { tree: null } }, [['tree', 1]], { state: { tree: { a: [1, 2] } } }],
    ['undefined members are left out as JSON does', { state: { gone: undefined, tree: null }, runId: 'r' }, [['tree', 1]], { state: { tree: { a: [1, 2] } }, runId: 'r' }],
  ] as [string, Record<string, unknown>, [string, number][], unknown][])('%s', (_name, args, refs, expected) => {
    const text = requestBody(args, refs, texts);
    expect(typeof text).toBe('string');
    expect(JSON.parse(text as string)).toEqual(expected);
    expect(Object.keys(JSON.parse(text as string))).toEqual(Object.keys(expected as object));
    expect(Object.keys(JSON.parse(text as string).state)).toEqual(Object.keys((expected as { state: object }).state));
  });

  it('gives null when a named text is no longer kept', () => {
    expect(requestBody({ state: { tree: null } }, [['tree', 9]], texts)).toBeNull();
  });
});

describe('requestBody, long', () => {
  const long = `γάμμα "x"\n${'y'.repeat(LARGE_BODY)}😀\ud800`;
  const kept = new Map([[1, '{"a":[1,2]}'], [2, `["${'z'.repeat(5000)}","é"]`]]);
  it.each([
    ['short, no names: the text itself', { runId: 'r', state: { input: 'x', n: [1] }, action: 'change' }, [], { runId: 'r', state: { input: 'x', n: [1] }, action: 'change' }],
    ['long, no names: its bytes', { runId: 'r', state: { input: long, gone: undefined, nested: { s: long } }, action: 'change' }, [], null],
    ['long, named members in their places', { state: { input: long, tree: null, out: null, n: 3 }, runId: 'r' }, [['tree', 1], ['out', 2]], { state: { input: long, tree: { a: [1, 2] }, out: JSON.parse(kept.get(2)!), n: 3 }, runId: 'r' }],
    ['long argument beside a state that is not an object', { text: long, state: [long] }, [], null],
  ] as [string, Record<string, unknown>, [string, number][], unknown][])('%s, as JSON.stringify writes it', async (_name, args, refs, named) => {
    const expected = JSON.stringify(named ?? args);
    const body = requestBody(args, refs, kept);
    expect(body instanceof Blob).toBe(expected.length > LARGE_BODY);
    if (body instanceof Blob) {
      expect(body.type).toBe('application/json');
      expect(firstDifference(new Uint8Array(await body.arrayBuffer()), new TextEncoder().encode(expected))).toBe(-1);
    } else {
      expect(body).toBe(expected);
    }
  });

  it('gives null when a named text is no longer kept', () => {
    expect(requestBody({ state: { input: long, tree: null } }, [['tree', 9]], kept)).toBeNull();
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
