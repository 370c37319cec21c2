import { describe, expect, it } from 'vitest';
import { LARGE_BODY, requestBody, utf8 } from './utf8';

describe('utf8', () => {
  it.each([
    ['empty', ''],
    ['ASCII', '{"input":"a\\nb"}'],
    ['a few Greek letters in ASCII', `${'x'.repeat(1000)}γάμμα${'y'.repeat(1000)}`],
    // Three bytes per unit from the start: the first buffer runs out early and grows.
    ['all CJK', '漢字'.repeat(5000)],
    ['pairs split across a growth', `${'a'.repeat(37)}${'😀'.repeat(3000)}`],
    ['four bytes at the very end', `${'a'.repeat(20)}😀`],
  ])('%s gives the bytes TextEncoder gives', (_name, text) => {
    expect(Array.from(utf8(text))).toEqual(Array.from(new TextEncoder().encode(text)));
  });

  it('writes a lone surrogate as U+FFFD, as fetch sends a string', () => {
    expect(new TextDecoder().decode(utf8('a\ud800b'))).toBe('a\ufffdb');
  });

  it.each([
    ['short: the string itself', 'x'.repeat(LARGE_BODY), false],
    ['long: a blob of its bytes', `{"t":"é${'x'.repeat(LARGE_BODY)}"}`, true],
  ])('request body, %s', async (_name, text, blob) => {
    const body = requestBody(text, 'application/json');
    expect(body instanceof Blob).toBe(blob);
    if (body instanceof Blob) {
      expect(body.type).toBe('application/json');
      expect(await body.text()).toBe(text);
    } else {
      expect(body).toBe(text);
    }
  });
});
