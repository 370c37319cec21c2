// End-to-end tests of the manage dialog and official releases in web mode: the real server, the real account
// service serving releases signed by `larkspan release publish`, and headless Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { binary, openApp, startBrowser, startServer } from './harness.mjs';
import { freePort, startService, storeValue } from './service.mjs';

let work;
let service;
let server;
let chromium;
let publicKey;

const larkspan = (...args) => execFileSync(binary, args, { encoding: 'utf8' });
const releases = () => path.join(work, 'releases');

// The official JSON tool under another version, and one official tool the catalog does not have.
function releasePackages(version) {
  const json = JSON.parse(larkspan('export', 'official.json'));
  json.definition.version = version;
  const extra = structuredClone(json);
  extra.definition.id = 'official.extra';
  extra.definition.title = { en: `Extra ${version}`, 'zh-CN': `额外 ${version}` };
  const files = [json, extra].map((p) => {
    const file = path.join(work, `${p.definition.id}-${version}.json`);
    writeFileSync(file, JSON.stringify(p, null, 2));
    return file;
  });
  return files;
}

function publish(version) {
  larkspan('release', 'publish', '--key', path.join(work, 'key', 'release-key.pem'), '--version', version, '--out', releases(), ...releasePackages(version));
  return JSON.parse(Buffer.from(JSON.parse(readFileSync(path.join(releases(), 'index.json'), 'utf8')).payload, 'base64').toString('utf8'));
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'larkspan-manage-'));
  publicKey = larkspan('release', 'keygen', path.join(work, 'key')).trim().split('\n').pop();
  publish('1.1.0');
  const port = await freePort();
  service = await startService({ allowOrigin: `http://127.0.0.1:${port}`, releases: releases() });
  server = await startServer(['--port', String(port), '--api-base', service.url, '--release-key', publicKey]);
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  server?.stop();
  service?.stop();
  rmSync(work, { recursive: true, force: true });
});

const sidebarIds = (page) => page.locator('nav .tool-row').evaluateAll((rows) => rows.map((r) => r.dataset.toolId));
const status = (page) => page.getByTestId('status-bar');

async function openManage(page) {
  await page.getByRole('button', { name: 'Manage tools' }).click();
  const dialog = page.getByRole('dialog', { name: 'Manage tools' });
  await dialog.waitFor();
  return dialog;
}

async function importFile(page, dialog, name, text) {
  const chooser = page.waitForEvent('filechooser');
  await dialog.getByRole('button', { name: 'Import tool…' }).click();
  await (await chooser).setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

describe('manage dialog in web mode', () => {
  it('imports an exported official tool as a custom copy, exports it again, removes it', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    const dialog = await openManage(page);
    const exported = page.waitForEvent('download');
    await dialog.locator('.manage-row[data-tool-id="official.json"]').getByRole('button', { name: 'Export' }).click();
    const download = await exported;
    assert.equal(download.suggestedFilename(), 'official.json.larkspan.json');
    const text = readFileSync(await download.path(), 'utf8');
    assert.equal(text, larkspan('export', 'official.json').replace(/\n$/, ''));

    const before = await sidebarIds(page);
    await importFile(page, dialog, 'official.json.larkspan.json', text);
    await status(page).getByText('Tool imported').waitFor();
    const after = await sidebarIds(page);
    const added = after[after.length - 1];
    assert.match(added, /^user\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(after.slice(0, -1), before);
    assert.equal(await page.locator('nav .tool-row[aria-current="page"]').getAttribute('data-tool-id'), added);
    assert.equal(await page.locator(`nav .tool-row[data-tool-id="${added}"]`).textContent(), '{}JSON Format/Validate');

    // Only custom rows can be removed; removing the selected one selects the URL tool.
    assert.equal(await dialog.locator('.manage-row[data-tool-id="official.json"]').getByRole('button', { name: 'Remove' }).count(), 0);
    await dialog.locator(`.manage-row[data-tool-id="${added}"]`).getByRole('button', { name: 'Remove' }).click();
    await page.locator(`nav .tool-row[data-tool-id="${added}"]`).waitFor({ state: 'detached' });
    assert.equal(await page.locator('nav .tool-row[aria-current="page"]').getAttribute('data-tool-id'), 'official.url');
    const record = await storeValue(page, 'library.guest');
    assert.deepEqual(record.document.tools.map((t) => [t.package.definition.id, typeof t.deletedAt]), [[added, 'number']]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a text that is not JSON, or not a package, shows the message of the check and changes nothing', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    const dialog = await openManage(page);
    const before = await sidebarIds(page);
    for (const [text, message] of [
      ['nope', "Unexpected token 'o' in JSON at position 1 (line 1 column 2)"],
      ['{"definition": 1}', 'Invalid package:\n- definition: must be an object\n- script: is required'],
    ]) {
      await importFile(page, dialog, 'broken.json', text);
      await page.locator('.status-bar.error .status-text').filter({ hasText: message.split('\n')[0] }).waitFor();
      assert.equal(await page.locator('.status-bar.error .status-text').textContent(), message);
    }
    assert.deepEqual(await sidebarIds(page), before);
    assert.equal(await storeValue(page, 'library.guest'), null);
    await context.close();
  });

  it('"简体中文" switches the texts at once and after a reload', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    const urlRow = page.locator('nav .tool-row[data-tool-id="official.url"]');
    const english = await urlRow.textContent();
    const dialog = await openManage(page);
    await dialog.locator('select.language').selectOption('zh-CN');
    const chinese = page.getByRole('dialog', { name: '管理工具' });
    await chinese.waitFor();
    assert.equal(await chinese.getByRole('button', { name: '关闭' }).count(), 1);
    assert.notEqual(await urlRow.textContent(), english);
    assert.equal(await page.evaluate(() => localStorage.getItem('larkspan.locale')), 'zh-CN');
    await page.reload();
    await page.getByRole('button', { name: '管理工具' }).waitFor();
    assert.notEqual(await urlRow.textContent(), english);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('order and visibility wait for a signed-in user; the first row cannot move up; Escape closes', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    const dialog = await openManage(page);
    await dialog.getByText('Sign in to synchronize tool order and visibility.').waitFor();
    const first = dialog.locator('.manage-row').first();
    for (const name of ['Move up', 'Move down', 'Hide']) assert.equal(await first.getByRole('button', { name }).isDisabled(), true, name);
    assert.equal(await first.getByRole('button', { name: 'Export' }).isDisabled(), false);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('signed in', () => {
  it('offers the guest tools for merging; a move writes the whole order and reaches the sidebar', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    const dialog = await openManage(page);
    const custom = JSON.parse(larkspan('export', 'official.base64'));
    custom.definition.id = 'user.guest-tool';
    await importFile(page, dialog, 'guest.larkspan.json', JSON.stringify(custom));
    await status(page).getByText('Tool imported').waitFor();
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    const account = page.getByRole('dialog', { name: 'Account' });
    await account.getByRole('button', { name: 'Create account' }).click();
    await account.getByLabel('Name').fill('Mo');
    await account.getByLabel('Email').fill('mo@example.com');
    await account.getByLabel('Password').fill('correct horse battery');
    await account.getByRole('button', { name: 'Create account' }).click();
    await page.waitForFunction(() => document.querySelector('.sidebar-footer .account-button')?.textContent === 'Mo · Sign out');
    // The manage dialog stays open under the account dialog and now offers the guest's tool.
    await dialog.getByRole('button', { name: 'Merge local tools' }).click();
    await dialog.getByRole('button', { name: 'Merge local tools' }).waitFor({ state: 'detached' });
    await page.locator('nav .tool-row[data-tool-id="user.guest-tool"]').waitFor();

    const first = dialog.locator('.manage-row').first();
    assert.equal(await first.getByRole('button', { name: 'Move up' }).isDisabled(), true);
    await dialog.locator('.manage-row[data-tool-id="official.json"]').getByRole('button', { name: 'Hide' }).click();
    await first.getByRole('button', { name: 'Move down' }).click();
    await page.waitForFunction(() => document.querySelector('.manage-row')?.dataset.toolId === 'official.json');
    const rows = await dialog.locator('.manage-row').evaluateAll((r) => r.map((x) => x.dataset.toolId));
    const { id } = await storeValue(page, 'profile.last');
    const record = await storeValue(page, `library.${id}`);
    assert.deepEqual(record.document.order, rows);
    assert.deepEqual(record.document.hidden, ['official.json']);
    assert.deepEqual((await sidebarIds(page)).slice(0, 2), ['official.unix-time', 'official.base64']);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('official releases in web mode', () => {
  it('offers the published release, applies it, restores the built-in tools and offers it again', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    const bar = page.locator('.update-bar');
    await bar.getByText('An official tool update is available.').waitFor();
    const builtIn = await sidebarIds(page);
    await bar.getByRole('button', { name: 'Update tools' }).click();
    await status(page).getByText('Saved').waitFor();
    await bar.waitFor({ state: 'detached' });
    assert.deepEqual(await sidebarIds(page), [...builtIn, 'official.extra']);
    assert.equal((await storeValue(page, 'release.current')).manifest.release, '1.1.0');
    assert.equal(await storeValue(page, 'release.previous'), null);

    const dialog = await openManage(page);
    await dialog.getByRole('button', { name: 'Check for tool updates' }).click();
    await status(page).getByText('Tools are up to date').waitFor();
    await dialog.getByRole('button', { name: 'Restore previous tools' }).click();
    await page.locator('nav .tool-row[data-tool-id="official.extra"]').waitFor({ state: 'detached' });
    assert.deepEqual(await sidebarIds(page), builtIn);
    assert.equal(await storeValue(page, 'release.current'), null);
    await bar.waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a package that does not match its digest fails the update and changes nothing', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    const bar = page.locator('.update-bar');
    await bar.waitFor();
    const manifest = publish('1.2.0');
    try {
      const file = path.join(releases(), manifest.packages[1].key);
      writeFileSync(file, readFileSync(file, 'utf8').replace('Extra 1.2.0', 'Extra 6.6.6'));
      const dialog = await openManage(page);
      await dialog.getByRole('button', { name: 'Check for tool updates' }).click();
      await status(page).getByText('An official tool update is available.').waitFor();
      await page.keyboard.press('Escape');
      const before = await sidebarIds(page);
      await bar.getByRole('button', { name: 'Update tools' }).click();
      await status(page).getByText('Error: Tool digest mismatch').waitFor();
      assert.deepEqual(await sidebarIds(page), before);
      assert.equal(await storeValue(page, 'release.current'), null);
      assert.equal(await bar.isVisible(), true);
    } finally {
      publish('1.1.0');
    }
    await context.close();
  });
});
