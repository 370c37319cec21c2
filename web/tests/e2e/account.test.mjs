// End-to-end tests of sign-in, account links and configuration sync in web mode: the real server, the
// real account service and headless Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, startBrowser, startServer } from './harness.mjs';
import { freePort, startService, storeValue } from './service.mjs';

let service;
let server;
let chromium;

// The page's origin must be known to the service before the page exists, so the port is chosen first.
before(async () => {
  const port = await freePort();
  service = await startService({ allowOrigin: `http://127.0.0.1:${port}` });
  server = await startServer(['--port', String(port), '--api-base', service.url]);
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  server?.stop();
  service?.stop();
});

let accounts = 0;
const footerButton = (page) => page.locator('.sidebar-footer .account-button');
const row = (page, id) => page.locator(`nav .tool-row[data-tool-id="${id}"]`);

async function signUp(page, name) {
  accounts += 1;
  const email = `${name.toLowerCase()}.${accounts}@example.com`;
  await footerButton(page).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Create account' }).click();
  await dialog.getByLabel('Name').fill(name);
  await dialog.getByLabel('Email').fill(email);
  await dialog.getByLabel('Password').fill('correct horse battery');
  await dialog.getByRole('button', { name: 'Create account' }).click();
  await page.waitForFunction((n) => document.querySelector('.sidebar-footer .account-button')?.textContent === `${n} · Sign out`, name);
  return email;
}

function putStoreValue(page, key, value) {
  return page.evaluate(
    ([k, v]) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('larkspan', 1);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('state', 'readwrite');
          tx.objectStore('state').put(v, k);
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
        };
      }),
    [key, value],
  );
}

// The service as another device of the same account sees it: the browser's session cookie, no Origin.
async function serviceCall(context, method, body) {
  const cookie = (await context.cookies(service.url)).map((c) => `${c.name}=${c.value}`).join('; ');
  const response = await fetch(`${service.url}/api/sync`, {
    method,
    headers: { cookie, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} /api/sync answered ${response.status}`);
  return response.json();
}

const doc = (hidden) => ({ order: [], hidden, tools: [] });

describe('accounts in web mode', () => {
  it('signs up in the account dialog; the footer shows the name, links to the dashboard and the membership', async () => {
    const { page, context, errors } = await openApp(chromium.browser, server);
    assert.equal(await page.locator('.account-links a', { hasText: 'My account' }).getAttribute('href'), `${service.url}/signin`);
    await footerButton(page).click();
    const dialog = page.getByRole('dialog');
    const google = dialog.getByRole('button', { name: 'Google' });
    await google.waitFor();
    assert.equal(await google.isDisabled(), true);
    assert.equal(await google.getAttribute('title'), 'This login provider is not configured.');
    assert.equal(await dialog.getByLabel('Password').getAttribute('autocomplete'), 'current-password');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    const email = await signUp(page, 'Ada');
    assert.equal(await page.locator('.account-links a', { hasText: 'My account' }).getAttribute('href'), `${service.url}/dashboard`);
    assert.deepEqual(await storeValue(page, 'profile.last').then((p) => p?.email), email);

    service.admin('membership', 'set', email, 'annual', '2026-05-01');
    await page.reload();
    await page.locator('.membership').waitFor();
    assert.equal(await page.locator('.membership').textContent(), 'Annual supporter · 5/1/26');
    assert.equal(await footerButton(page).textContent(), 'Ada · Sign out');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a wrong password shows the service message and keeps the dialog open', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    const email = await signUp(page, 'Bob');
    await footerButton(page).click();
    await page.waitForFunction(() => document.querySelector('.sidebar-footer .account-button')?.textContent === 'Sign in');
    await footerButton(page).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Email').fill(email);
    await dialog.getByLabel('Password').fill('not the password');
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    await dialog.getByText('Invalid email or password').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Sign in' }).isDisabled(), false);
    assert.equal(await footerButton(page).textContent(), 'Sign in');
    await context.close();
  });

  it('pulls the account document at start; a stale local change opens the conflict, and each choice does what it says', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    await signUp(page, 'Cy');
    const { id } = await storeValue(page, 'profile.last');
    const first = await serviceCall(context, 'GET');
    const stored = await serviceCall(context, 'PUT', { revision: first.revision, document: doc(['official.json']) });
    await page.reload();
    await page.waitForSelector('.tool-row');
    await row(page, 'official.json').waitFor({ state: 'detached' });
    assert.equal(await row(page, 'official.hash').count(), 1);

    const puts = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/api/sync')) puts.push(JSON.parse(r.postData()));
    });
    const offlineEdit = { revision: stored.revision - 1, document: doc(['official.hash']), dirty: true };

    // "Use cloud": the cloud copy is shown and stored, nothing is sent.
    await putStoreValue(page, `library.${id}`, offlineEdit);
    await page.reload();
    const conflict = page.getByRole('alertdialog');
    await conflict.getByText('The cloud copy changed. Choose which copy to keep.').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await conflict.count(), 1);
    await conflict.getByRole('button', { name: 'Use cloud' }).click();
    await conflict.waitFor({ state: 'detached' });
    assert.equal(await row(page, 'official.json').count(), 0);
    assert.equal(await row(page, 'official.hash').count(), 1);
    assert.deepEqual(await storeValue(page, `library.${id}`).then((r) => [r.revision, r.dirty, r.document.hidden]), [stored.revision, false, ['official.json']]);
    assert.deepEqual(puts, []);

    // "Keep local": the local document goes up on top of the service's revision.
    await putStoreValue(page, `library.${id}`, offlineEdit);
    await page.reload();
    await conflict.getByRole('button', { name: 'Keep local' }).click();
    await conflict.waitFor({ state: 'detached' });
    await page.waitForFunction(() => !document.querySelector('nav .tool-row[data-tool-id="official.hash"]'));
    let after = await serviceCall(context, 'GET');
    for (let i = 0; i < 200 && after.revision === stored.revision; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      after = await serviceCall(context, 'GET');
    }
    assert.deepEqual([after.revision, after.document.hidden], [stored.revision + 1, ['official.hash']]);
    // Also shows that "Use cloud" above sent nothing.
    assert.deepEqual(puts, [{ revision: stored.revision, document: doc(['official.hash']) }]);
    await context.close();
  });

  it('signs out: the footer offers sign-in again, profile.last is null and the guest document is back', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    await putStoreValue(page, 'library.guest', { revision: 0, dirty: false, document: doc(['official.base64']) });
    await page.reload();
    await row(page, 'official.base64').waitFor({ state: 'detached' });
    await signUp(page, 'Dee');
    await row(page, 'official.base64').waitFor();
    await footerButton(page).click();
    await page.waitForFunction(() => document.querySelector('.sidebar-footer .account-button')?.textContent === 'Sign in');
    await row(page, 'official.base64').waitFor({ state: 'detached' });
    assert.equal(await storeValue(page, 'profile.last'), null);
    await page.reload();
    await page.waitForSelector('.tool-row');
    assert.equal(await footerButton(page).textContent(), 'Sign in');
    await context.close();
  });

  it('keeps a change made while the service is down, says so, and pushes it once the service is back', async () => {
    const { page, context } = await openApp(chromium.browser, server);
    await signUp(page, 'Eve');
    const { id } = await storeValue(page, 'profile.last');
    const before = await serviceCall(context, 'GET');
    await service.halt();
    // The change as the manage dialog stores it: dirty, on top of the revision the page holds.
    const record = await storeValue(page, `library.${id}`);
    assert.equal(record.revision, before.revision);
    await putStoreValue(page, `library.${id}`, { ...record, document: doc(['official.url']), dirty: true });
    await page.reload();
    const offlineText = page.getByText('Changes saved locally; sync will retry when online.');
    await offlineText.waitFor();
    await row(page, 'official.url').waitFor({ state: 'detached' });
    assert.deepEqual(await storeValue(page, `library.${id}`).then((r) => [r.revision, r.dirty, r.document.hidden]), [before.revision, true, ['official.url']]);

    const puts = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/api/sync')) puts.push(JSON.parse(r.postData()));
    });
    await service.restart();
    // The platform's online event is one of the retries.
    await context.setOffline(true);
    await context.setOffline(false);
    await offlineText.waitFor({ state: 'detached' });
    const after = await serviceCall(context, 'GET');
    assert.deepEqual([after.revision, after.document.hidden], [before.revision + 1, ['official.url']]);
    assert.deepEqual(puts, [{ revision: before.revision, document: doc(['official.url']) }]);
    // The record is stored without waiting, so it may land a moment after the status bar changed.
    let stored = await storeValue(page, `library.${id}`);
    for (let i = 0; i < 200 && stored.dirty; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      stored = await storeValue(page, `library.${id}`);
    }
    assert.deepEqual([stored.revision, stored.dirty, stored.document.hidden], [after.revision, false, ['official.url']]);
    await context.close();
  });

  it('with the service unreachable the dialog says so, in both languages', async () => {
    const port = await freePort();
    const lonely = await startServer(['--api-base', `http://127.0.0.1:${port}`]);
    try {
      for (const [locale, button, text] of [
        ['en', 'Sign in', 'Account service unavailable. Local tools remain available.'],
        ['zh-CN', '登录', '账号服务不可用，本地工具仍可正常使用。'],
      ]) {
        const { page, context } = await openApp(chromium.browser, lonely, { locale });
        await page.locator('.sidebar-footer').getByRole('button', { name: button }).click();
        await page.getByRole('dialog').getByText(text).waitFor();
        await context.close();
      }
    } finally {
      lonely.stop();
    }
  });
});
