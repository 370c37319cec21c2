import { describe, expect, it } from 'vitest';
import { parseBootData } from './boot';

const pkg = { definition: { id: 'official.url' }, script: 'export function run() {}' };
const config = { apiBase: 'https://service.test', publicKey: '' };

describe('parseBootData', () => {
  it.each([
    ['no block', null, null, null],
    ['an empty block', '', null, null],
    ['text that is not JSON', '{"catalog": [', null, null],
    ['a JSON array instead of an object', '[]', null, null],
    ['both parts', JSON.stringify({ catalog: [pkg], config }), [pkg], config],
    ['the catalog only', JSON.stringify({ catalog: [pkg] }), [pkg], null],
    ['a catalog entry without an id', JSON.stringify({ catalog: [pkg, { definition: {} }], config }), null, config],
    ['a catalog that is not an array', JSON.stringify({ catalog: { 0: pkg }, config }), null, config],
    ['a configuration with a number', JSON.stringify({ catalog: [pkg], config: { apiBase: 1, publicKey: '' } }), [pkg], null],
    ['a configuration missing its key', JSON.stringify({ config: { apiBase: 'https://service.test' } }), null, null],
  ])('%s', (_name, text, catalog, service) => {
    expect(parseBootData(text)).toEqual({ catalog, config: service });
  });

  it('reads back text that the host wrote with escaped angle brackets', () => {
    const text = JSON.stringify({ catalog: [{ ...pkg, script: '</script>' }], config }).replace(/</g, '\\u003c');
    expect(parseBootData(text).catalog?.[0].script).toBe('</script>');
  });
});
