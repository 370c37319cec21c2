// Walks the whole official catalog in web mode: every tool shows its sample without an error.
// (scripts/screenshots takes the pictures of the featured tools.)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { editorText, openApp, startBrowser, startServer } from './harness.mjs';

let server;
let chromium;

before(async () => {
  server = await startServer();
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  server?.stop();
});

const FEATURED = [
  'official.unix-time', 'official.json', 'official.base64', 'official.base64-image', 'official.jwt', 'official.regex',
  'official.url', 'official.uuid', 'official.diff', 'official.yaml-json', 'official.hash', 'official.markdown',
];

const display = (v) => (v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v, null, 2));
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const isDeepEqual = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The accessible names of the fields and lists of a UI tree, by bind: the English label, else the bind.
function fieldNames(node, names = new Map()) {
  if ((node.type === 'input' || node.type === 'select') && node.bind) names.set(node.bind, node.label?.en || node.bind);
  for (const child of node.children ?? []) fieldNames(child, names);
  return names;
}

// What the page shows for a state key: an editor bound to it, else a field or list bound to it.
// Editors show CRLF line breaks as lines, and one-line fields drop line breaks, as browsers do.
async function shownValue(page, names, key, expected) {
  const text = await editorText(page, key);
  if (text !== null) return { shown: text, expected: expected.replace(/\r\n?/g, '\n') };
  const name = names.get(key);
  const field = page.locator(`.tool-view input.input[aria-label="${name}"], .tool-view select[aria-label="${name}"]`);
  if (name && (await field.count()) === 1) return { shown: await field.inputValue(), expected: expected.replace(/[\r\n]/g, '') };
  return undefined;
}

describe('official catalog', () => {
  it('shows the sample of every tool without an error in the status bar or the console', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server, { query: 'tool=official.unix-time' });
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    const catalog = await page.evaluate(async (key) => {
      const reply = await fetch('/core/catalog', { method: 'POST', headers: { 'content-type': 'application/json', 'x-larkspan-key': key }, body: '{}' });
      return (await reply.json()).value;
    }, server.key);
    const ids = await page.locator('nav .tool-row').evaluateAll((els) => els.map((e) => e.dataset.toolId));
    assert.equal(ids.length, 47);
    assert.deepEqual(ids.slice(0, 12), FEATURED);

    const problems = [];
    // Per tool, from the click: its view drawn, and its first automatic run's output drawn.
    const opened = [];
    for (const id of ids) {
      const pkg = catalog.find((p) => p.definition.id === id);
      const sample = pkg.definition.samples[0];
      assert.ok(sample, `${id} has a sample`);
      // The tool shown at load has had its first run already.
      const shownAlready = (await page.locator(`.tool-row[data-tool-id="${id}"][aria-current="page"]`).count()) > 0;
      const firstRun = pkg.definition.autoRun === false || shownAlready
        ? null
        : page.waitForResponse((r) => {
          if (!r.url().endsWith('/core/run_tool')) return false;
          const args = JSON.parse(r.request().postData());
          return args.key?.startsWith(`${id}@`) || args.pkg?.definition?.id === id;
        }, { timeout: 10000 }).catch(() => null);
      const opening = Date.now();
      await page.locator(`.tool-row[data-tool-id="${id}"]`).click();
      await page.waitForSelector(`.tool-row[data-tool-id="${id}"][aria-current="page"]`);
      await page.waitForSelector('.tool-view');
      await nextFrame(page);
      const drawnMs = Date.now() - opening;
      let outputMs = null;
      if (firstRun) {
        if (await firstRun) {
          await nextFrame(page);
          outputMs = Date.now() - opening;
        } else {
          problems.push(`${id}: no automatic run within 10 s of opening`);
        }
      }
      opened.push({ id, drawnMs, outputMs });
      // Let the first automatic run settle so that it cannot land after the sample's.
      await page.waitForTimeout(200);
      errors.length = 0;

      const sampleRun = page.waitForResponse((r) => {
        if (!r.url().endsWith('/core/run_tool')) return false;
        const { state } = JSON.parse(r.request().postData());
        return Object.entries(sample).every(([k, v]) => isDeepEqual(state[k], v));
      });
      const button = page.locator('.tool-view').getByRole('button', { name: 'Sample', exact: true });
      if ((await button.count()) > 0) {
        await button.first().click();
      } else {
        // A tool without the button takes its sample the way a person would enter it.
        for (const [k, v] of Object.entries(sample)) {
          const select = page.locator(`.tool-view select[aria-label="${fieldNames(pkg.definition.ui).get(k)}"]`);
          if ((await select.count()) === 1) await select.selectOption(String(v));
        }
        for (const [k, v] of Object.entries(sample)) {
          const field = page.locator(`.tool-view input.input[aria-label="${fieldNames(pkg.definition.ui).get(k)}"]`);
          if ((await field.count()) === 1) await field.fill(String(v));
        }
      }
      const reply = await (await sampleRun).json();
      await nextFrame(page);

      const patch = reply.value?.patch ?? {};
      const failure = reply.error ?? reply.value?.error;
      const statusError = (await page.locator('.status-bar.error').count()) > 0 ? await page.locator('.status-bar.error').innerText() : null;
      const unshown = [];
      const names = fieldNames(pkg.definition.ui);
      let seen = 0;
      for (const [k, v] of Object.entries(sample)) {
        const found = await shownValue(page, names, k, display(k in patch ? patch[k] : v));
        if (found === undefined) continue;
        seen += 1;
        const { shown, expected } = found;
        if (shown !== expected) unshown.push(`${k}: ${JSON.stringify(shown).slice(0, 80)} instead of ${JSON.stringify(expected).slice(0, 80)}`);
      }
      const found = [];
      if (failure) found.push(`run failed: ${failure}`);
      if (statusError) found.push(`status bar: ${statusError}`);
      if (errors.length) found.push(`console: ${errors.join(' | ')}`);
      if (seen === 0) found.push('no sample value is shown');
      found.push(...unshown);
      if (found.length) problems.push(`${id}: ${found.join('; ')}`);
    }
    const slowest = (key) => opened.filter((o) => o[key] !== null).reduce((a, b) => (b[key] > a[key] ? b : a));
    const median = (key) => {
      const values = opened.map((o) => o[key]).filter((v) => v !== null).sort((a, b) => a - b);
      return values[Math.floor(values.length / 2)];
    };
    const drawn = slowest('drawnMs');
    const output = slowest('outputMs');
    console.log(`# first open of each of ${opened.length} tools, from the click: view drawn median ${median('drawnMs')} ms, slowest ${drawn.id} ` +
      `${drawn.drawnMs} ms; first run's output drawn median ${median('outputMs')} ms, slowest ${output.id} ${output.outputMs} ms`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The tool shown at start has nothing to fade from; a switch to another tool fades the new one in.
  it('fades the tool view on a switch between tools, not on the first tool of a start', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.url' });
    // Every class the tool area takes is recorded from the start of the document on.
    await context.addInitScript(() => {
      window.toolAreaClasses = [];
      new MutationObserver(() => {
        const area = document.querySelector('.tool-area');
        if (area && window.toolAreaClasses.at(-1) !== area.className) window.toolAreaClasses.push(area.className);
      }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    });
    await page.reload();
    await page.waitForSelector('.tool-row[data-tool-id="official.url"][aria-current="page"]');
    await nextFrame(page);
    await page.waitForTimeout(400);
    const atStart = await page.evaluate(() => window.toolAreaClasses);
    assert.ok(atStart.length > 0, 'the tool area was drawn');
    assert.deepEqual(atStart.filter((c) => c.includes('fading')), []);

    await page.locator('.tool-row[data-tool-id="official.json"]').click();
    await page.waitForSelector('.tool-row[data-tool-id="official.json"][aria-current="page"]');
    await page.waitForFunction(() => window.toolAreaClasses.some((c) => c.includes('fading')));
    // ...and the fade ends.
    await page.waitForFunction(() => !document.querySelector('.tool-area').classList.contains('fading'));
    await context.close();
  });
});
