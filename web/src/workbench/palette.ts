// Search of the command palette: every tool by its titles in both languages, its keywords and common
// aliases, plus the actions of the shown tool; forgiving of skipped letters.
import { localise, type Locale } from '../i18n';
import type { Package } from './lists';

// Words people type for a tool that its title and keywords do not hold.
const ALIASES: Record<string, string[]> = {
  'official.unix-time': ['epoch', 'timestamp', 'date', 'seconds'],
  'official.json': ['pretty', 'prettify', 'beautify', 'lint', 'jsonpath', 'json5'],
  'official.base64': ['b64', 'atob', 'btoa'],
  'official.base64-image': ['b64', 'data url', 'png'],
  'official.jwt': ['token', 'bearer', 'jws'],
  'official.regex': ['regular expression', 're'],
  'official.url': ['percent', 'urlencode', 'escape'],
  'official.uuid': ['guid', 'ulid', 'id'],
  'official.diff': ['compare', 'difference', 'changes'],
  'official.yaml-json': ['yml'],
  'official.json-yaml': ['yml'],
  'official.hash': ['sha', 'sha1', 'sha256', 'sha512', 'md5', 'digest', 'checksum', 'keccak'],
  'official.markdown': ['md', 'gfm'],
  'official.color': ['colour', 'rgb', 'hex', 'hsl'],
  'official.certificate': ['ssl', 'tls', 'x509', 'pem', 'cert'],
  'official.cron': ['crontab', 'schedule'],
  'official.curl-code': ['http', 'request'],
  'official.number-base': ['binary', 'octal', 'hexadecimal', 'radix'],
  'official.sql': ['pretty', 'query'],
  'official.qr-code': ['qrcode', 'barcode'],
  'official.lorem-ipsum': ['placeholder', 'dummy text'],
  'official.random-string': ['password', 'random'],
};

export type PaletteItem = { kind: 'tool'; id: string; title: string; icon: string } | { kind: 'action'; id: string; title: string };

// How well `query` matches `text`, 0 for not at all: whole text, word start, anywhere, then letters in order.
export function matchScore(query: string, text: string): number {
  const q = query.trim().toLowerCase();
  const t = text.toLowerCase();
  if (q === '') return 1;
  if (t === q) return 100;
  if (t.startsWith(q)) return 90;
  const at = t.indexOf(q);
  if (at > 0) return /[\s/._()-]/.test(t[at - 1]) ? 80 : 60;
  // Letters in order with gaps ("jsnfmt" → "JSON Format"): tighter runs score higher.
  let from = 0;
  let spread = 0;
  for (const c of q) {
    if (c === ' ') continue;
    const found = t.indexOf(c, from);
    if (found < 0) return 0;
    spread += found - from;
    from = found + 1;
  }
  return Math.max(1, 40 - spread);
}

function toolTexts(p: Package): string[] {
  const d = p.definition;
  return [d.title?.en ?? '', d.title?.['zh-CN'] ?? '', ...(d.keywords ?? []), ...(ALIASES[d.id] ?? [])];
}

// Tools first by score, ties in list order; with an empty query, the tools in list order.
export function searchTools(query: string, tools: Package[], locale: Locale): PaletteItem[] {
  const scored = tools.map((p, i) => ({ p, i, score: Math.max(...toolTexts(p).map((t) => matchScore(query, t))) }));
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map(({ p }) => ({ kind: 'tool', id: p.definition.id, title: localise(p.definition.title, locale), icon: p.definition.icon ?? '' }));
}

export function searchActions(query: string, actions: Array<{ id: string; title: string; words?: string[] }>): PaletteItem[] {
  if (query.trim() === '') return actions.map((a) => ({ kind: 'action', id: a.id, title: a.title }));
  return actions
    .map((a, i) => ({ a, i, score: Math.max(...[a.title, ...(a.words ?? [])].map((t) => matchScore(query, t))) }))
    .filter((s) => s.score >= 60)
    .sort((x, y) => y.score - x.score || x.i - y.i)
    .map(({ a }) => ({ kind: 'action', id: a.id, title: a.title }));
}
