// Web mode's launch key in a real browser: it arrives in the address's fragment, stays in the tab, works
// after a reload and in a pop-out, and never travels to another server on 127.0.0.1.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { appUrl, startBrowser, startServer } from './harness.mjs';

let server;
let chromium;
let other;
const otherRequests = [];

before(async () => {
  server = await startServer();
  chromium = await startBrowser();
  // Another local server, as a developer would have running beside the app.
  other = http.createServer((req, res) => {
    otherRequests.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>other</title><img src="/pixel.png">');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await chromium?.close();
  server?.stop();
  other?.close();
});

const output = (page) => page.locator('[data-editor="output"] .cm-content');

async function formatsJson(page, value) {
  await page.locator('[data-editor="input"] .cm-content').first().fill(`{"v":${value}}`);
  await page.waitForFunction((v) => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes(`"v": ${v}`), value, { timeout: 10000 });
}

describe('launch key in web mode', () => {
  it('is not sent to another server on 127.0.0.1 and is kept in no cookie', async () => {
    const context = await chromium.browser.newContext();
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('.tool-row');
    assert.ok(!page.url().includes(server.key), `the address bar still shows the key: ${page.url()}`);
    assert.deepEqual(await context.cookies(), []);

    const visit = await context.newPage();
    await visit.goto(`http://127.0.0.1:${other.address().port}/`);
    await visit.waitForLoadState('load');
    assert.ok(otherRequests.length >= 2, JSON.stringify(otherRequests.map((r) => r.url)));
    for (const { url, headers } of otherRequests) {
      assert.equal(headers.cookie, undefined, `cookie sent with ${url}`);
      assert.equal(headers['x-larkspan-key'], undefined, `key field sent with ${url}`);
      assert.ok(!JSON.stringify(headers).includes(server.key), `key sent with ${url}`);
    }
    await context.close();
  });

  it('runs a tool with the key from the fragment, again after a reload, and in a pop-out', async () => {
    const context = await chromium.browser.newContext({ viewport: { width: 1674, height: 1050 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(appUrl(server, 'tool=official.json&style=moorframe'));
    await page.waitForSelector('.tool-row');
    await formatsJson(page, 1);

    await page.reload();
    await page.waitForSelector('.tool-row');
    assert.equal(await page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), 'official.json');
    await formatsJson(page, 2);

    const [popOut] = await Promise.all([context.waitForEvent('page'), page.getByRole('button', { name: 'Open in separate window' }).click()]);
    await popOut.waitForSelector('.tool-row');
    assert.equal(await popOut.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), 'official.json');
    assert.ok(!popOut.url().includes(server.key), `the pop-out's address still shows the key: ${popOut.url()}`);
    await formatsJson(popOut, 3);
    assert.match(await output(popOut).innerText(), /"v": 3/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows the server\'s message in a tab opened without the key', async () => {
    const context = await chromium.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.getByText('Open the address that larkspan serve printed.').first().waitFor({ timeout: 10000 });
    await context.close();
  });
});
