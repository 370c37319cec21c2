// Runs the desktop app under a private X server and drives it through WebKitWebDriver.
// Everything it starts (Xvfb, openbox, the driver and the app) lives in one temporary folder
// and ends with `stop()`.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const binary = process.env.LARKSPAN_BIN || path.resolve(import.meta.dirname, '../../build/larkspan');

// Names the first required program that is not on PATH, or null.
export async function missingProgram(names) {
  for (const name of names) {
    try {
      await run('sh', ['-c', `command -v ${name}`]);
    } catch {
      return name;
    }
  }
  return null;
}

// Polls `probe` until it returns something truthy; fails with `what` after `ms`.
export async function until(probe, what, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// HOME and the XDG folders in a temporary folder; no session bus, no accessibility bus.
function privateEnvironment(root) {
  const dirs = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'runtime' };
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:', NO_AT_BRIDGE: '1', GTK_A11Y: 'none' };
  for (const [name, dir] of Object.entries(dirs)) {
    env[name] = path.join(root, dir);
    mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  delete env.WAYLAND_DISPLAY;
  return env;
}

export class Desktop {
  // `env` adds variables for everything started here, the app included (it inherits the driver's).
  static async start({ env = {} } = {}) {
    const desktop = new Desktop();
    Object.assign(desktop.env, env);
    try {
      await desktop.#start();
    } catch (error) {
      await desktop.stop();
      throw error;
    }
    return desktop;
  }

  root = mkdtempSync(path.join(tmpdir(), 'larkspan-desktop-'));
  env = privateEnvironment(this.root);
  children = [];
  driverUrl = '';

  get dataDir() {
    return path.join(this.env.XDG_DATA_HOME, 'com.larkspan.desktop');
  }

  spawnChild(command, args, options = {}) {
    const child = spawn(command, args, { env: this.env, stdio: 'ignore', ...options });
    child.on('error', () => {});
    this.children.push(child);
    return child;
  }

  async #start() {
    // Xvfb picks a free display and writes its number to file descriptor 3.
    const xvfb = this.spawnChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const display = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
      xvfb.stdio[3].on('data', (chunk) => {
        out += chunk;
        if (out.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${out.trim()}`);
        }
      });
      xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
    });
    this.env.DISPLAY = display;
    // A window manager, so keep-above and focus behave as on a desktop.
    this.spawnChild('openbox', ['--sm-disable']);
    await until(async () => (await this.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'), 'openbox');

    const port = await freePort();
    this.spawnChild('WebKitWebDriver', [`--port=${port}`]);
    this.driverUrl = `http://127.0.0.1:${port}`;
    await until(async () => (await fetch(`${this.driverUrl}/status`)).ok, 'WebKitWebDriver');
  }

  // Makes a small script the default handler of http and https addresses in this private environment,
  // so the app's URL opener (GIO's default handler) appends each address to a file instead of starting
  // a browser. Call before launch(); returns a function that yields the addresses opened so far.
  captureOpenedUrls() {
    const log = path.join(this.root, 'opened-urls.txt');
    const script = path.join(this.root, 'open-url.sh');
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
    const applications = path.join(this.env.XDG_DATA_HOME, 'applications');
    mkdirSync(applications, { recursive: true });
    writeFileSync(path.join(applications, 'larkspan-test-opener.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
    writeFileSync(path.join(this.env.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=larkspan-test-opener.desktop\nx-scheme-handler/https=larkspan-test-opener.desktop\n');
    return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  }

  // Runs an X client program on this display and returns its standard output.
  async x(program, args) {
    const { stdout } = await run(program, args, { env: this.env });
    return stdout;
  }

  // Saves the whole screen as a PNG: xwd's true-colour dump (24 or 32 bits a pixel), re-encoded here.
  async screenshot(file) {
    const { stdout: xwd } = await run('xwd', ['-root', '-silent'], { env: this.env, encoding: 'buffer', maxBuffer: 64 << 20 });
    const headerSize = xwd.readUInt32BE(0);
    const [width, height] = [xwd.readUInt32BE(16), xwd.readUInt32BE(20)];
    const lsbFirst = xwd.readUInt32BE(28) === 0;
    const [bitsPerPixel, bytesPerLine, colours] = [xwd.readUInt32BE(44), xwd.readUInt32BE(48), xwd.readUInt32BE(76)];
    if (bitsPerPixel !== 24 && bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
    const step = bitsPerPixel / 8;
    const skip = step - 3; // the unused byte of a 32-bit pixel, first in most-significant-first order
    const pixels = xwd.subarray(headerSize + colours * 12);
    const raw = Buffer.alloc((width * 3 + 1) * height);
    for (let y = 0; y < height; y++) {
      const row = y * (width * 3 + 1);
      for (let x = 0; x < width; x++) {
        const p = y * bytesPerLine + x * step;
        const [r, g, b] = lsbFirst ? [pixels[p + 2], pixels[p + 1], pixels[p]] : [pixels[p + skip], pixels[p + skip + 1], pixels[p + skip + 2]];
        raw[row + 1 + x * 3] = r;
        raw[row + 2 + x * 3] = g;
        raw[row + 3 + x * 3] = b;
      }
    }
    const chunk = (type, data) => {
      const head = Buffer.alloc(8);
      head.writeUInt32BE(data.length, 0);
      head.write(type, 4, 'latin1');
      const crc = Buffer.alloc(4);
      crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
      return Buffer.concat([head, data, crc]);
    };
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr.set([8, 2, 0, 0, 0], 8);
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
      chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
    writeFileSync(file, png);
  }

  async stop() {
    for (const child of this.children.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
    await sleep(200);
    rmSync(this.root, { recursive: true, force: true });
  }

  // Starts the app in a new WebDriver session and waits for the workbench's tool list.
  async launch() {
    const session = new Session(this);
    await session.create();
    return session;
  }
}

export class WebDriverError extends Error {}

export class Session {
  constructor(desktop) {
    this.desktop = desktop;
    this.id = null;
  }

  async request(method, route, body) {
    const url = this.id ? `${this.desktop.driverUrl}/session/${this.id}${route}` : `${this.desktop.driverUrl}${route}`;
    const response = await fetch(url, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new WebDriverError(`${method} ${route}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  }

  async create() {
    const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } };
    const value = await this.request('POST', '/session', { capabilities });
    this.id = value.sessionId;
    this.main = await this.request('GET', '/window');
    await this.waitForWorkbench();
  }

  async quit() {
    if (!this.id) return;
    try {
      await this.request('DELETE', '');
    } finally {
      this.id = null;
    }
  }

  waitForWorkbench() {
    return until(() => this.exec('return document.querySelectorAll("nav .tool-row").length'), 'the tool list');
  }

  exec(script, ...args) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  execAsync(script, ...args) {
    return this.request('POST', '/execute/async', { script, args });
  }

  // Calls a host command through the page's message bridge: {value} or {error: message}.
  host(command, args = {}) {
    return this.execAsync(
      `const done = arguments[2];
       window.webkit.messageHandlers.larkspan.postMessage({ command: arguments[0], args: arguments[1] })
         .then((value) => done({ value: value === undefined ? null : value }), (e) => done({ error: e && e.message !== undefined ? e.message : String(e) }));`,
      command,
      args,
    );
  }

  handles() {
    return this.request('GET', '/window/handles');
  }

  switchTo(handle) {
    return this.request('POST', '/window', { handle });
  }

  async newWindow() {
    return (await this.request('POST', '/window/new', { type: 'window' })).handle;
  }

  async find(css) {
    const element = await this.request('POST', '/element', { using: 'css selector', value: css });
    return Object.values(element)[0];
  }

  async click(css) {
    await this.request('POST', `/element/${await this.find(css)}/click`, {});
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }
}
