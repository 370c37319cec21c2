import { describe, expect, it } from 'vitest';
import { JsonSizes, outputKeys, quotedLength, stateForRun } from './runState';
import type { State } from './state';

describe('output keys', () => {
  it.each([
    ['an output editor and a tree', { type: 'stack', children: [{ type: 'editor', bind: 'input' }, { type: 'editor', bind: 'output', props: { output: true } }, { type: 'tree', bind: 'tree' }] }, ['output', 'tree']],
    // Edited somewhere, so never left out: a diff's sides are inputs that its runs also write.
    ['a key both shown and edited', { type: 'stack', children: [{ type: 'diff', bind: 'left' }, { type: 'editor', bind: 'left' }] }, []],
    ['dotted binds by their first segment', { type: 'stack', children: [{ type: 'result', bind: 'out.hex' }, { type: 'table', bind: 'out.rows' }, { type: 'input', bind: 'opts.size' }] }, ['out']],
    ['an input image and an output image', { type: 'stack', children: [{ type: 'image', bind: 'image' }, { type: 'image', bind: 'qr', props: { output: true } }] }, ['qr']],
    ['nodes without a bind', { type: 'stack', children: [{ type: 'markdown' }, { type: 'button' }] }, []],
  ])('%s', (_, ui, expected) => {
    expect([...outputKeys(ui)].sort()).toEqual(expected);
  });
});

describe('the state a run is sent', () => {
  const outputs = new Set(['output', 'tree']);
  const state: State = { input: 'x'.repeat(100), output: 'y'.repeat(300), tree: { a: 'z'.repeat(50) }, view: 'Text' };
  const whole = JSON.stringify(state).length;

  it.each([
    ['whole when it fits exactly', whole, ['input', 'output', 'tree', 'view'], true],
    ['without the largest output when one unit over', whole - 1, ['input', 'tree', 'view'], true],
    ['without every output when the inputs barely fit', JSON.stringify({ input: state.input, view: 'Text' }).length, ['input', 'view'], true],
    // The runtime then refuses it for the inputs alone, with its own message.
    ['without every output when even the inputs do not fit', 50, ['input', 'view'], false],
  ])('%s', (_, limit, keys, fits) => {
    const sent = stateForRun(state, outputs, new JsonSizes(), limit);
    expect(Object.keys(sent)).toEqual(keys);
    expect(JSON.stringify(sent).length <= limit).toBe(fits);
    for (const k of keys) expect(sent[k]).toBe(state[k]);
  });

  it('counts escapes as the runtime does', () => {
    const escaped: State = { input: '"\n\u0001', output: '\\' };
    const limit = JSON.stringify(escaped).length;
    expect(Object.keys(stateForRun(escaped, outputs, new JsonSizes(), limit))).toEqual(['input', 'output']);
    expect(Object.keys(stateForRun(escaped, outputs, new JsonSizes(), limit - 1))).toEqual(['input']);
  });

  it.each([
    ['plain text', 'hello'],
    ['quotes and backslashes', 'a "b" \\ c'],
    ['short and long control escapes', '\b\t\n\f\r\u0000\u001f'],
    ['a surrogate pair', '\ud83d\ude00'],
    ['lone surrogates', '\ud800x\udc00'],
    ['a high surrogate at the end', 'x\ud83d'],
  ])('measures %s as JSON.stringify writes it', (_, text) => {
    expect(quotedLength(text)).toBe(JSON.stringify(text).length);
  });

  it('measures a value once while it stays the same', () => {
    const sizes = new JsonSizes();
    const tree = { list: [1, 2, 3] };
    expect(sizes.of('tree', tree)).toBe(JSON.stringify(tree).length);
    // A value is never changed in place; were it measured again, the change would show.
    (tree.list as number[]).push(4);
    expect(sizes.of('tree', tree)).toBe(JSON.stringify({ list: [1, 2, 3] }).length);
    expect(sizes.of('output', 'ab')).toBe(4);
    expect(sizes.of('output', 'abc')).toBe(5);
  });
});
