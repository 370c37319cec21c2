// Starts `larkspan serve` and a headless Chromium for end-to-end tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const binary = process.env.LARKSPAN_BIN || path.resolve(import.meta.dirname, '../../../build/larkspan');

export async function startServer(extraArgs = [], program = binary) {
  const child = spawn(program, ['serve', '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('larkspan serve did not start')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /running at (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`larkspan serve exited with ${code}`)));
  });
  const origin = new URL(url).origin;
  const key = new URLSearchParams(new URL(url).hash.slice(1)).get('key');
  return { url, origin, key, pid: child.pid, stop: () => child.kill('SIGTERM') };
}

// The launch address with a query: the key stays in the fragment, which is never sent to a server.
export function appUrl(server, query = '') {
  return `${server.origin}/${query ? `?${query}` : ''}#key=${server.key}`;
}

export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'larkspan-chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`].filter((a) => !a.startsWith('--user-data-dir')),
  });
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A fresh context with the app open at the launch address (plus `query`).
export async function openApp(browser, server, { query = '', locale, viewport = { width: 1674, height: 1050 } } = {}) {
  const context = await browser.newContext({ viewport });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (locale !== undefined) {
    await page.goto(server.url);
    await page.evaluate((l) => localStorage.setItem('larkspan.locale', l), locale);
    // Leaves the page, so that opening the same address again loads it afresh rather than only moving to the fragment.
    await page.goto('about:blank');
  }
  await page.goto(appUrl(server, query));
  await page.waitForSelector('.tool-row');
  return { context, page, errors };
}

// The document of a code editor, without its placeholder; null when there is no such editor.
export function editorText(page, bind) {
  return page.evaluate((b) => {
    const content = document.querySelector(`[data-editor="${b}"] .cm-content`);
    if (!content) return null;
    return [...content.querySelectorAll('.cm-line')]
      .map((line) => [...line.childNodes].filter((n) => !(n instanceof Element && n.classList.contains('cm-placeholder'))).map((n) => n.textContent).join(''))
      .join('\n');
  }, bind);
}

// Opens the app with custom packages already in the guest's workspace record, as an import would leave them.
// `requests` collects the address of every request the context makes, from the start; `failures` the
// address and reason of every one that failed (blocked by a policy, for example).
export async function openWithPackages(browser, server, packages, { query = '', viewport = { width: 1674, height: 1050 }, requests, failures } = {}) {
  const context = await browser.newContext({ viewport });
  if (requests) context.on('request', (r) => requests.push(r.url()));
  if (failures) context.on('requestfailed', (r) => failures.push([r.url(), r.failure()?.errorText ?? '']));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url);
  await page.waitForSelector('.tool-row');
  await page.evaluate(
    (tools) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('larkspan', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('state');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('state', 'readwrite');
          tx.objectStore('state').put({ revision: 0, dirty: false, document: { order: [], hidden: [], tools } }, 'library.guest');
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      }),
    packages.map((p) => ({ package: p, deletedAt: null })),
  );
  await page.goto('about:blank');
  await page.goto(appUrl(server, query));
  await page.waitForSelector('.tool-row');
  return { context, page, errors };
}
