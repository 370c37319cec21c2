// A 10 MiB JSON pasted into the JSON tool in web mode: the formatted output and the tree's first level are
// drawn, and the page reports no error.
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

// A formatted document of just under 10 MiB (two-space indented, as APIs and files often come): an array of
// small records. Its run result (the indented text plus the tree) stays inside the 20 MiB output limit; the
// same records on one line would grow past it once indented.
function bigJson() {
  const record = (i) => ({ id: i, name: `item ${i}`, tags: ['alpha', 'beta', 'γάμμα'], score: ((i * 7919) % 1000) / 10, ok: i % 3 === 0 });
  const limit = 10 * 1024 * 1024;
  const items = [];
  let size = 4;
  for (let i = 0; ; i += 1) {
    const bytes = Buffer.byteLength(JSON.stringify([record(i)], null, 2)) - 2;
    if (size + bytes + 2 > limit) break;
    items.push(record(i));
    size += bytes + 2;
  }
  const text = JSON.stringify(items, null, 2);
  assert.ok(Buffer.byteLength(text) <= limit);
  return { text, count: items.length };
}

describe('large input', () => {
  it('formats a pasted 10 MiB JSON and shows the first level of its tree', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
    const consoleErrors = [];
    page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    try {
      const { text, count } = bigJson();
      const input = page.locator('[data-editor="input"] .cm-content');
      await input.waitFor();
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await input.click();
      await page.keyboard.press('Control+V');

      // The output editor shows the start of the two-space formatted text (it draws only what is in view).
      await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('"name": "item 0"'), null, {
        timeout: 60000,
      });
      const shown = await editorText(page, 'output');
      assert.ok(shown.startsWith('[\n  {\n    "id": 0,\n    "name": "item 0",\n    "tags": [\n      "alpha",'), shown.slice(0, 200));
      assert.equal(await page.locator('.status-bar.error').count(), 0);

      // The tree view: the first level is there, by index, with a way to show the rest.
      await page.locator('.settings > button').first().click();
      await page.locator('.popover select', { has: page.locator('option[value="Tree"]') }).selectOption('Tree');
      const tree = page.locator('.tree');
      await tree.locator(':scope > details').first().waitFor();
      const titles = await tree.locator(':scope > details > summary').allInnerTexts();
      assert.ok(titles.length >= 1 && titles.length < count, `${titles.length} sections drawn`);
      assert.deepEqual(titles.slice(0, 2), ['0 {…}', '1 {…}']);
      assert.match(await tree.locator(':scope > .tree-more').innerText(), new RegExp(`\\+${(count - titles.length).toLocaleString()}`));
      // A first-level section opens to show its members.
      assert.match(await tree.locator(':scope > details').first().innerText(), /name: item 0/);

      assert.deepEqual(errors, []);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });
});
