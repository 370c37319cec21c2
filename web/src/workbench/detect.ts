// Recognises what a pasted text is, so the workbench can offer the tool made for it. Every test is a few
// regular expressions or one bounded parse: it runs on each paste into an empty input.
import type { Json } from './state';

export type Detection = { kind: string; tool: string; also?: { [key: string]: Json } };

// Parsing a large paste only to make an offer is not worth the wait.
const PARSE_LIMIT = 256 * 1024;
// Of a long paste only the lines within this many characters are read for YAML: a 10 MiB paste must not
// hold the page while it is split into lines.
const SAMPLE_LIMIT = 64 * 1024;
// Longer than any cron expression with six fields.
const CRON_LIMIT = 256;

const PEM = /^-----BEGIN CERTIFICATE-----\r?\n[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----\s*$/;
const CURL = /^curl(\s+|\s*\\\r?\n\s*)(-[A-Za-z-]+|['"]?https?:\/\/)/;
const JWT = /^eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/i;
const URL_TEXT = /^https?:\/\/[^\s/$.?#][^\s]*$/i;
const UNIX = /^(\d{10}|\d{13})$/;
const HEX_COLOUR = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNCTION_COLOUR = /^(rgba?|hsla?|hwb|lab|lch|oklab|oklch)\(\s*-?[\d.]+(deg|%)?([\s,/]+-?[\d.]+(deg|%)?){2,3}\s*\)$/i;
const CRON_NICKNAME = /^@(yearly|annually|monthly|weekly|daily|midnight|hourly)$/;
const CRON_FIELD = /^(\*|\?|[0-9]+|[A-Z]{3})([-/,](\*|[0-9]+|[A-Z]{3}|L|W|#\d))*[LW]?(#\d)?$/i;
const YAML_KEY = /^\s*(- )?["']?[A-Za-z_][\w .-]*["']?:(\s|$)/;
const YAML_ITEM = /^\s*- \S/;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

function isJwtHeader(text: string): boolean {
  try {
    const part = text.slice(0, text.indexOf('.')).replace(/-/g, '+').replace(/_/g, '/');
    const header = JSON.parse(atob(part + '='.repeat((4 - (part.length % 4)) % 4)));
    return typeof header === 'object' && header !== null && typeof header.alg === 'string';
  } catch {
    return false;
  }
}

function isUnixTime(text: string): boolean {
  if (!UNIX.test(text)) return false;
  const seconds = text.length === 13 ? Number(text) / 1000 : Number(text);
  // 2001-09-09 to 2286-11-20: ten digits from 1000000000 on, thirteen digits from 1000000000000 on.
  return seconds >= 1e9 && seconds < 1e10;
}

function isCron(text: string): boolean {
  if (text.length > CRON_LIMIT) return false;
  if (CRON_NICKNAME.test(text)) return true;
  const fields = text.split(/\s+/);
  if (fields.length < 5 || fields.length > 6) return false;
  // Plain numbers alone ("1 2 3 4 5") read as a list of numbers more often than as a schedule.
  return fields.every((f) => CRON_FIELD.test(f)) && fields.some((f) => /[*?/]/.test(f));
}

function isJson(text: string): boolean {
  if (text.length > PARSE_LIMIT || !/^[[{]/.test(text) || !/[\]}]$/.test(text)) return false;
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// The whole lines among the first `limit` characters (all of a shorter text).
export function leadingLines(text: string, limit = SAMPLE_LIMIT): string {
  if (text.length <= limit) return text;
  const end = text.lastIndexOf('\n', limit);
  return text.slice(0, end < 0 ? limit : end);
}

function isYaml(text: string): boolean {
  const lines = leadingLines(text).split(/\r?\n/).filter((l) => l.trim() !== '' && !l.trim().startsWith('#'));
  if (lines[0]?.trim() === '---') lines.shift();
  if (lines.length < 2) return false;
  const keyed = lines.filter((l) => YAML_KEY.test(l)).length;
  const items = lines.filter((l) => YAML_ITEM.test(l)).length;
  // Every line a key or a list item (or a line continuing one), and at least two keys.
  const structured = lines.filter((l) => YAML_KEY.test(l) || YAML_ITEM.test(l) || /^\s+\S/.test(l)).length;
  return keyed >= 2 && structured === lines.length && keyed + items >= lines.length / 2 && !/^\s/.test(lines[0]);
}

function isBase64Text(text: string): boolean {
  // Line breaks add at most one character in 64 to an encoding; anything longer is too long once compacted.
  if (text.length > 2 * PARSE_LIMIT) return false;
  const compact = text.replace(/\s+/g, '');
  if (compact.length < 12 || compact.length % 4 !== 0 || compact.length > PARSE_LIMIT || !BASE64.test(compact)) return false;
  // Words and hex strings are valid base64 too; real encodings mix cases and digits.
  if (!/[a-z]/.test(compact) || !/[A-Z]/.test(compact) || !/[0-9+/=]/.test(compact)) return false;
  try {
    const bytes = atob(compact);
    let printable = 0;
    for (let i = 0; i < bytes.length; i++) {
      const c = bytes.charCodeAt(i);
      if (c === 9 || c === 10 || c === 13 || (c >= 32 && c < 127) || c >= 0xc2) printable++;
    }
    return printable / bytes.length >= 0.9;
  } catch {
    return false;
  }
}

const RECOGNISERS: Array<[kind: string, tool: string, test: (t: string) => boolean, also?: { [key: string]: Json }]> = [
  ['certificate', 'official.certificate', (t) => PEM.test(t)],
  ['curl', 'official.curl-code', (t) => CURL.test(t)],
  ['jwt', 'official.jwt', (t) => JWT.test(t) && isJwtHeader(t)],
  ['uuid', 'official.uuid', (t) => UUID.test(t) || ULID.test(t)],
  ['url', 'official.url-parser', (t) => URL_TEXT.test(t) && URL.canParse(t)],
  ['unix-time', 'official.unix-time', isUnixTime],
  ['colour', 'official.color', (t) => HEX_COLOUR.test(t) || FUNCTION_COLOUR.test(t)],
  ['cron', 'official.cron', isCron],
  ['json', 'official.json', isJson],
  ['yaml', 'official.yaml-json', isYaml],
  ['base64', 'official.base64', isBase64Text, { mode: 'Decode' }],
];

// What the text looks like, or null when nothing fits.
export function detect(pasted: string): Detection | null {
  const text = pasted.trim();
  if (text === '') return null;
  for (const [kind, tool, test, also] of RECOGNISERS) if (test(text)) return also ? { kind, tool, also } : { kind, tool };
  return null;
}

type UiLike = { type: string; bind?: string; action?: string; props?: { [key: string]: Json }; children?: UiLike[] };

// Where a carried-over text goes in a tool: its first input editor, else its field bound to "input".
export function carryTarget(ui: UiLike | undefined): { bind: string; action: string } | null {
  let field: { bind: string; action: string } | null = null;
  const walk = (node: UiLike): { bind: string; action: string } | null => {
    if (node.type === 'editor' && node.bind && node.props?.output !== true) return { bind: node.bind, action: node.action ?? node.bind };
    if (node.type === 'input' && node.bind === 'input' && !field) field = { bind: node.bind, action: node.action ?? node.bind };
    for (const child of node.children ?? []) {
      const found = walk(child);
      if (found) return found;
    }
    return null;
  };
  return (ui && walk(ui)) ?? field;
}
