import { describe, expect, it } from 'vitest';
import { carryTarget, detect, leadingLines } from './detect';

const JWT =
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';
const PEM = '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ0xkZ3Rlc3Q=\nAAAA\n-----END CERTIFICATE-----\n';

describe('paste detection', () => {
  it.each([
    ['a JWT', JWT, 'official.jwt'],
    ['a JWT with surrounding blanks', `  ${JWT}\n`, 'official.jwt'],
    ['a JSON object', '{"a": [1, 2], "b": null}', 'official.json'],
    ['a JSON array', '[1, 2, 3]', 'official.json'],
    ['YAML keys', 'name: larkspan\nversion: 1\ntags:\n  - a\n  - b', 'official.yaml-json'],
    ['YAML after a document marker', '---\nkey: value\nother: 2\n', 'official.yaml-json'],
    ['Base64 of text', 'SGVsbG8sIHdvcmxkISBIb3cgYXJlIHlvdT8=', 'official.base64'],
    ['an https URL', 'https://example.com/a/b?x=1#frag', 'official.url-parser'],
    ['a UUID', '550e8400-e29b-41d4-a716-446655440000', 'official.uuid'],
    ['a ULID', '01ARZ3NDEKTSV4RRFFQ69G5FAV', 'official.uuid'],
    ['Unix seconds', '1700000000', 'official.unix-time'],
    ['Unix milliseconds', '1700000000123', 'official.unix-time'],
    ['a cron schedule', '*/5 * * * *', 'official.cron'],
    ['a cron schedule with names and seconds', '0 0 9 * * MON-FRI', 'official.cron'],
    ['a cron nickname', '@daily', 'official.cron'],
    ['a hex colour', '#4b9afa', 'official.color'],
    ['a short hex colour', '#fff', 'official.color'],
    ['an rgb() colour', 'rgb(75, 154, 250)', 'official.color'],
    ['an hsl() colour', 'hsl(213deg 95% 64%)', 'official.color'],
    ['a PEM certificate', PEM, 'official.certificate'],
    ['a cURL command', "curl -X POST 'https://api.example.com/v1' -H 'Accept: application/json'", 'official.curl-code'],
    ['a cURL command with the address first', 'curl https://example.com', 'official.curl-code'],
  ])('%s opens its tool', (_, text, tool) => {
    expect(detect(text)?.tool).toBe(tool);
  });

  it('carries Base64 over in decoding mode', () => {
    expect(detect('SGVsbG8sIHdvcmxkISBIb3cgYXJlIHlvdT8=')).toEqual({ kind: 'base64', tool: 'official.base64', also: { mode: 'Decode' } });
  });

  it.each([
    ['empty text', ''],
    ['blank text', '  \n '],
    ['a sentence', 'Hello world, this is plain text.'],
    ['a sentence with a colon', 'Note: this is not YAML'],
    ['two lines of prose with colons', 'Dear team: thanks.\nRegards, me'],
    ['three dot-separated words', 'abc.def.ghi'],
    ['a JWT-shaped text whose header is not JSON', 'eyJub3QganNvbg.eyJhIjoxfQ.sig'],
    ['broken JSON', '{"a": 1,'],
    ['a JSON number alone', '42'],
    ['a UUID one digit short', '550e8400-e29b-41d4-a716-44665544000'],
    ['a ULID with a forbidden letter', '01ARZ3NDEKTSV4RRFFQ69G5FAU'.replace('U', 'I').replace('V', 'O')],
    ['a URL without a scheme', 'example.com/path'],
    ['an ftp address', 'ftp://example.com/file'],
    ['nine digits', '170000000'],
    ['eleven digits', '17000000000'],
    ['ten digits before 2001', '0999999999'],
    ['five plain numbers', '1 2 3 4 5'],
    ['four cron-like fields', '* * * *'],
    ['a word of base64 letters only', 'HelloWorldFooBar'],
    ['a hex digest', 'd41d8cd98f00b204e9800998ecf8427e'],
    ['Base64 of binary bytes', 'AAECAwQFBgcICQoLDA0ODxAREhM='],
    ['a hex colour with five digits', '#12345'],
    ['a colour name', 'rebeccapurple'],
    ['a certificate without its end line', '-----BEGIN CERTIFICATE-----\nMIIB\n'],
    ['the word curl in a sentence', 'curling is a sport'],
  ])('%s is not offered', (_, text) => {
    expect(detect(text)).toBeNull();
  });
});

describe('large pastes', () => {
  const yamlRecord = (i: number) => `- id: ${i}\n  name: item ${i}\n  tags: [alpha, beta]\n`;
  it.each([
    // Recognised from its first lines, however long the rest.
    ['a 2 MiB YAML list', Array.from({ length: 40000 }, (_, i) => yamlRecord(i)).join(''), 'official.yaml-json'],
    // Too large to parse only for an offer.
    ['a 2 MiB JSON array', JSON.stringify(Array.from({ length: 60000 }, (_, i) => ({ id: i, name: `item ${i}` }))), undefined],
    ['1 MiB of Base64', 'SGVsbG8sIHdvcmxkISBIb3cgYXJlIHlvdT8g'.repeat(30000), undefined],
    ['a long run of cron-like fields', '* '.repeat(200000), undefined],
  ])('%s', (_, text, tool) => {
    expect(detect(text)?.tool).toBe(tool);
  });

  it.each([
    ['a short text whole', 'a: 1\nb: 2', 64, 'a: 1\nb: 2'],
    ['a long text up to its last line break within the limit', 'a: 1\nb: 2\nc: 3', 9, 'a: 1\nb: 2'],
    ['a long single line cut at the limit', 'abcdefghij', 4, 'abcd'],
  ])('reads %s', (_, text, limit, expected) => {
    expect(leadingLines(text, limit)).toBe(expected);
  });
});

describe('where a carried text goes', () => {
  it.each([
    ['the first input editor', { type: 'stack', children: [{ type: 'editor', bind: 'output', props: { output: true } }, { type: 'editor', bind: 'left', action: 'compare' }] }, { bind: 'left', action: 'compare' }],
    ['the field bound to input', { type: 'stack', children: [{ type: 'input', bind: 'zone' }, { type: 'input', bind: 'input' }] }, { bind: 'input', action: 'input' }],
    ['an editor before that field', { type: 'stack', children: [{ type: 'input', bind: 'input' }, { type: 'editor', bind: 'text' }] }, { bind: 'text', action: 'text' }],
    ['nowhere', { type: 'stack', children: [{ type: 'input', bind: 'count' }] }, null],
  ])('%s', (_, ui, expected) => {
    expect(carryTarget(ui)).toEqual(expected);
  });
});
