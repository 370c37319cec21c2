// Everyday comfort in web mode: nothing clipped, nothing lost, stale outputs marked, the palette, paste offers,
// and an accessibility check of the featured tools.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { editorText, openApp, startBrowser, startServer } from './harness.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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

// Returns descriptions of every control of the tool view that is cut off, covered or squeezed.
function findClipped() {
  const problems = [];
  const describe = (el) => `${el.tagName.toLowerCase()}${el.getAttribute('aria-label') ? `[${el.getAttribute('aria-label')}]` : ''} "${(el.innerText || el.value || '').slice(0, 20)}"`;
  const canvas = document.createElement('canvas').getContext('2d');
  const controls = document.querySelectorAll('.tool-view :is(button, select, input.input, .radio label, label.checkbox), .window-toolbar button');
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) problems.push(`${describe(el)} leaves the window`);
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const box = a.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
        problems.push(`${describe(el)} is cut by .${a.className}`);
        break;
      }
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && !el.contains(hit) && !hit.contains(el)) problems.push(`${describe(el)} is covered by ${hit.className || hit.tagName}`);
    if (el.tagName === 'SELECT') {
      const style = getComputedStyle(el);
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const widest = Math.max(...[...el.options].map((o) => canvas.measureText(o.text).width));
      const inner = r.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
      if (inner < widest - 0.5) problems.push(`${describe(el)} is ${Math.round(r.width)} px wide for text of ${Math.round(widest)} px`);
    }
    if (el.matches('input.input') && r.width < 100) problems.push(`${describe(el)} is only ${Math.round(r.width)} px wide`);
  }
  return problems;
}

// Sidebar titles that do not fit their row (one pixel of glyph overhang allowed).
function cutTitles() {
  return [...document.querySelectorAll('.tool-title')].filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1).map((e) => e.textContent);
}

const inputEditor = (page) => page.locator('[data-editor="input"] .cm-content').first();
const selectedRow = (page) => page.locator('.tool-row[aria-current="page"]').getAttribute('data-tool-id');

describe('work is never lost', () => {
  it('opens preview links in a new tab without an opener and keeps the app where it was', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server, { query: 'tool=official.markdown' });
    // Nothing leaves the machine: the "site" is answered here.
    await context.route('https://example.com/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>away</p>' }));
    const appAddress = page.url();
    const text = '[away](https://example.com/page) [relative](other.html) [top](#heading)\n\n# heading';
    await inputEditor(page).fill(text);
    await page.waitForSelector('.markdown a[href="https://example.com/page"]');

    const opened = context.waitForEvent('page');
    await page.locator('.markdown a', { hasText: 'away' }).click();
    const tab = await opened;
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'https://example.com/page');
    assert.equal(await tab.evaluate(() => window.opener), null);
    await tab.close();

    for (const name of ['relative', 'top']) {
      await page.locator('.markdown a', { hasText: name }).click();
      await page.locator('.markdown a', { hasText: name }).click({ button: 'middle' });
    }
    await page.waitForTimeout(300);
    assert.equal(page.url(), appAddress);
    assert.equal(context.pages().length, 1);
    assert.equal(await editorText(page, 'input'), text);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('keeps the app in place when a link inside the HTML preview is clicked', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.html-preview' });
    const appAddress = page.url();
    await inputEditor(page).fill('<a href="https://example.com/" target="_top" id="l">leave</a>');
    const frame = page.frameLocator('iframe.html-preview');
    await frame.locator('#l').click();
    await page.waitForTimeout(300);
    assert.equal(page.url(), appAddress);
    assert.equal(context.pages().length, 1);
    await context.close();
  });

  it('names the selected tool in the address, comes back to it on reload, and starts normally with an unknown one', async () => {
    let { page, context, errors } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    await page.locator('.tool-row[data-tool-id="official.jwt"]').click();
    await page.waitForFunction(() => new URL(location.href).searchParams.get('tool') === 'official.jwt');
    await page.reload();
    await page.waitForSelector('.tool-row[aria-current="page"]');
    assert.equal(await selectedRow(page), 'official.jwt');
    assert.deepEqual(errors, []);
    await context.close();

    ({ page, context, errors } = await openApp(chromium.browser, server, { query: 'tool=official.no-such-tool&style=moorframe' }));
    await page.waitForSelector('.tool-view .button');
    assert.equal(await page.locator('.tool-row[aria-current="page"]').count(), 0);
    assert.equal(await page.locator('.window-title').innerText(), 'Unix Time Converter');
    assert.equal(await page.locator('.status-bar.error').count(), 0);
    assert.equal(new URL(page.url()).searchParams.get('style'), 'moorframe');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('outputs of a failed run', () => {
  it('are kept, dimmed and marked with the message until the next run succeeds', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
    await inputEditor(page).fill('{"a":1}');
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('"a": 1'));
    const good = await editorText(page, 'output');
    await inputEditor(page).fill('{"a":');
    const note = page.locator('.stale-note');
    await note.waitFor();
    const message = await page.locator('.status-bar.error .status-text').innerText();
    assert.ok(message.length > 0);
    assert.equal(await note.locator('.stale-message').innerText(), message);
    assert.equal(await editorText(page, 'output'), good);
    const opacity = await page.locator('.editor.output').evaluate((e) => Number(getComputedStyle(e).opacity));
    assert.ok(opacity < 1, `output opacity ${opacity}`);
    // The note sits on the output, not somewhere else on the page.
    const [noteBox, outputBox] = [await note.boundingBox(), await page.locator('.editor.output').boundingBox()];
    assert.ok(noteBox.y >= outputBox.y && noteBox.y < outputBox.y + outputBox.height && noteBox.x + noteBox.width <= outputBox.x + outputBox.width + 1);

    await inputEditor(page).fill('{"a":2}');
    await note.waitFor({ state: 'detached' });
    // The editor takes its new text in an effect after the render that removed the note.
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.includes('"a": 2'));
    assert.equal(await page.locator('.tool-view.stale').count(), 0);
    await context.close();
  });
});

describe('nothing is cut off', () => {
  for (const style of ['default', 'moorframe']) {
    for (const width of [1280, 900]) {
      it(`keeps every control of the featured tools whole in the ${style} style at ${width} px`, async () => {
        const query = style === 'moorframe' ? 'style=moorframe' : '';
        const { page, context } = await openApp(chromium.browser, server, { query, viewport: { width, height: 800 } });
        const problems = [];
        for (const id of FEATURED) {
          await page.locator(`.tool-row[data-tool-id="${id}"]`).click();
          await page.waitForSelector(`.tool-row[data-tool-id="${id}"][aria-current="page"]`);
          await page.waitForTimeout(200);
          for (const p of await page.evaluate(findClipped)) problems.push(`${id}: ${p}`);
        }
        for (const title of await page.evaluate(cutTitles)) problems.push(`sidebar title cut: ${title}`);

        // The settings popover draws above everything around it and stays inside the window.
        await page.locator('.tool-row[data-tool-id="official.json"]').click();
        await page.getByRole('button', { name: 'Settings' }).click();
        const popover = page.locator('.popover');
        const box = await popover.boundingBox();
        assert.ok(box && box.width > 100 && box.height > 20, 'the popover has a size');
        const covered = await popover.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const points = [[r.left + 4, r.top + 4], [r.right - 4, r.top + 4], [r.left + r.width / 2, r.top + r.height / 2], [r.left + 4, r.bottom - 4], [r.right - 4, r.bottom - 4]];
          return points.filter(([x, y]) => !el.contains(document.elementFromPoint(x, y))).length;
        });
        if (covered) problems.push(`settings popover covered at ${covered} of 5 points`);
        if (box.x < 0 || box.y < 0 || box.x + box.width > width || box.y + box.height > 800) problems.push('settings popover leaves the window');
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }
});

describe('controls explain themselves', () => {
  it('gives symbol buttons a tooltip and a name, and names fields by what they hold', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    const quick = page.locator('.tool-view button', { hasText: 'ϟ' });
    assert.equal(await quick.getAttribute('title'), 'Paste, run and copy the result');
    assert.equal(await page.getByRole('button', { name: 'Paste, run and copy the result' }).count(), 1);
    await page.locator('.tool-row[data-tool-id="official.unix-time"]').click();
    // The view of the tool just picked is drawn after the click returns.
    await page.getByRole('textbox', { name: 'Time zone to add' }).first().waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Time zone to add' }).count(), 1);
    assert.equal(await page.getByRole('combobox', { name: 'Unit' }).count(), 1);
    // Off macOS the search field's tooltip spells the keys out; its text stays as it is.
    const search = page.getByRole('searchbox');
    assert.equal(await search.getAttribute('placeholder'), 'Search…  ⌘⇧F');
    assert.equal(await search.getAttribute('title'), 'Search…  Ctrl+Shift+F');
    await context.close();
  });

  it('lets "Copied" pass after a few seconds, and at once when another tool is shown', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.diff' });
    await page.getByRole('button', { name: 'Sample' }).first().click();
    await page.waitForSelector('.diff ins');
    const copy = page.getByRole('button', { name: 'Copy', exact: true });
    await copy.click();
    await page.getByText('Copied').waitFor();
    await page.getByText('Copied').waitFor({ state: 'detached', timeout: 6000 });
    await copy.click();
    await page.getByText('Copied').waitFor();
    await page.locator('.tool-row[data-tool-id="official.json"]').click();
    // Well inside the notice's own lifetime, so only the tool change can have taken it away.
    await page.getByText('Copied').waitFor({ state: 'detached', timeout: 1500 });
    await context.close();
  });

  it('closes the editor menu with Escape and declares the page language of the locale', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json', locale: 'zh-CN' });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.locator('[data-editor="input"]').click({ button: 'right' });
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('accessibility', () => {
  for (const scheme of ['light', 'dark']) {
    for (const style of ['default', 'moorframe']) {
      it(`finds no serious or critical problem on the featured tools, ${style} style, ${scheme}, both locales`, async () => {
        const found = [];
        for (const locale of ['en', 'zh-CN']) {
          const query = style === 'moorframe' ? 'style=moorframe' : '';
          const { page, context } = await openApp(chromium.browser, server, { query, locale, viewport: { width: 1280, height: 800 } });
          await page.emulateMedia({ colorScheme: scheme });
          await page.evaluate(axeSource);
          for (const id of FEATURED) {
            await page.locator(`.tool-row[data-tool-id="${id}"]`).click();
            await page.waitForSelector(`.tool-row[data-tool-id="${id}"][aria-current="page"]`);
            const sample = page.locator('.tool-view').getByRole('button', { name: locale === 'en' ? 'Sample' : '示例', exact: true });
            if (await sample.count()) await sample.first().click();
            await page.waitForTimeout(400);
            const { violations } = await page.evaluate(() => axe.run(document, { resultTypes: ['violations'] }));
            for (const v of violations.filter((x) => x.impact === 'serious' || x.impact === 'critical'))
              for (const n of v.nodes) found.push(`${locale} ${id}: ${v.id} at ${n.target.join(' ')}: ${n.failureSummary?.split('\n')[1] ?? ''}`);
          }
          await context.close();
        }
        assert.deepEqual(found, []);
      });
    }
  }
});

describe('command palette', () => {
  it('opens with Ctrl+K and Ctrl+Shift+P, finds tools by alias, and runs the shown tool\'s actions', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.json' });
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    const field = palette.getByRole('combobox');
    for (const [query, id] of [['sha', 'official.hash'], ['epoch', 'official.unix-time'], ['yml', 'official.yaml-json'], ['ssl', 'official.certificate'], ['jsnfmt', 'official.json']]) {
      await inputEditor(page).click();
      await page.keyboard.press('Control+K');
      await field.fill(query);
      assert.equal(await palette.locator('[role="option"]').first().getAttribute('data-palette-id'), id, query);
      await page.keyboard.press('Escape');
      await palette.waitFor({ state: 'detached' });
    }
    await page.keyboard.press('Control+Shift+P');
    await field.fill('b64');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.tool-row[data-tool-id="official.base64"][aria-current="page"]');

    // An action of the shown tool, chosen with the arrow keys.
    await page.keyboard.press('Control+K');
    await field.fill('sample');
    const options = await palette.locator('[role="option"]').evaluateAll((els) => els.map((e) => e.dataset.paletteId));
    for (let i = 0; i < options.indexOf('host.sample'); i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-editor="output"] .cm-content')?.textContent.trim().length > 20);

    // "?" lists the shortcuts, spelled for this platform.
    await page.keyboard.press('Control+K');
    await field.fill('?');
    const help = await palette.locator('.palette-help').innerText();
    assert.match(help, /Ctrl\+K/);
    assert.doesNotMatch(help, /⌘/);
    await context.close();
  });
});

describe('paste detection', () => {
  const paste = (page, selector, text) =>
    page.locator(selector).first().evaluate((el, t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      el.focus();
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
  const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';

  it('offers the tool a pasted text belongs to, and carries the text over only when asked', async () => {
    const { page, context } = await openApp(chromium.browser, server, { query: 'tool=official.base64' });
    await paste(page, '[data-editor="input"] .cm-content', JWT);
    const offer = page.getByRole('button', { name: 'Open in JWT Debugger' });
    await offer.waitFor();
    // The paste itself went where it was made.
    await page.waitForFunction(() => document.querySelector('[data-editor="input"] .cm-content')?.textContent.startsWith('eyJ'));
    await offer.click();
    await page.waitForSelector('.tool-row[data-tool-id="official.jwt"][aria-current="page"]');
    await page.waitForFunction((t) => document.querySelector('[data-editor="input"] .cm-content')?.textContent === t, JWT);
    await page.waitForFunction(() => document.querySelector('[data-editor="payload"] .cm-content')?.textContent.includes('John Doe'));

    // A paste into an input that already holds text, or text of no known kind, offers nothing.
    await paste(page, '[data-editor="input"] .cm-content', '{"a": 1}');
    await page.locator('.tool-row[data-tool-id="official.hash"]').click();
    await paste(page, '[data-editor="input"] .cm-content', 'just some words');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.paste-offer').count(), 0);
    // Dismissed, the offer goes and the tool stays.
    await page.locator('.tool-row[data-tool-id="official.markdown"]').click();
    await page.locator('[data-editor="input"] .cm-content').fill('');
    await paste(page, '[data-editor="input"] .cm-content', '*/5 * * * *');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.locator('.paste-offer').count(), 0);
    assert.equal(await selectedRow(page), 'official.markdown');
    await context.close();
  });
});
