// Times peer cases of the shared bench folder by wall clock and by the process's CPU time (V8's helper
// threads included), so that ours and the peer can be compared CPU time against CPU time when the machine
// is loaded. Ours: the Google Benchmark programs report both.
//
//   node --expose-gc bench/peer_times.mjs BENCH_DIR RUNS CASE...
//
// BENCH_DIR is a copy of ../shared/bench with `npm install` done and data/ generated. CASE is a name from its
// cases.mjs, or "papaparse 50,000 rows": c.csv up to its 50,001st record, as data_ops_bench's
// csv_decode_50000_rows reads it (the whole file decodes to more than an operation may return).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [dir, runsText, ...names] = process.argv.slice(2);
process.env.BENCH_ROOT = path.resolve(dir);
const { cases } = await import(pathToFileURL(path.join(process.env.BENCH_ROOT, 'cases.mjs')).href);
cases['papaparse 50,000 rows'] = async () => {
  const Papa = (await import(pathToFileURL(path.join(process.env.BENCH_ROOT, 'node_modules/papaparse/papaparse.js')).href)).default;
  const all = fs.readFileSync(path.join(process.env.BENCH_ROOT, 'data/c.csv'), 'utf8');
  const text = all.slice(0, all.indexOf('\r\n50001,') + 2);
  return { fn: () => Papa.parse(text, { header: true }) };
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
for (const name of names) {
  if (!cases[name]) throw new Error(`no case named ${name}`);
  const c = await cases[name]();
  await c.fn(); // warm-up
  const wall = [], cpu = [];
  for (let i = 0; i < Number(runsText); ++i) {
    if (globalThis.gc) globalThis.gc();
    const c0 = process.cpuUsage(), t0 = process.hrtime.bigint();
    const r = c.fn();
    if (r && typeof r.then === 'function') await r;
    const t1 = process.hrtime.bigint(), c1 = process.cpuUsage(c0);
    wall.push(Number(t1 - t0) / 1e6);
    cpu.push((c1.user + c1.system) / 1e3);
  }
  console.log(`${name.padEnd(32)} wall median ${median(wall).toFixed(1).padStart(8)} ms   cpu median ${median(cpu).toFixed(1).padStart(8)} ms   (${wall.length} runs)`);
}
