// Compares "sql.format" with npm sql-formatter (keywordCase upper, everything else default) on a corpus.
// usage: node sql_compare.mjs LARKSPAN-BINARY [dialect]   (run where sql-formatter is installed, e.g. NODE_PATH)
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { sqlCorpus } from './sql_corpus.mjs';
const require = createRequire(process.cwd() + '/');
const { format } = require('sql-formatter');
const [bin, dialect = 'sql'] = process.argv.slice(2);
const corpus = sqlCorpus(150);
let same = 0; const diffs = [];
for (const text of corpus) {
  let want; try { want = format(text, { language: dialect, keywordCase: 'upper' }); } catch (e) { want = 'ERROR'; }
  let got; try { got = JSON.parse(execFileSync(bin, ['op', 'sql.format', JSON.stringify({ text, dialect })], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })); } catch (e) { got = 'ERROR'; }
  if (got === want) same++; else diffs.push({ text, want, got });
}
console.log(`sql (${dialect}): ${same}/${corpus.length} identical (${(100 * same / corpus.length).toFixed(1)}%)`);
for (const d of diffs.slice(0, Number(process.env.SHOW || 5))) console.log(`--- input: ${d.text}\n--- sql-formatter:\n${d.want}\n--- larkspan:\n${d.got}\n`);
