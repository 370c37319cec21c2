// Writes diff_expected.json: a seeded corpus of text pairs with the pieces the `diff` npm package
// (9.0.0) gives for them, used as a black-box reference by tests/ops_diff_test.cpp.
//   DIFF_MODULE=/path/to/node_modules/diff/libesm/index.js node make_diff_expected.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const { diffChars, diffWords, diffLines, characterDiff, wordDiff, lineDiff } = await import(process.env.DIFF_MODULE ?? 'diff');

let seed = 0x5eed0007;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const count = (n) => Math.floor(random() * (n + 1));

// Edits a token list: replacements, insertions and deletions at random places.
function mutate(tokens, make, edits) {
  const out = tokens.slice();
  for (let i = 0; i < edits; i++) {
    const at = Math.floor(random() * (out.length + 1));
    const kind = count(2);
    if (kind === 0 || out.length === 0) out.splice(at, 0, make());
    else if (kind === 1) out.splice(Math.min(at, out.length - 1), 1);
    else out.splice(Math.min(at, out.length - 1), 1, make());
  }
  return out;
}

const alphabets = ['ab', 'abc', 'abcdefghijklmnopqrstuvwxyz', 'xy é中😀', 'the quick brown fox 0123456789'];
function charsPair() {
  const alphabet = Array.from(pick(alphabets));
  const make = () => pick(alphabet);
  const left = Array.from({ length: count(40) }, make);
  return [left.join(''), mutate(left, make, count(6)).join('')];
}

const words = ['foo', 'bar', 'baz', 'qux', 'café', 'naïve', 'x1', '_y', 'Ärger', 'a\u00adb', ',', '.', '!', '中', '😀', '×'];
const spaces = [' ', ' ', ' ', '  ', '\t', '\n', ' \n ', '\u00a0'];
function wordsPair() {
  const make = () => pick(words);
  const left = Array.from({ length: count(20) }, make);
  const right = mutate(left, make, count(4));
  const join = (list, respace) => {
    let text = random() < 0.2 ? pick(spaces) : '';
    list.forEach((word, i) => {
      text += word;
      if (i < list.length - 1 || random() < 0.2) text += respace && random() < 0.3 ? pick(spaces) : ' ';
    });
    return text;
  };
  return [join(left, random() < 0.5), join(right, random() < 0.5)];
}

const lines = ['alpha', 'beta', 'gamma', 'delta', '', '  indented', 'ünïcode 中文', 'emoji 😀'];
function linesPair() {
  const make = () => pick(lines) + (random() < 0.2 ? '\r\n' : '\n');
  const left = Array.from({ length: count(25) }, make);
  const right = mutate(left, make, count(5));
  const cut = (list) => {
    let text = list.join('');
    if (text && random() < 0.3) text = text.replace(/\r?\n$/, '');
    return text;
  };
  return [cut(left), cut(right)];
}

// True when exactly one set of kept token pairs has the largest size, so every correct shortest
// edit script keeps the same tokens. Counts alignments (capped at 2) by inclusion-exclusion.
function uniqueScript(differ, left, right) {
  const a = differ.tokenize(left, {}), b = differ.tokenize(right, {});
  const n = a.length, m = b.length;
  const L = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
  const C = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      const match = differ.equals(a[i], b[j], {}) ? L[i + 1][j + 1] + 1 : 0;
      const best = Math.max(match, L[i + 1][j], L[i][j + 1]);
      L[i][j] = best;
      let c = 0;
      if (match === best) c += C[i + 1][j + 1];
      if (L[i + 1][j] === best) c += C[i + 1][j];
      if (L[i][j + 1] === best) c += C[i][j + 1];
      if (L[i + 1][j] === best && L[i][j + 1] === best && L[i + 1][j + 1] === best) c -= C[i + 1][j + 1];
      C[i][j] = Math.min(c, 2);
    }
  }
  return C[0][0] === 1;
}

const options = { maxEditLength: 100000, timeout: 1000 };
const modes = { characters: [diffChars, charsPair, characterDiff], words: [diffWords, wordsPair, wordDiff], lines: [diffLines, linesPair, lineDiff] };
const cases = [];
for (const [mode, [run, make, differ]] of Object.entries(modes)) {
  const pairs = [['', ''], ['', 'x y\n'], ['x y\n', ''], ['same text\n', 'same text\n']];
  for (let i = 0; i < 100; i++) pairs.push(make());
  for (const [left, right] of pairs) {
    const pieces = (run(left, right, options) ?? []).map(({ count, added, removed, value }) => ({ count, added, removed, value }));
    cases.push({ mode, left, right, unique: uniqueScript(differ, left, right), pieces });
  }
}
const out = fileURLToPath(new URL('diff_expected.json', import.meta.url));
writeFileSync(out, JSON.stringify(cases, null, 1) + '\n');
console.log(`${cases.length} cases written to ${out}`);
