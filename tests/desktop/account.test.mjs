// End-to-end tests of sign-in and sync in the desktop app: the real program under Xvfb, driven through
// WebKitWebDriver, against a real account service on loopback. The page reaches the service only through
// the host's proxy; the browser side of the device sign-in is played over HTTP.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { Desktop, missingProgram, until } from './harness.mjs';
import { startService } from '../../web/tests/e2e/service.mjs';

const required = ['Xvfb', 'openbox', 'WebKitWebDriver', 'xprop'];
const missing = await missingProgram(required);
if (missing) {
  console.log(`desktop account end-to-end tests skipped: ${missing} is not installed (scripts/setup installs it)`);
  process.exit(77);
}

let service;
let desktop;
let opened;
let session;

before(async () => {
  service = await startService();
  desktop = await Desktop.start({ env: { LARKSPAN_SERVICE_URL: service.url } });
  opened = desktop.captureOpenedUrls();
  session = await desktop.launch();
});
after(async () => {
  await session?.quit().catch(() => {});
  await desktop?.stop();
  service?.stop();
});

const sessionFile = () => path.join(desktop.dataDir, 'auth', 'session.json');
const footerText = () => session.exec('return document.querySelector(".sidebar-footer .account-button")?.textContent ?? null');
const hasRow = (id) => session.exec('return !!document.querySelector(`nav .tool-row[data-tool-id="${arguments[0]}"]`)', id);
const doc = (hidden) => ({ order: [], hidden, tools: [] });

// The page's own path to the service: the host command behind its API client.
async function proxied(path_, method = 'GET', body = null) {
  const reply = await session.host('api_request', { path: path_, method, body });
  assert.ok(reply.value, `api_request ${method} ${path_}: ${reply.error}`);
  return reply.value;
}

async function reload() {
  await session.request('POST', '/url', { url: 'larkspan://app/index.html' });
  await session.waitForWorkbench();
}

// Cookies a reply sets, as name → value.
function setCookies(response) {
  return Object.fromEntries(response.headers.getSetCookie().map((c) => c.split(';')[0].split(/=(.*)/s).slice(0, 2)));
}
const cookieHeader = (jar) => Object.entries(jar).map(([k, v]) => `${k}=${v}`).join('; ');

// A browser of the account's owner, somewhere else: signed up over the API, with its session cookie.
async function signUpElsewhere(name, email) {
  const response = await fetch(`${service.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name, email, password: 'correct horse battery' }),
  });
  assert.equal(response.status, 200, await response.text());
  const jar = setCookies(response);
  assert.ok(jar.larkspan_session, 'a session cookie');
  return jar;
}

// Opens the verification address in that browser and presses "Approve": the page's CSRF cookie and field
// travel back with the form, as a browser sends them.
async function approveOnDevicePage(url, jar) {
  const page = await fetch(url, { headers: { cookie: cookieHeader(jar) }, redirect: 'manual' });
  const html = await page.text();
  assert.equal(page.status, 200, html);
  Object.assign(jar, setCookies(page));
  const field = (name) => new RegExp(`name="${name}" value="([^"]*)"`).exec(html)?.[1];
  assert.ok(field('csrf') && jar.larkspan_csrf, 'a CSRF field and cookie');
  const form = new URLSearchParams({ csrf: field('csrf'), user_code: field('user_code'), decision: 'approve' });
  const decided = await fetch(`${service.url}/device`, {
    method: 'POST',
    headers: { cookie: cookieHeader(jar), origin: service.url, 'content-type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
    redirect: 'manual',
  });
  const text = await decided.text();
  assert.equal(decided.status, 200, text);
  assert.match(text, /Device approved/);
}

async function serviceSync(jar, method = 'GET', body) {
  const response = await fetch(`${service.url}/api/sync`, {
    method,
    headers: { cookie: cookieHeader(jar), 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} /api/sync answered ${response.status}`);
  return response.json();
}

// Every record of the page's store, and its local storage, as text.
function pageStorage() {
  return session.execAsync(`const done = arguments[0];
    const local = JSON.stringify(Object.entries(localStorage));
    const open = indexedDB.open('larkspan', 1);
    open.onerror = () => done({ error: String(open.error) });
    open.onsuccess = () => {
      const records = [];
      const cursor = open.result.transaction('state').objectStore('state').openCursor();
      cursor.onsuccess = () => {
        const c = cursor.result;
        if (c) {
          records.push([c.key, c.value]);
          c.continue();
        } else {
          open.result.close();
          done({ records, indexedDB: JSON.stringify(records), local, cookie: document.cookie, html: document.documentElement.outerHTML });
        }
      };
    };`);
}

function storeRecord(key) {
  return pageStorage().then((s) => s.records.find(([k]) => k === key)?.[1] ?? null);
}

function putStoreRecord(key, value) {
  return session.execAsync(`const [key, value, done] = arguments;
    const open = indexedDB.open('larkspan', 1);
    open.onsuccess = () => {
      const tx = open.result.transaction('state', 'readwrite');
      tx.objectStore('state').put(value, key);
      tx.oncomplete = () => { open.result.close(); done(true); };
      tx.onerror = () => done(String(tx.error));
    };`, key, value);
}

describe('desktop sign-in and sync through the host', () => {
  const name = 'Ada';
  const email = 'ada@example.com';
  let owner; // the account owner's browser elsewhere
  let user;

  it('forwards the providers request to the service; the account dialog shows the device sign-in', async () => {
    const direct = await (await fetch(`${service.url}/api/auth/providers`)).json();
    const reply = await proxied('/api/auth/providers');
    assert.equal(reply.status, 200);
    assert.deepEqual(JSON.parse(reply.body), direct);
    // Only what the page needs goes through; the browser-only sign-in is refused before any request.
    assert.deepEqual(await session.host('api_request', { path: '/api/auth/sign-in/email', method: 'POST', body: '{}' }), { error: 'API operation is not allowed' });

    assert.equal(await until(footerText, 'the footer'), 'Sign in');
    await session.click('.sidebar-footer .account-button');
    const dialog = await until(() => session.exec(`const d = document.querySelector('[role="dialog"]');
      return d && d.querySelector('.device-login button') ? { text: d.textContent, email: !!d.querySelector('input[type="email"]') } : null;`), 'the device form');
    assert.match(dialog.text, /Confirm this code matches the code in your Larkspan application\./);
    assert.match(dialog.text, /Continue in browser/);
    assert.equal(dialog.email, false, 'no e-mail form on the desktop');
  });

  it('signs in with the device flow: the code opens the service page, approval there signs the app in', async () => {
    await session.click('.device-login button');
    const code = await until(() => session.exec('return document.querySelector("[data-testid=user-code]")?.textContent'), 'the user code');
    const [url] = await until(() => opened().length && opened(), 'the verification address to be opened');
    assert.equal(url, `${service.url}/device?user_code=${code}`);
    assert.equal(opened().length, 1);
    assert.equal(await session.exec('return document.querySelector(".device-login button").disabled'), true);

    owner = await signUpElsewhere(name, email);
    // Polls before the approval leave no session behind.
    assert.equal(existsSync(sessionFile()), false);
    await approveOnDevicePage(url, owner);

    await until(async () => (await footerText()) === `${name} · Sign out`, 'the signed-in footer', 30000);
    assert.equal(await session.exec('return !!document.querySelector("[role=dialog]")'), false, 'the dialog closed');
    assert.equal(statSync(sessionFile()).mode & 0o777, 0o600);
    assert.equal(statSync(path.dirname(sessionFile())).mode & 0o777, 0o700);
  });

  it('checks the session through the proxy and never lets the token reach the page', async () => {
    const { token, userId } = JSON.parse(readFileSync(sessionFile(), 'utf8'));
    // The stored token is the live credential, so looking for it below is a real test.
    assert.ok(token.length >= 16);
    const asBearer = await (await fetch(`${service.url}/api/auth/get-session`, { headers: { authorization: `Bearer ${token}` } })).text();
    assert.equal(JSON.parse(asBearer).user.email, email);

    const reply = await proxied('/api/auth/get-session');
    assert.equal(reply.status, 200);
    const body = JSON.parse(reply.body);
    user = body.user;
    assert.deepEqual([user.id, user.name, user.email], [userId, name, email]);
    assert.equal(typeof body.session, 'object');
    assert.equal('token' in body.session, false);
    assert.equal(reply.body.includes(token), false);

    const storage = await pageStorage();
    assert.equal(storage.records.find(([k]) => k === 'profile.last')?.[1]?.id, userId, 'the store was read');
    for (const where of ['indexedDB', 'local', 'cookie', 'html']) assert.equal(storage[where].includes(token), false, `the token in ${where}`);
  });

  it('pulls a change made on another device of the account', async () => {
    const current = await serviceSync(owner);
    await serviceSync(owner, 'PUT', { revision: current.revision, document: doc(['official.json']) });
    assert.equal(await hasRow('official.json'), true);
    await reload();
    await until(async () => !(await hasRow('official.json')), 'official.json hidden by the pulled document');
    assert.equal(await hasRow('official.hash'), true);
  });

  it('pushes a local change through the proxy with the revision it was based on', async () => {
    const before = await serviceSync(owner);
    // A change as the manage screens store it: dirty, on top of the revision the page holds.
    const local = await until(() => storeRecord(`library.${user.id}`), 'the account record');
    assert.equal(local.revision, before.revision);
    await putStoreRecord(`library.${user.id}`, { ...local, document: doc(['official.hash']), dirty: true });
    await reload();
    const after = await until(async () => {
      const copy = await serviceSync(owner);
      return copy.revision !== before.revision && copy;
    }, 'the push to reach the service');
    assert.deepEqual([after.revision, after.document.hidden], [before.revision + 1, ['official.hash']]);
    await until(async () => !(await hasRow('official.hash')), 'official.hash hidden');
    assert.equal(await hasRow('official.json'), true);
    const stored = await until(async () => {
      const r = await storeRecord(`library.${user.id}`);
      return r && !r.dirty && r;
    }, 'the record clean again');
    assert.equal(stored.revision, after.revision);
  });

  it('signs out: the session file is gone, the service session ended, the footer offers sign-in', async () => {
    const { token } = JSON.parse(readFileSync(sessionFile(), 'utf8'));
    await session.click('.sidebar-footer .account-button');
    await until(async () => (await footerText()) === 'Sign in', 'the signed-out footer');
    await until(() => !existsSync(sessionFile()), 'auth/session.json removed');
    const asBearer = await (await fetch(`${service.url}/api/auth/get-session`, { headers: { authorization: `Bearer ${token}` } })).json();
    assert.equal(asBearer?.user ?? null, null, 'the token still works at the service');
    assert.equal(JSON.parse((await proxied('/api/auth/get-session')).body)?.user ?? null, null);
    // The account's document stays with the account; the guest's shows every tool.
    await until(() => hasRow('official.hash'), 'the guest document');
  });
});
