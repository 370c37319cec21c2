// The real account service for end-to-end suites (web mode and desktop alike), and the page's
// IndexedDB store read and written from the tests.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const serviceBinary = process.env.LARKSPAN_SERVICE_BIN || path.resolve(import.meta.dirname, '../../../build/larkspan-service');

// A free loopback port: the page's origin must be known to the service before the page exists.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts larkspan-service on a free port with a fresh data folder (or `data`), allowing `allowOrigin`
// and serving `releases` when given. halt() ends the process and keeps its data, as an outage would;
// restart() brings it back at the same address.
export async function startService({ allowOrigin, releases, data } = {}) {
  const folder = data ?? mkdtempSync(path.join(tmpdir(), 'larkspan-service-'));
  const options = ['--data', folder];
  if (allowOrigin) options.push('--allow-origin', allowOrigin);
  if (releases) options.push('--releases', releases);
  let child;
  const launch = (listen) => {
    child = spawn(serviceBinary, [...options, '--listen', listen], { stdio: ['ignore', 'pipe', 'inherit'] });
    return new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('larkspan-service did not start')), 20000);
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const match = /service at (\S+)/.exec(out);
        if (match) {
          clearTimeout(timer);
          resolve(match[1].replace(/\/+$/, ''));
        }
      });
      child.on('exit', (code) => reject(new Error(`larkspan-service exited with ${code}`)));
    });
  };
  const url = await launch('127.0.0.1:0');
  return {
    url,
    admin: (...args) => execFileSync(serviceBinary, ['--data', folder, ...args]),
    halt: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      }),
    restart: async () => {
      const again = await launch(new URL(url).host);
      if (again !== url) throw new Error(`larkspan-service came back at ${again}, not ${url}`);
    },
    stop: () => {
      child.kill('SIGTERM');
      if (!data) rmSync(folder, { recursive: true, force: true });
    },
  };
}

// The value of `key` in the page's store ("larkspan" database, "state" table), or null.
export function storeValue(page, key) {
  return page.evaluate(
    (k) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('larkspan', 1);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const get = open.result.transaction('state').objectStore('state').get(k);
          get.onsuccess = () => {
            open.result.close();
            resolve(get.result ?? null);
          };
        };
      }),
    key,
  );
}
