// Web mode: how soon the workbench is painted in Chromium, timed with the page's Performance API from the
// start of navigation (performance.timeOrigin):
//   - first contentful paint ("first-contentful-paint" paint entry);
//   - workbench drawn: the second animation frame after the page's script has put the tool list in (web mode's
//     server draws an inert frame of the workbench into the page itself, which does not count).
// Each load uses a fresh browser context (nothing cached), then reloads once in it (the files named after their
// content come from the cache). With LARKSPAN_BEFORE=<another larkspan> the two programs' servers are loaded
// in turns within the same run, so both see the same machine load, and the differences of each round are summed up.
// Usage: node bench/web_paint.mjs [LOADS]   (LARKSPAN_BIN defaults to build/larkspan)
import { spawn } from 'node:child_process';
import { binary, startBrowser } from '../web/tests/e2e/harness.mjs';

const loads = Number(process.argv[2] || 11);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}, n=${xs.length})`;

function serve(program) {
  const child = spawn(program, ['serve', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${program} serve did not start`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /running at (\S+)/.exec(out);
      if (!match) return;
      clearTimeout(timer);
      resolve({ url: match[1], stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => reject(new Error(`${program} serve exited with ${code}`)));
  });
}

// Installed before any of the page's own scripts: notes when the script's tool list first shows, two frames later.
const watchDrawn = () => {
  window.__drawn = new Promise((resolve) => {
    const seen = () => {
      if (!document.querySelector('.workbench:not([inert]) nav .tool-row')) return false;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
      return true;
    };
    const observer = new MutationObserver(() => seen() && observer.disconnect());
    observer.observe(document, { childList: true, subtree: true });
  });
};

async function measure(page, go) {
  await go();
  const drawn = await page.evaluate(() => window.__drawn);
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const fcp = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
  const bytes = await page.evaluate(() => performance.getEntriesByType('resource').filter((r) => r.name.includes('/assets/')).reduce((n, r) => n + r.transferSize, 0));
  const page_bytes = await page.evaluate(() => performance.getEntriesByType('navigation')[0].transferSize);
  return { fcp, drawn, bytes, page_bytes };
}

const programs = [{ name: 'app', program: binary }];
if (process.env.LARKSPAN_BEFORE) programs.push({ name: 'before', program: process.env.LARKSPAN_BEFORE });
const browser = await startBrowser();
try {
  for (const p of programs) {
    p.server = await serve(p.program);
    p.cold = [];
    p.cached = [];
  }
  for (let i = 0; i < loads; i += 1) {
    for (const p of programs) {
      const context = await browser.browser.newContext({ viewport: { width: 1674, height: 1050 } });
      await context.addInitScript(watchDrawn);
      const page = await context.newPage();
      p.cold.push(await measure(page, () => page.goto(p.server.url)));
      p.cached.push(await measure(page, () => page.reload()));
      await context.close();
    }
  }
  for (const p of programs) {
    for (const kind of ['cold', 'cached']) {
      const runs = p[kind].slice(1); // the first load of each program warms the server and the disk cache
      console.log(`${p.name} (${p.program}), ${kind}: first contentful paint ${fmt(runs.map((r) => r.fcp))}; ` +
        `workbench drawn ${fmt(runs.map((r) => r.drawn))}; script and style bytes transferred ${median(runs.map((r) => r.bytes))}, ` +
        `page ${median(runs.map((r) => r.page_bytes))}`);
    }
  }
  // On a loaded machine the two programs' medians drift apart by chance; the loads of one round share the
  // machine's load, so their differences say more.
  if (programs.length === 2) {
    const [app, before] = programs;
    for (const kind of ['cold', 'cached'])
      for (const what of ['fcp', 'drawn']) {
        const diffs = app[kind].slice(1).map((r, i) => r[what] - before[kind][i + 1][what]);
        console.log(`${kind} ${what === 'fcp' ? 'first contentful paint' : 'workbench drawn'}, app minus before in the same round: ` +
          `median ${median(diffs).toFixed(0)} ms, app sooner in ${diffs.filter((d) => d < 0).length} of ${diffs.length}`);
      }
  }
} finally {
  for (const p of programs) p.server?.stop();
  await browser.close();
}
