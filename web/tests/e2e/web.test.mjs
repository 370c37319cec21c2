// End-to-end tests of web mode: the real server, the real worker, headless Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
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

const rows = (page) => page.locator('nav .tool-row');
const inputEditor = (page) => page.locator('[data-editor="input"] .cm-content').first();

describe('workbench in web mode', () => {
  it('lists the 47 official tools with Unix Time first', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    assert.equal(await rows(page).count(), 47);
    assert.match(await rows(page).first().innerText(), /Unix Time Converter/);
    assert.equal(await page.title(), 'Larkspan');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('formats JSON typed into the input within a second', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
    await inputEditor(page).fill('{"a":[1,2],"b":{"c":true}}');
    const started = Date.now();
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('"c": true'), null, { timeout: 1000 });
    const elapsed = Date.now() - started;
    console.log(`# keystroke to formatted output: ${elapsed} ms`);
    await context.close();
  });

  it('starts at the tool of the query, and an unknown id shows Unix Time with no row highlighted', async () => {
    let { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
    assert.equal(await page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), 'official.json');
    await context.close();
    ({ page, context } = await openApp(chromium.browser, server, { query: 'tool=official.nope' }));
    assert.equal(await page.locator('.tool-row[aria-current="page"]').count(), 0);
    await page.waitForSelector('.tool-view');
    assert.ok((await page.locator('.tool-view button').count()) > 0);
    await context.close();
  });

  it('finds the JWT tool by its English title in Chinese mode, and a stored "fr" starts in English', async () => {
    let { page, context } = await openApp(chromium.browser, server, { locale: 'zh-CN' });
    const search = page.getByRole('searchbox');
    assert.equal(await search.getAttribute('placeholder'), '搜索…  ⌘⇧F');
    await search.fill('jwt');
    assert.equal(await rows(page).count(), 1);
    assert.match(await rows(page).first().innerText(), /JWT 调试器/);
    await context.close();
    ({ page, context } = await openApp(chromium.browser, server, { locale: 'fr' }));
    assert.equal(await page.getByRole('searchbox').getAttribute('placeholder'), 'Search…  ⌘⇧F');
    await context.close();
  });

  it('moves the selection with the arrow keys, wrapping around', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.markdown' });
    const search = page.getByRole('searchbox');
    await search.fill('base64');
    const listed = await rows(page).evaluateAll((els) => els.map((e) => e.dataset.toolId));
    assert.ok(listed.length >= 2);
    await search.press('ArrowDown');
    assert.equal(await page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), listed[0]);
    await search.press('ArrowUp');
    assert.equal(await page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), listed[listed.length - 1]);
    await search.press('ArrowDown');
    assert.equal(await page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id'), listed[0]);
    await context.close();
  });

  it('starts one run for three quick keystrokes, with the node action', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    await page.waitForTimeout(600);
    const runs = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/core/run_tool')) runs.push(JSON.parse(r.postData()).action);
    });
    await inputEditor(page).fill('');
    await inputEditor(page).pressSequentially('abc', { delay: 30 });
    await page.waitForTimeout(700);
    assert.deepEqual(runs, ['input']);
    await context.close();
  });

  it('shows Running… for a slow run, and Cancel keeps the inputs', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    // The editors are drawn first by a stand-in; the output is read once the real editor holds it.
    await page.locator('[data-editor="output"] .cm-content').waitFor();
    await page.waitForTimeout(600);
    const before = await editorText(page, 'output');
    await page.route('**/core/run_tool', async (route) => {
      await new Promise((r) => setTimeout(r, 2000));
      await route.continue().catch(() => {});
    });
    await inputEditor(page).fill('slow text');
    await page.getByText('Running…').waitFor({ timeout: 2000 });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForTimeout(300);
    assert.equal(await page.getByText('Running…').count(), 0);
    assert.equal(await editorText(page, 'input'), 'slow text');
    assert.equal(await editorText(page, 'output'), before);
    await context.close();
  });

  it('restores the edited state when switching tools and back', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    await inputEditor(page).fill('remember me');
    await page.locator('.tool-row[data-tool-id="official.json"]').click();
    await page.waitForTimeout(200);
    await page.locator('.tool-row[data-tool-id="official.base64"]').click();
    await page.waitForTimeout(200);
    assert.equal(await editorText(page, 'input'), 'remember me');
    await context.close();
  });

  it('copies the joined values of a diff result', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.diff' });
    await page.getByRole('button', { name: 'Sample' }).first().click();
    await page.waitForSelector('.diff ins');
    const expected = await page.evaluate(() => [...document.querySelector('.diff').children].map((s) => s.textContent).join(''));
    assert.ok(expected.includes('quick'));
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByText('Copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
    await context.close();
  });
});

describe('server checks', () => {
  function request(options, body) {
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: new URL(server.origin).port, ...options }, (res) => {
        let data = '';
        res.on('data', (c) => (data += c));
        res.on('end', () => resolve({ status: res.statusCode, body: data }));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  it('refuses a foreign Host and a foreign Origin', async () => {
    const key = server.key;
    const foreignHost = await request({ path: '/', headers: { host: 'attacker.example' } });
    assert.equal(foreignHost.status, 403);
    const foreignOrigin = await request(
      { path: '/core/catalog', method: 'POST', headers: { origin: 'http://attacker.example', 'x-larkspan-key': key, 'content-type': 'application/json' } },
      '{}',
    );
    assert.equal(foreignOrigin.status, 403);
    const own = await request({ path: '/core/config', method: 'POST', headers: { origin: server.origin, 'x-larkspan-key': key, 'content-type': 'application/json' } }, '{}');
    assert.equal(own.status, 200);
  });
});
