// Web-mode latency of the JSON tool, timed inside the page (keydown to the next frame after the change is in the DOM):
//   1. a keystroke in the input editor to the formatted output drawn (median of 21 keystrokes);
//   2. with a 10 MiB input pasted (one line, then pretty-printed), a keystroke to the typed character drawn.
// Also counts the bytes crossing the bridge (core calls' request and reply bodies) per keystroke of step 1.
// Usage: node bench/web_latency.mjs   (LARKSPAN_BIN defaults to build/larkspan; LATENCY_ONLY=1 stops after step 1)
import { openApp, startBrowser, startServer } from '../web/tests/e2e/harness.mjs';

const KEYSTROKES = 21;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (n=${xs.length})`;

// Arms a timer in the page: from the next keydown to the frame after `selector`'s text includes (or ends with)
// `needle`. Returns a function that waits for the figure. The page's policy forbids eval, so the test is named.
async function armTimer(page, selector, test, needle) {
  await page.evaluate(
    ([sel, kind, text]) => {
      const done = (t) => (kind === 'endsWith' ? t.endsWith(text) : t.includes(text));
      window.latency = new Promise((resolve, reject) => {
        let started = null;
        addEventListener('keydown', () => (started ??= performance.now()), { capture: true, once: true });
        const target = document.querySelector(sel);
        const timeout = setTimeout(() => reject(new Error(`no change in ${sel} (key seen: ${started !== null})`)), 60000);
        const observer = new MutationObserver(() => {
          if (started === null || !done(target.textContent)) return;
          observer.disconnect();
          clearTimeout(timeout);
          const changed = performance.now();
          requestAnimationFrame(() => {
            const drawn = performance.now();
            // The run's request, from the page's resource timing: when it left and when its answer was in.
            const call = performance.getEntriesByType('resource')
              .filter((e) => e.name.includes('/core/run_tool') && e.startTime >= started).at(-1);
            resolve({
              total: drawn - started,
              phases: call && {
                toRequest: call.startTime - started,
                request: call.responseEnd - call.startTime,
                // Of that: until the request was written, and until the answer's first byte.
                toSend: call.requestStart - call.startTime,
                toAnswer: call.responseStart - call.requestStart,
                toDom: changed - call.responseEnd,
                toFrame: drawn - changed,
              },
            });
          });
        });
        observer.observe(target, { childList: true, subtree: true, characterData: true });
      });
    },
    [selector, test, needle],
  );
  return () => page.evaluate(() => window.latency);
}

// Bytes of the core calls (request body and reply body) made while `bridge.counting` is set.
function countBridge(page) {
  const bridge = { counting: false, calls: 0, sent: 0, received: 0, pending: [] };
  page.on('request', (request) => {
    if (!bridge.counting || !new URL(request.url()).pathname.startsWith('/core/')) return;
    bridge.calls += 1;
    bridge.sent += Buffer.byteLength(request.postData() ?? '');
    bridge.pending.push(request.response().then(async (response) => {
      bridge.received += (await response?.body())?.length ?? 0;
    }).catch(() => {}));
  });
  return bridge;
}

async function keystrokeToOutput(page, bridge) {
  const input = page.locator('[data-editor="input"] .cm-content');
  await input.fill('{"k":"a"}');
  await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('"k": "a"'));
  await input.click();
  await page.keyboard.press('End');
  for (let i = 0; i < 2; i += 1) await page.keyboard.press('ArrowLeft');
  bridge.counting = true;
  const times = [];
  const phases = [];
  let value = 'a';
  for (let i = 0; i < KEYSTROKES; i += 1) {
    const ch = String.fromCharCode(98 + (i % 24));
    value += ch;
    const timer = await armTimer(page, '[data-editor="output"] .cm-content', 'includes', `"k": "${value}"`);
    await page.keyboard.press(ch);
    const { total, phases: split } = await timer();
    times.push(total);
    if (split) phases.push(split);
    await page.waitForTimeout(250);
  }
  bridge.counting = false;
  await Promise.all(bridge.pending);
  return { times, phases };
}

// A JSON array of about `bytes` UTF-8 bytes: on one line, or pretty-printed (about 770,000 lines for 10 MiB).
function bigJson(bytes, pretty) {
  const items = [];
  let size = 2;
  for (let i = 0; size < bytes; i += 1) {
    const item = { id: i, name: `item ${i}`, tags: ['alpha', 'beta', 'γάμμα'], score: (i * 7919) % 1000 / 10, ok: i % 3 === 0 };
    items.push(item);
    // Each item adds its text and a comma (and, pretty, its indentation and a line break).
    size += pretty ? Buffer.byteLength(JSON.stringify([item], null, 2)) - 2 : Buffer.byteLength(JSON.stringify(item)) + 1;
  }
  const text = pretty ? JSON.stringify(items, null, 2) : JSON.stringify(items);
  return { text, last: `item ${items.length - 1}` };
}

async function keystrokeInBigInput(page, pretty) {
  const { text, last } = bigJson(10 * 1024 * 1024, pretty);
  const input = page.locator('[data-editor="input"] .cm-content');
  await input.fill('');
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await input.click();
  const pasted = await armTimer(page, '[data-editor="input"] .cm-content', 'includes', pretty ? last : 'item 0'); // the paste scrolls to its end
  const pasteStart = Date.now();
  await page.keyboard.press('Control+V');
  const pasteMs = (await pasted()).total;
  const whileRunning = [];
  const afterRun = [];
  const typeSome = async (into, count) => {
    await page.keyboard.press('Control+End');
    for (let i = 0; i < count; i += 1) {
      const marker = `Q${into === whileRunning ? 'r' : 's'}${i}`;
      for (const ch of marker.slice(0, -1)) await page.keyboard.press(ch);
      const timer = await armTimer(page, '[data-editor="input"] .cm-content', 'endsWith', marker);
      await page.keyboard.press(marker.at(-1));
      into.push((await timer()).total);
    }
  };
  await typeSome(whileRunning, 5);
  // Then wait until no run is in flight and the status bar shows no "Running…".
  await page.waitForFunction(() => !document.querySelector('.status-bar:not(.error)'), null, { timeout: 120000 }).catch(() => {});
  await page.waitForTimeout(3000);
  const status = await page.locator('.status-bar').allInnerTexts();
  await typeSome(afterRun, 5);
  return { bytes: Buffer.byteLength(text), lines: text.split('\n').length, pasteMs, pasteWall: Date.now() - pasteStart, whileRunning, afterRun, status };
}

const server = await startServer();
const chromium = await startBrowser();
try {
  const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
  await page.waitForSelector('[data-editor="input"] .cm-content');
  const bridge = countBridge(page);
  const { times, phases } = await keystrokeToOutput(page, bridge);
  console.log(`keystroke to formatted output drawn: ${fmt(times)}`);
  // Where the time goes, medians of each phase: keydown to the run's request leaving (the 150 ms debounce and
  // what the page does around it), the request to its answer (server, runner, worker), the answer to the
  // output in the DOM (patch and editor update), and that to the next frame.
  const part = (name) => median(phases.map((p) => p[name])).toFixed(1);
  // In web mode the run's request leaves from a worker, whose resource timing the page does not see.
  if (phases.length === 0) console.log('  phases: not seen by the page (the request is made by its run worker)');
  else console.log(`  phases (medians, n=${phases.length}): to request ${part('toRequest')} ms, request ${part('request')} ms `
    + `(sent after ${part('toSend')}, first byte after ${part('toAnswer')}), `
    + `answer to DOM ${part('toDom')} ms, DOM to frame ${part('toFrame')} ms`);
  const perKey = (n) => (n / KEYSTROKES).toFixed(0);
  console.log(`bridge per keystroke: ${perKey(bridge.sent)} bytes sent, ${perKey(bridge.received)} bytes received `
    + `(${bridge.calls} core calls for ${KEYSTROKES} keystrokes)`);
  for (const pretty of process.env.LATENCY_ONLY ? [] : [false, true]) {
    const big = await keystrokeInBigInput(page, pretty);
    const lines = big.lines.toLocaleString('en');
    console.log(`10 MiB paste (${big.bytes} bytes, ${lines} lines): keydown to first lines drawn ${big.pasteMs.toFixed(1)} ms`);
    console.log(`  keystroke to character drawn, right after the paste: ${fmt(big.whileRunning)}`);
    console.log(`  keystroke to character drawn, after the run settled: ${fmt(big.afterRun)}; status bar then: ${JSON.stringify(big.status)}`);
  }
  await context.close();
} finally {
  await chromium.close();
  server.stop();
}
