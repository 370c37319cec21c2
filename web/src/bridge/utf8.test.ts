import { describe, expect, it } from 'vitest';
import { Utf8Writer } from './utf8';

// Where two byte arrays first differ (their shorter length when one begins the other), or -1.
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

describe('utf8', () => {
  it.each([
    ['empty', ''],
    ['ASCII', '{"input":"a\\nb"}'],
    ['a few Greek letters in ASCII', `${'x'.repeat(1000)}γάμμα${'y'.repeat(1000)}`],
    // Three bytes per unit from the start: the first buffer runs out early and grows.
    ['all CJK', '漢字'.repeat(5000)],
    ['pairs split across a growth', `${'a'.repeat(37)}${'😀'.repeat(3000)}`],
    ['four bytes at the very end', `${'a'.repeat(20)}😀`],
  ])('text %s gives the bytes TextEncoder gives', (_name, text) => {
    // Room for ASCII only, so that wider text makes the buffer grow.
    const writer = new Utf8Writer(text.length);
    writer.text(text);
    expect(firstDifference(writer.done(), new TextEncoder().encode(text))).toBe(-1);
  });

  it('writes a lone surrogate in a text as U+FFFD, as fetch sends a string', () => {
    const writer = new Utf8Writer(0);
    writer.text('a\ud800b');
    expect(new TextDecoder().decode(writer.done())).toBe('a\ufffdb');
  });

  // Every kind of unit, long enough that steps of the loop and the buffer's growth fall inside them.
  const every = Array.from({ length: 0x10000 }, (_, c) => String.fromCharCode(c)).join('');
  it.each([
    ['empty', ''],
    ['escapes and controls', '"\\/\b\f\n\r\t\u0000\u001f\u007f\u2028\u2029'],
    ['indented JSON with a few Greek letters', JSON.stringify([{ a: 'γάμμα', b: [1, 2] }], null, 2).repeat(2000)],
    ['every UTF-16 unit, lone surrogates among them', every],
    ['pairs across every step boundary', `${'a'.repeat(16383)}${'😀'.repeat(20000)}`],
    ['a high surrogate at the very end', `${'x'.repeat(16383)}\ud83d`],
    ['a low surrogate first', '\ude00abc'],
    ['all controls: six bytes a unit from the start', '\u0001'.repeat(50000)],
  ])('quoted %s gives the bytes of JSON.stringify', (_name, text) => {
    const writer = new Utf8Writer(text.length);
    writer.quoted(text);
    expect(firstDifference(writer.done(), new TextEncoder().encode(JSON.stringify(text)))).toBe(-1);
  });

  it('writes texts and quoted strings one after another', () => {
    const writer = new Utf8Writer(0);
    writer.text('{"a":');
    writer.quoted('é\n');
    writer.text(',"b":"😀"}');
    expect(new TextDecoder().decode(writer.done())).toBe('{"a":"é\\n","b":"😀"}');
  });
});
