// Web-mode page load in headless Chromium, from the Performance API of the page itself:
//   first load: a fresh browser context opens the address `larkspan serve` printed;
//   reload: the same tab reloads.
// For each: the navigation's response end, DOMContentLoaded and load event, the main script's fetch time and
// bytes on the wire, and the time the tool list was first drawn (all in ms from the navigation's start).
// The response headers of the HTML and of the script are printed once for each kind of load.
// Usage: node bench/web_load.mjs [rounds]   (LARKSPAN_BIN defaults to build/larkspan; rounds default to 9)
import { startBrowser, startServer } from '../web/tests/e2e/harness.mjs';

const ROUNDS = Number(process.argv[2] || 9);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const SHOWN = ['status', 'content-type', 'content-encoding', 'content-length', 'cache-control', 'vary', 'location', 'set-cookie'];

// Figures of the page now shown in `page`, once its tool list is drawn.
async function figures(page) {
  const drawn = await (await page.waitForFunction(() => document.querySelector('.tool-row') && performance.now(), null, { polling: 'raf', timeout: 60000 })).jsonValue();
  return page.evaluate((drawnAt) => {
    const [nav] = performance.getEntriesByType('navigation');
    const script = performance.getEntriesByType('resource').find((r) => r.initiatorType === 'script' || r.name.endsWith('.js'));
    return {
      responseEnd: nav.responseEnd,
      domContentLoaded: nav.domContentLoadedEventEnd,
      load: nav.loadEventEnd,
      scriptMs: script ? script.responseEnd - script.startTime : NaN,
      scriptWire: script ? script.transferSize : NaN,
      scriptBody: script ? script.decodedBodySize : NaN,
      drawn: drawnAt,
    };
  }, drawn);
}

async function headersOf(response) {
  const all = await response.allHeaders();
  const shown = { url: new URL(response.url()).pathname, status: response.status() };
  for (const name of SHOWN.slice(1)) if (all[name] !== undefined) shown[name] = all[name];
  return shown;
}

// Every response of the navigation (redirects included), the document and the scripts.
function watch(page) {
  const seen = [];
  page.on('response', (r) => {
    const type = r.request().resourceType();
    if (type === 'document' || type === 'script') seen.push(headersOf(r));
  });
  return seen;
}

const server = await startServer();
const chromium = await startBrowser();
const first = [];
const reload = [];
let firstHeaders;
let reloadHeaders;
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    const context = await chromium.browser.newContext({ viewport: { width: 1674, height: 1050 } });
    const page = await context.newPage();
    let seen = watch(page);
    await page.goto(server.url);
    first.push(await figures(page));
    firstHeaders ??= await Promise.all(seen);
    page.removeAllListeners('response');
    seen = watch(page);
    await page.reload();
    reload.push(await figures(page));
    reloadHeaders ??= await Promise.all(seen);
    await context.close();
  }
} finally {
  await chromium.close();
  server.stop();
}

const row = (name, runs) => {
  const m = (k) => median(runs.map((r) => r[k]));
  return `${name.padEnd(11)} ${m('responseEnd').toFixed(1).padStart(9)} ${m('domContentLoaded').toFixed(1).padStart(9)} ${m('load').toFixed(1).padStart(9)} ` +
    `${m('scriptMs').toFixed(1).padStart(9)} ${String(m('scriptWire')).padStart(9)} ${String(m('scriptBody')).padStart(9)} ${m('drawn').toFixed(1).padStart(9)}`;
};
console.log(`medians of ${ROUNDS} rounds (ms from navigation start; bytes)`);
console.log('load          docEnd  DOMready      load  scriptMs  scriptTx  scriptSz     drawn');
console.log(row('first load', first));
console.log(row('reload', reload));
console.log('\nresponses of the first load:');
for (const h of firstHeaders) console.log(`  ${JSON.stringify(h)}`);
console.log('responses of the reload:');
for (const h of reloadHeaders) console.log(`  ${JSON.stringify(h)}`);
