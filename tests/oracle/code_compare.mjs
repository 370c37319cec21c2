// Compares "code.format" with the usual JavaScript tools on seeded corpora and reports the share of identical
// outputs: CSS minify vs clean-css level 1, CSS and JS beautify vs js-beautify, XML beautify vs xml-formatter.
// usage (where those packages are installed): node code_compare.mjs LARKSPAN-BINARY
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
const require = createRequire(process.cwd() + '/');
const CleanCSS = require('clean-css');
const beautify = require('js-beautify');
const xmlFormat = require('xml-formatter').default || require('xml-formatter');
const bin = process.argv[2];

let seed = 0x5eed;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
const pick = (a) => a[rnd(a.length)];

function cssCorpus(n) {
  const sels = ['body', '.card', '#main', 'a:hover', 'ul > li', 'h1, h2', '.btn.primary', 'input[type="text"]', 'p + p', 'nav a'];
  const decls = ['color: white', 'color: #FFFFFF', 'background: #aabbcc', 'margin: 0px auto', 'padding: 0.50em 10px',
    'font-weight: bold', 'border: 1px solid black', 'width: calc(100% - 10px)', 'opacity: 0.8', 'top: -0.5px',
    "font-family: 'Open Sans', sans-serif", 'display: none', 'color: rgb(255, 0, 0)', 'z-index: 10', 'line-height: 1.50',
    'background: url("a.png") no-repeat', 'transition: opacity 0.3s ease', 'margin: 0 0 0 0', 'color: red !important'];
  const out = [];
  for (let i = 0; i < n; i++) {
    let css = '';
    const rules = rnd(4) + 1;
    for (let r = 0; r < rules; r++) {
      const ds = Array.from({ length: rnd(4) + 1 }, () => pick(decls));
      const body = `${pick(sels)} { ${ds.join('; ')}${rnd(2) ? ';' : ''} }`;
      css += (rnd(5) ? body : `@media (max-width: ${rnd(900)}px) { ${body} }`) + (rnd(4) ? '\n' : ' /* note */\n');
    }
    out.push(css);
  }
  return out;
}

function jsCorpus(n) {
  const stmts = ['var a = 1;', 'let b = a + 2 * 3;', 'if (a > b) { c(); } else { d(); }', 'for (var i = 0; i < 10; i++) { s += i; }',
    'function f(x, y) { return x + y; }', 'const o = { a: 1, b: "two" };', 'while (n--) { go(); }', 'x = y ? 1 : 2;',
    'arr.map(function (v) { return v * 2; });', 'try { t(); } catch (e) { log(e); }', 'obj.method().then(done);', 'return;'];
  const out = [];
  for (let i = 0; i < n; i++) out.push(Array.from({ length: rnd(5) + 1 }, () => pick(stmts.slice(0, -1))).join(rnd(2) ? '\n' : ' '));
  return out;
}

function xmlCorpus(n) {
  const out = [];
  const leaf = () => pick(['<a>text</a>', '<b x="1"/>', '<c>1 &amp; 2</c>', '<d><e>deep</e></d>', '<!-- note -->', '<f y="2">v</f>']);
  for (let i = 0; i < n; i++) out.push(`<root>${Array.from({ length: rnd(5) + 1 }, leaf).join(rnd(2) ? '\n' : '')}</root>`);
  return out;
}

function ours(text, language, mode) {
  try {
    return JSON.parse(execFileSync(bin, ['op', 'code.format', JSON.stringify({ text, language, mode })], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch { return 'ERROR'; }
}

function compare(name, corpus, theirs, language, mode) {
  let same = 0; const diffs = [];
  for (const text of corpus) {
    const want = theirs(text); const got = ours(text, language, mode);
    if (want === got) same++; else diffs.push({ text, want, got });
  }
  console.log(`${name}: ${same}/${corpus.length} identical (${(100 * same / corpus.length).toFixed(1)}%)`);
  for (const d of diffs.slice(0, Number(process.env.SHOW || 2))) console.log(`--- input:\n${d.text}\n--- peer:\n${d.want}\n--- larkspan:\n${d.got}\n`);
}

const css = cssCorpus(120);
compare('css minify vs clean-css level 1', css, (t) => new CleanCSS({ level: 1 }).minify(t).styles, 'css', 'Minify');
compare('css beautify vs js-beautify', css, (t) => beautify.css(t, { indent_size: 2 }), 'css', 'Beautify');
compare('js beautify vs js-beautify', jsCorpus(120), (t) => beautify.js(t, { indent_size: 2 }), 'js', 'Beautify');
compare('xml beautify vs xml-formatter', xmlCorpus(120), (t) => xmlFormat(t, { indentation: '  ', collapseContent: true, lineSeparator: '\n' }), 'xml', 'Beautify');
