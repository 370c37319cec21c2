// End-to-end tests of the tool view widgets in web mode: the real server and worker, headless Chromium.
// Widget cases no official tool reaches use a test-only package placed in the guest's workspace.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { editorText, openApp, openWithPackages, startBrowser, startServer } from './harness.mjs';
import { fixture } from './widget-fixture.mjs';

let server;
let chromium;
let network; // a loopback server standing in for any address on the network
const networkHits = [];

before(async () => {
  network = http.createServer((req, res) => {
    networkHits.push(req.url);
    res.writeHead(404).end();
  });
  await new Promise((resolve) => network.listen(0, '127.0.0.1', resolve));
  server = await startServer();
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  server?.stop();
  network?.close();
});

async function openFixture(requests, failures) {
  const networkImage = `http://127.0.0.1:${network.address().port}/remote.png`;
  const opened = await openWithPackages(chromium.browser, server, [fixture(networkImage)], { query: 'tool=user.widget-fixture', requests, failures });
  await opened.page.waitForSelector('[data-editor="input"] .cm-content');
  return { ...opened, networkImage };
}

// Run requests as the page sends them: the action and the state.
function recordRuns(page) {
  const runs = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/core/run_tool')) {
      const { action, state } = JSON.parse(r.postData());
      runs.push({ action, state });
    }
  });
  return runs;
}

describe('split pane', () => {
  it('starts a ratio of 90 at 85, steps by 2 with the arrow keys and stops at the ends when dragged', async () => {
    const { page, context, errors } = await openFixture();
    const separator = page.locator('.split[style*="--ratio"] > .separator').first();
    const share = async () => ({
      announced: Number(await separator.getAttribute('aria-valuenow')),
      style: await separator.evaluate((el) => el.parentElement.style.getPropertyValue('--ratio')),
    });
    assert.deepEqual(await share(), { announced: 85, style: '85%' });
    assert.equal(await separator.getAttribute('aria-orientation'), 'vertical');
    await separator.focus();
    for (let i = 0; i < 6; i += 1) await separator.press('ArrowLeft');
    assert.deepEqual(await share(), { announced: 73, style: '73%' });
    await separator.press('ArrowDown');
    assert.equal((await share()).announced, 75);

    const box = await separator.evaluate((el) => {
      const r = el.parentElement.getBoundingClientRect();
      const s = el.getBoundingClientRect();
      return { left: r.left, right: r.right, x: s.left + s.width / 2, y: s.top + s.height / 2 };
    });
    for (const [target, expected] of [[box.left - 200, 15], [box.right + 200, 85]]) {
      const now = await separator.evaluate((el) => {
        const s = el.getBoundingClientRect();
        return { x: s.left + s.width / 2, y: s.top + s.height / 2 };
      });
      await page.mouse.move(now.x, now.y);
      await page.mouse.down();
      await page.mouse.move(target, now.y, { steps: 4 });
      await page.mouse.up();
      assert.equal((await share()).announced, expected);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('code editor', () => {
  it('reports the whole text when typing, and a value replaced by a run is not reported back', async () => {
    const { page, context } = await openFixture();
    const runs = recordRuns(page);
    await page.locator('[data-editor="input"] .cm-content').click();
    await page.keyboard.type('hello', { delay: 20 });
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('length 5'));
    assert.equal(runs.at(-1).action, 'input');
    assert.equal(runs.at(-1).state.input, 'hello');

    await page.getByRole('button', { name: 'Upper' }).click();
    await page.waitForFunction(() => document.querySelector('[data-editor="input"] .cm-content')?.textContent === 'HELLO');
    // Longer than the edit delay, so an echoed edit would have started a run of its own by now.
    await page.waitForTimeout(500);
    await page.locator('[data-editor="input"] .cm-content').click();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('length 6'));
    assert.deepEqual(
      runs.map((r) => [r.action, r.state.input]),
      [['input', 'hello'], ['upper', 'hello'], ['input', 'HELLO!']],
    );

    // A button pressed right after typing, before the edit's own run: it runs with the typed text, and the
    // text it puts back replaces the editor's.
    const before = runs.length;
    await page.keyboard.type('x');
    await page.getByRole('button', { name: 'Upper' }).click();
    await page.waitForFunction(() => document.querySelector('[data-editor="input"] .cm-content')?.textContent === 'HELLO!X');
    await page.waitForTimeout(500);
    const later = runs.slice(before).map((r) => [r.action, r.state.input]);
    assert.deepEqual(later.at(-1), ['upper', 'HELLO!x']);
    assert.ok(later.every(([, input]) => input === 'HELLO!x'), JSON.stringify(later));
    assert.equal(await editorText(page, 'input'), 'HELLO!X');
    await context.close();
  });

  it('follows a language change made in another window: new placeholders, same text', async () => {
    const { page, context } = await openFixture();
    const placeholder = (bind) => page.locator(`[data-editor="${bind}"] .cm-placeholder`).first().textContent();
    assert.match(await placeholder('notes'), /^— Enter Your Text/);
    await page.locator('[data-editor="notes"] .cm-editor').evaluate((el) => (el.dataset.before = 'yes'));

    const other = await context.newPage();
    await other.goto(server.url);
    // Switched right after typing, so the editors are rebuilt while the edit is still waiting for its run.
    await page.locator('[data-editor="input"] .cm-content').fill('keep me');
    await other.evaluate(() => localStorage.setItem('larkspan.locale', 'zh-CN'));
    await page.waitForFunction(() => document.querySelector('[data-editor="notes"] .cm-placeholder')?.textContent.startsWith('— 输入文本'));
    assert.equal(await page.locator('[data-editor="notes"] .cm-editor[data-before]').count(), 0, 'the editor is built anew');
    assert.equal(await editorText(page, 'input'), 'keep me');
    assert.equal(await page.getByRole('searchbox').getAttribute('placeholder'), '搜索…  ⌘⇧F');
    await other.close();
    await context.close();
  });
});

describe('previews', () => {
  it('shows cleaned HTML: no script, link target or handler, the data: image only, and nothing fetched', async () => {
    const requests = [];
    const failures = [];
    const { page, context, networkImage } = await openFixture(requests, failures);
    const iframe = page.locator('iframe.html-preview');
    assert.equal(await iframe.getAttribute('title'), 'Page');
    assert.equal(await iframe.getAttribute('sandbox'), '');
    const frame = page.frameLocator('iframe.html-preview');
    await frame.locator('#heading').waitFor();
    const shown = await frame.locator('body').evaluate((body) => ({
      scripts: body.ownerDocument.querySelectorAll('script').length,
      href: body.querySelector('#link')?.getAttribute('href') ?? null,
      handlers: [...body.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
      title: body.ownerDocument.title,
    }));
    assert.deepEqual(shown, { scripts: 0, href: null, handlers: [], title: '' });
    await frame.locator('#inline').evaluate((img) => (img.complete ? null : new Promise((r) => (img.onload = img.onerror = r))));
    assert.equal(await frame.locator('#inline').evaluate((img) => img.naturalWidth), 1);
    assert.equal(await frame.locator('#remote').evaluate((img) => img.naturalWidth), 0);
    assert.deepEqual(networkHits, []);
    // The page's own first script is among the first requests of all.
    assert.ok(requests.some((u) => /\/assets\/index\.[0-9a-f]+\.js$/.test(u)), 'requests are watched from the start');
    // Chromium may report the image's load as a request the policy then blocks; none may get through.
    const attempts = requests.filter((u) => u.startsWith(networkImage));
    const blocked = failures.filter(([u, reason]) => u.startsWith(networkImage) && /csp|blocked/i.test(reason));
    assert.equal(blocked.length, attempts.length, JSON.stringify({ attempts, failures }));
    assert.deepEqual(networkHits, []);
    await context.close();
  });

  it('shows a PNG data URL in the image widget but not an SVG one', async () => {
    const { page, context } = await openFixture();
    const images = await page.locator('.image').evaluateAll((els) => els.map((el) => el.querySelector('img')?.getAttribute('alt') ?? null));
    assert.deepEqual(images, ['Picture', null]);
    await context.close();
  });

  it('numbers the filtered matches from 1 and keeps the count of all of them', async () => {
    const { page, context } = await openFixture();
    const list = page.locator('.matches');
    assert.equal((await list.locator('.count').textContent()).trim(), '12 matches');
    assert.equal(await list.locator('details.match').count(), 12);
    await list.getByRole('textbox', { name: 'Search…  ⌘⇧F' }).fill('KEPT');
    const titles = await list.locator('details.match > summary').allTextContents();
    assert.deepEqual(titles, ['#1 · item-2', '#2 · item-6', '#3 · item-10']);
    assert.equal((await list.locator('.count').textContent()).trim(), '12 matches');
    await context.close();
  });
});

describe('official tools', () => {
  it('prefixes each diff part once in plain text, however many lines it holds', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.diff' });
    let parts = null;
    page.on('response', async (r) => {
      if (r.url().endsWith('/core/run_tool')) {
        const reply = await r.json().catch(() => null);
        if (Array.isArray(reply?.value?.patch?.output)) parts = reply.value.patch.output;
      }
    });
    await page.getByRole('button', { name: 'Sample' }).first().click();
    await page.getByRole('radio', { name: 'lines' }).check();
    await page.waitForFunction(() => document.querySelectorAll('.diff del, .diff ins').length === 2);
    await page.getByRole('combobox').selectOption('Plain Text');
    const plain = await page.locator('pre.diff.plain').textContent();
    assert.ok(parts.some((p) => (p.added || p.removed) && p.value.split('\n').filter(Boolean).length > 1), 'a part holds several lines');
    const expected = parts.map((p) => `${p.added ? '+ ' : p.removed ? '- ' : '  '}${p.value}`).join('');
    assert.equal(plain, expected);
    assert.equal(plain.match(/^- /gm).length, 1);
    await context.close();
  });

  it('takes a long paste whole, in one undo step, with a key typed at once landing after it', async () => {
    // Large run requests go out as a body the page's request events do not show: the hash tool's SHA-256
    // row tells what the run was given.
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.hash' });
    const input = page.locator('[data-editor="input"] .cm-content');
    const lastInput = (expected) =>
      page.waitForFunction((digest) => document.querySelector('.table')?.textContent.toLowerCase().includes(digest), createHash('sha256').update(expected).digest('hex'), {
        timeout: 30000,
      });
    await input.click();
    await page.keyboard.type('abc');
    await lastInput('abc');
    // Longer than a paste that goes in at once; Windows and old Mac line ends read back as "\n".
    const lines = Array.from({ length: 8000 }, (_, i) => `line ${i} ${'γ'.repeat(i % 50)}`);
    const pasted = lines.map((l, i) => l + ['\n', '\r\n', '\r'][i % 3]).join('');
    assert.ok(pasted.length > 256 * 1024);
    const shown = lines.map((l) => `${l}\n`).join('');
    await page.evaluate((t) => navigator.clipboard.writeText(t), pasted);
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+V');
    await page.keyboard.type('!');
    await lastInput(`${shown}!`);
    // The key typed straight after joins the paste's undo step, as it would join a typed word.
    await page.keyboard.press('Control+Z');
    await lastInput('abc');
    await context.close();
  });

  it('shows the HTML source of a Markdown heading in a read-only editor', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.markdown' });
    await page.locator('[data-editor="input"] .cm-content').fill('# Hello *there*');
    await page.locator('article.markdown h1').waitFor();
    assert.equal(await page.locator('article.markdown h1').textContent(), 'Hello there');
    await page.getByRole('combobox').selectOption('HTML');
    const source = page.locator('[data-editor="HTML"] .cm-content');
    await source.waitFor();
    assert.match(await editorText(page, 'HTML'), /<h1[^>]*>Hello <em>there<\/em><\/h1>/);
    assert.equal(await source.getAttribute('contenteditable'), 'false');
    assert.equal(await page.locator('article.markdown').count(), 0);
    await context.close();
  });
});
