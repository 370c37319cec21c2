// Large inputs through the official tools, on 1, 5 and 10 MiB generated inputs:
//   1. the command line: `larkspan run official.TOOL --input @file` (wall and CPU time from /usr/bin/time, peak RSS
//      and PSS summed over the process tree by sampling /proc every 5 ms, and the idle RSS and PSS of the same
//      command on a tiny input);
//   2. the browser (web mode, headless Chromium): paste keydown to the output drawn, and the longest long task
//      (PerformanceObserver 'longtask') from the paste until the output is drawn.
//      For the indented JSON, then one keystroke with that large result in the state, to the new output drawn.
// Usage: node bench/large_inputs.mjs [--cli] [--web [--cpu]] [--sizes 1,5,10] [--tools json,base64] [--against BIN]
//   LARKSPAN_BIN defaults to build/larkspan. With --against, the command line half runs BIN (another build's
//   larkspan, "before") and LARKSPAN_BIN in turns, run by run, prints both, and says whether their outputs
//   are the same bytes.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { binary, openApp, startBrowser, startServer } from '../web/tests/e2e/harness.mjs';
import { indentedOf, item, records } from './inputs.mjs';

const MiB = 1024 * 1024;
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const onlyCli = args.includes('--cli');
const onlyWeb = args.includes('--web');
const sizes = option('--sizes', '1,5,10').split(',').map(Number);
const wanted = option('--tools', '');
// With --web: also the CPU time the page's main thread and its run worker spend from the paste to the output
// drawn (from a Chromium trace), which the load of a shared machine disturbs far less than wall times.
const cpuToo = args.includes('--cpu');
const against = option('--against', '');

const flat = (i) => ({ id: i, name: `item ${i}`, city: ['Lyon', 'Zürich', 'Kraków'][i % 3], score: ((i * 7919) % 1000) / 10, ok: i % 3 === 0 });
const jsonOf = (bytes, shape) => `[${records(bytes - 2, (i) => JSON.stringify(shape(i))).join(',')}]`;
const yamlOf = (bytes) =>
  records(bytes, (i) => `- id: ${i}\n  name: item ${i}\n  tags: [alpha, beta, γάμμα]\n  score: ${((i * 7919) % 1000) / 10}\n  ok: ${i % 3 === 0}`).join('\n');
const textOf = (bytes) => records(bytes, (i) => `line ${i}: the quick brown fox jumps over the lazy dog, ${(i * 7919) % 1000}`).join('\n');
const cssOf = (bytes) => records(bytes, (i) => `.c${i}{color:#${(i % 4096).toString(16).padStart(3, '0')};margin:${i % 9}px auto;padding:0 ${i % 5}px}`).join('');

// Each tool: how its state is made from an input of `bytes`, and how the page shows that its output is drawn.
const tools = [
  { id: 'json', state: (b) => ({ input: jsonOf(b, item) }), drawn: { selector: '[data-editor="output"] .cm-content', includes: '"id": 0' } },
  {
    id: 'json',
    name: 'json-indented',
    state: (b) => ({ input: indentedOf(b) }),
    drawn: { selector: '[data-editor="output"] .cm-content', includes: '"id": 0' },
    // Then one keystroke with the large result in the state: a new first element before the records.
    keystroke: { keys: ['Control+Home', 'ArrowRight'], type: '0,', drawn: { selector: '[data-editor="output"] .cm-content', includes: '[  0,' } },
  },
  { id: 'yaml-json', state: (b) => ({ input: yamlOf(b) }), drawn: { selector: '[data-editor="output"] .cm-content', includes: '"id": 0' } },
  { id: 'base64', state: (b) => ({ input: textOf(b) }), drawn: { selector: '[data-editor="output"] .cm-content', includes: 'bGluZSAw' } },
  // The table already holds the digests of the empty input: drawn is when the new input's digest shows.
  { id: 'hash', state: (b) => ({ input: textOf(b) }), drawn: (state) => ({ selector: '.table', includes: createHash('sha256').update(state.input).digest('hex'), caseless: true }) },
  {
    id: 'diff',
    state: (b) => {
      const left = textOf(b / 2 - 65536); // the state file holds both, with its line breaks escaped
      return { left, right: left.replace(/fox jumps over the lazy dog, 5/g, 'cat naps, 5'), mode: 'lines' };
    },
    paste: ['left', 'right'],
    drawn: { selector: 'pre.diff', includes: 'cat naps' },
  },
  { id: 'json-csv', state: (b) => ({ input: jsonOf(b, flat) }), drawn: { selector: '[data-editor="output"] .cm-content', includes: 'id,name' } },
  { id: 'css-format', state: (b) => ({ input: cssOf(b) }), drawn: { selector: '[data-editor="output"] .cm-content', includes: '.c0 {' } },
].map((t) => ({ name: t.id, ...t })).filter((t) => !wanted || wanted.split(',').includes(t.name));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The resident memory of `pid` and all its descendants, in KiB: RSS, and PSS (shared pages split among
// the processes that map them, so the program's own pages are not counted once per process).
function treeMemory(pid) {
  let total = 0;
  let pss = 0;
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      total += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
      pss += Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      for (const task of readdirSync(`/proc/${p}/task`)) {
        const children = readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').trim();
        if (children) stack.push(...children.split(/\s+/).map(Number));
      }
    } catch {
      // The process ended between two reads.
    }
  }
  return { rss: total, pss };
}

// One `larkspan run` under /usr/bin/time, sampling the tree's RSS while it runs.
// CPU time (s) of every process in `pid`'s tree, each at its last sample, kept in `seen`.
function treeCpu(pid, seen) {
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    try {
      const fields = readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
      seen.set(p, (Number(fields[11]) + Number(fields[12])) / 100);
      for (const task of readdirSync(`/proc/${p}/task`)) {
        const children = readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').trim();
        if (children) stack.push(...children.split(/\s+/).map(Number));
      }
    } catch {
      // The process ended between two reads.
    }
  }
}

// One `larkspan run` under /usr/bin/time, sampling the tree's RSS and CPU while it runs. `input` is the
// `--input @file` or `--state @file` argument pair.
function timedRun(tool, input, program = binary) {
  return new Promise((resolve) => {
    const child = spawn('/usr/bin/time', ['-f', '%e %U %S %M', program, 'run', `official.${tool}`, ...input], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    let outBytes = 0;
    const digest = createHash('sha256');
    let peak = 0;
    let peakPss = 0;
    const cpu = new Map();
    child.stdout.on('data', (c) => {
      outBytes += c.length;
      digest.update(c);
    });
    child.stderr.on('data', (c) => (err += c));
    const timer = setInterval(() => {
      const memory = treeMemory(child.pid);
      peak = Math.max(peak, memory.rss);
      peakPss = Math.max(peakPss, memory.pss);
      treeCpu(child.pid, cpu);
    }, 5);
    child.on('exit', (code) => {
      clearInterval(timer);
      const lines = err.trim().split('\n');
      const [wall, user, sys, maxKb] = lines.at(-1).split(' ').map(Number);
      const sampled = [...cpu.entries()].filter(([p]) => p !== child.pid).reduce((n, [, v]) => n + v, 0);
      const ok = code === 0 && outBytes > 0;
      resolve({ ok, message: ok ? '' : lines.slice(0, -1).join(' ').slice(0, 120), wall, cpu: Math.max(user + sys, sampled), maxKb, peakKb: peak, peakPssKb: peakPss, output: digest.digest('hex') });
    });
  });
}

async function cliFigures(dir) {
  // Each program measured, by its label: this build, and with --against the other one, run in turns.
  const programs = [...(against ? [['before', against]] : []), [against ? 'after' : '', binary]];
  const idle = new Map();
  for (const [label, program] of programs) {
    const idleRuns = [];
    for (let i = 0; i < 3; i += 1) idleRuns.push(await timedRun('json', ['--input', '[1]'], program));
    idle.set(label, { rss: median(idleRuns.map((r) => r.peakKb)), pss: median(idleRuns.map((r) => r.peakPssKb)) });
    const { rss, pss } = idle.get(label);
    console.log(`CLI ${label} (${path.relative(process.cwd(), program)}); idle tree RSS / PSS (tiny JSON input) ${(rss / 1024).toFixed(1)} / ${(pss / 1024).toFixed(1)} MiB`);
  }
  console.log('tool        size   wall s (median of 3)  CPU s   peak tree RSS MiB  above idle ×input  peak PSS MiB  above idle ×input  result');
  for (const tool of tools) {
    for (const mib of sizes) {
      const file = path.join(dir, `${tool.name}-${mib}.json`);
      const state = tool.state(mib * MiB);
      const onlyInput = Object.keys(state).length === 1;
      writeFileSync(file, onlyInput ? state.input : JSON.stringify(state));
      const runs = new Map(programs.map(([label]) => [label, []]));
      for (let i = 0; i < 3; i += 1)
        for (const [label, program] of programs) runs.get(label).push(await timedRun(tool.id, [onlyInput ? '--input' : '--state', `@${file}`], program));
      const bytes = Object.values(state).filter((v) => typeof v === 'string').reduce((n, v) => n + Buffer.byteLength(v), 0);
      for (const [label] of programs) {
        const these = runs.get(label);
        const wall = median(these.map((r) => r.wall));
        const cpu = median(these.map((r) => r.cpu));
        const peak = median(these.map((r) => r.peakKb));
        const above = ((peak - idle.get(label).rss) * 1024) / bytes;
        const pss = median(these.map((r) => r.peakPssKb));
        const abovePss = ((pss - idle.get(label).pss) * 1024) / bytes;
        const failed = these.find((r) => !r.ok);
        console.log(
          `${tool.name.padEnd(13)} ${String(mib).padStart(2)} MiB  ${wall.toFixed(2).padStart(6)}               ${cpu.toFixed(2).padStart(5)}   ${(peak / 1024).toFixed(0).padStart(6)}             ${above.toFixed(1).padStart(5)}        ${(pss / 1024).toFixed(0).padStart(6)}        ${abovePss.toFixed(1).padStart(5)}        ${failed ? `FAILED: ${failed.message}` : 'ok'}${label ? `  (${label})` : ''}`,
        );
      }
      if (against) {
        // The same output from both builds, whenever both finished.
        const done = (label) => runs.get(label).filter((r) => r.ok).map((r) => r.output);
        const outputs = new Set([...done('before'), ...done('after')]);
        const both = done('before').length && done('after').length;
        console.log(`${' '.repeat(22)}outputs: ${!both ? 'not compared (a build did not finish)' : outputs.size === 1 ? 'the same bytes' : 'DIFFERENT'}`);
      }
      rmSync(file);
    }
  }
}

// Arms the page: long tasks from now on, and a promise of the time from the next keydown to the frame after
// `drawn` holds. The page's policy forbids eval, so the condition is data, not a function.
async function arm(page, drawn) {
  await page.evaluate((d) => {
    const longest = { ms: 0 };
    window.longest = longest;
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
    });
    observer.observe({ type: 'longtask' });
    window.drawnAfter = new Promise((resolve, reject) => {
      let started = null;
      addEventListener('keydown', () => (started ??= performance.now()), { capture: true, once: true });
      const text = (el) => (d.caseless ? el.textContent.toLowerCase() : el.textContent);
      const test = () => [...document.querySelectorAll(d.selector)].some((el) => text(el).includes(d.includes));
      const timeout = setTimeout(() => {
        mutations.disconnect();
        observer.disconnect();
        reject(new Error('output not drawn within 60 s'));
      }, 60000);
      const mutations = new MutationObserver(() => {
        if (started === null || !test()) return;
        mutations.disconnect();
        clearTimeout(timeout);
        requestAnimationFrame(() =>
          setTimeout(() => {
            observer.disconnect();
            resolve({ ms: performance.now() - started, longest: longest.ms });
          }, 0),
        );
      });
      mutations.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  }, drawn);
  return () => page.evaluate(() => window.drawnAfter);
}

// CPU milliseconds per thread of the page (main, run worker) in a trace, from the paste event on.
function threadCpu(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const names = new Map(events.filter((e) => e.ph === 'M' && e.name === 'thread_name').map((e) => [`${e.pid}:${e.tid}`, e.args.name]));
  const pasted = events.find((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'paste')?.ts ?? 0;
  const cpu = { CrRendererMain: 0, 'DedicatedWorker thread': 0 };
  for (const e of events) {
    const name = names.get(`${e.pid}:${e.tid}`);
    // The task that dispatches the paste starts a moment before it, with the keydown.
    if (name in cpu && e.name === 'ThreadControllerImpl::RunTask' && e.ts + e.dur >= pasted) cpu[name] += (e.tdur ?? 0) / 1000;
  }
  return `   CPU main ${cpu.CrRendererMain.toFixed(0)} ms, run worker ${cpu['DedicatedWorker thread'].toFixed(0)} ms`;
}

async function paste(page, bind, text) {
  const editor = page.locator(`[data-editor="${bind}"] .cm-content`);
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await editor.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+V');
}

async function webFigures() {
  const server = await startServer();
  const chromium = await startBrowser();
  console.log('\nBrowser (headless Chromium, web mode): paste keydown to output drawn; longest long task in that time');
  try {
    for (const tool of tools) {
      for (const mib of sizes) {
        const { page, context, errors } = await openApp(chromium.browser, server, { query: `tool=official.${tool.id}` });
        const line = `${tool.name.padEnd(13)} ${String(mib).padStart(2)} MiB  `;
        try {
          await page.waitForSelector('[data-editor] .cm-content');
          const state = tool.state(mib * MiB);
          const binds = tool.paste ?? ['input'];
          if (tool.id === 'diff') await page.getByRole('radio', { name: 'lines' }).check();
          for (const bind of binds.slice(0, -1)) {
            await paste(page, bind, state[bind]);
            await page.waitForTimeout(3000);
          }
          const last = binds.at(-1);
          await page.evaluate((t) => navigator.clipboard.writeText(t), state[last]);
          await page.locator(`[data-editor="${last}"] .cm-content`).click();
          await page.keyboard.press('Control+A');
          const figures = await arm(page, typeof tool.drawn === 'function' ? tool.drawn(state) : tool.drawn);
          if (cpuToo) await chromium.browser.startTracing(page, { categories: ['devtools.timeline', 'toplevel'] });
          const wall = Date.now();
          await page.keyboard.press('Control+V');
          const r = await figures();
          const cpu = cpuToo ? threadCpu(await chromium.browser.stopTracing()) : '';
          const status = async () => (await page.locator('.status-bar.error').allInnerTexts()).join('; ');
          const failed = await status();
          console.log(`${line}drawn ${r.ms.toFixed(0).padStart(6)} ms   longest task ${r.longest.toFixed(0).padStart(5)} ms   (wall ${Date.now() - wall} ms)${cpu}${failed ? ` status: ${failed}` : ''}${errors.length ? ` errors: ${errors.join('; ').slice(0, 100)}` : ''}`);
          if (tool.keystroke) {
            // Lets the output editor take in the rest of the text first.
            await page.waitForTimeout(3000);
            for (const key of tool.keystroke.keys) await page.keyboard.press(key);
            const next = await arm(page, tool.keystroke.drawn);
            await page.keyboard.type(tool.keystroke.type);
            const k = await next();
            const after = await status();
            console.log(`${' '.repeat(line.length - 5)}key  drawn ${k.ms.toFixed(0).padStart(6)} ms   longest task ${k.longest.toFixed(0).padStart(5)} ms${after ? ` status: ${after}` : ''}`);
          }
        } catch (e) {
          if (cpuToo) await chromium.browser.stopTracing().catch(() => {});
          const shown = await page.locator('.status-bar').allInnerTexts().catch(() => []);
          console.log(`${line}FAILED: ${String(e.message).split('\n')[0].slice(0, 140)}${shown.length ? ` (status bar: ${shown.join('; ').slice(0, 80)})` : ''}`);
        } finally {
          await context.close();
        }
      }
    }
  } finally {
    await chromium.close();
    server.stop();
  }
}

console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
const dir = mkdtempSync(path.join(tmpdir(), 'larkspan-large-'));
try {
  if (!onlyWeb) await cliFigures(dir);
  if (!onlyCli) await webFigures();
} finally {
  rmSync(dir, { recursive: true, force: true });
}
console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
