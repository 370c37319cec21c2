// End-to-end tests of the desktop app: the real program under Xvfb and openbox, driven through
// WebKitWebDriver, with key presses sent through XTest (xdotool) and window state read from X.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { binary, Desktop, missingProgram, until } from './harness.mjs';

const required = ['Xvfb', 'openbox', 'WebKitWebDriver', 'xdotool', 'xprop', 'python3'];
const missing = await missingProgram(required);
if (missing) {
  console.log(`desktop end-to-end tests skipped: ${missing} is not installed (scripts/setup installs it)`);
  process.exit(77);
}

const DEFAULT = 'CommandOrControl+Shift+Space';
const settle = (ms = 1000) => new Promise((resolve) => setTimeout(resolve, ms));

let desktop;
before(async () => {
  desktop = await Desktop.start();
});
after(async () => {
  await desktop?.stop();
});

const shortcutFile = () => path.join(desktop.dataDir, 'shortcut.txt');
const readShortcut = () => (existsSync(shortcutFile()) ? readFileSync(shortcutFile(), 'utf8') : null);

// X windows titled "Larkspan" that are mapped, with their sizes.
async function mappedWindows() {
  const ids = (await desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Larkspan$']).catch(() => '')).split('\n').filter(Boolean);
  const windows = [];
  for (const id of ids) {
    const shell = await desktop.x('xdotool', ['getwindowgeometry', '--shell', id]);
    windows.push({ id, width: Number(/WIDTH=(\d+)/.exec(shell)[1]), height: Number(/HEIGHT=(\d+)/.exec(shell)[1]) });
  }
  return windows;
}

async function mainXWindow() {
  const main = (await mappedWindows()).filter((w) => w.width === 1674 && w.height === 1050);
  assert.equal(main.length, 1, 'exactly one main window');
  return main[0].id;
}

async function press(keys) {
  await desktop.x('xdotool', ['key', keys]);
}

// The main window's page visibility, which follows the window being shown or hidden.
async function mainVisibility(session) {
  await session.switchTo(session.main);
  return session.exec('return document.visibilityState');
}

async function expectMain(session, state, what) {
  await until(async () => (await mainVisibility(session)) === state, `${what}: main window ${state}`, 8000);
}

// One press of a working shortcut hides the main window, the next shows it again.
async function expectToggles(session, keys) {
  await expectMain(session, 'visible', 'before the press');
  await press(keys);
  await expectMain(session, 'hidden', `after pressing ${keys}`);
  // A handler running twice per press would already have shown it again.
  await settle(500);
  assert.equal(await mainVisibility(session), 'hidden', `${keys} toggled once`);
  await press(keys);
  await expectMain(session, 'visible', `after pressing ${keys} again`);
}

async function expectNoToggle(session, keys) {
  await press(keys);
  await settle();
  assert.equal(await mainVisibility(session), 'visible', `${keys} does nothing`);
}

// Holds a grab of a combination as another X client, until released.
async function grabElsewhere(modifiers, key) {
  const child = spawn('python3', [path.join(import.meta.dirname, 'grab_key.py'), modifiers, key], {
    env: desktop.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => String(chunk).includes('grabbed') && resolve());
    child.on('exit', (code) => reject(new Error(`grab_key exited with ${code}`)));
  });
  return () => child.stdin.end();
}

async function noAppWindows() {
  await until(async () => (await mappedWindows()).length === 0, 'the app to end');
}

// Ends the session, then starts the app anew with `stored` as the shortcut file.
async function relaunch(session, stored) {
  await session.quit();
  await noAppWindows();
  writeFileSync(shortcutFile(), stored);
  return desktop.launch();
}

const editorText = (session, bind) =>
  session.exec(
    `const content = document.querySelector('[data-editor="' + arguments[0] + '"] .cm-content');
     return content ? [...content.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n') : null;`,
    bind,
  );

describe('desktop app', () => {
  let session;
  let popOuts = [];

  before(async () => {
    session = await desktop.launch();
  });
  after(async () => {
    await session?.quit().catch(() => {});
  });

  it('writes the default shortcut on a first start', () => {
    assert.equal(readShortcut(), DEFAULT);
  });

  it('loads the workbench and formats JSON through the native runner', async () => {
    const { value: official } = await session.host('catalog');
    assert.ok(official.length > 0);
    assert.equal(await session.exec('return document.querySelectorAll("nav .tool-row").length'), official.length);
    assert.equal(await session.exec('return document.documentElement.dataset.host'), 'desktop');
    await session.request('POST', '/url', { url: 'larkspan://app/index.html?tool=official.json' });
    await session.waitForWorkbench();
    await until(() => session.exec('return !!document.querySelector(\'[data-editor="input"] .cm-content\')'), 'the JSON tool');
    // Inserted as one text input, as a paste would; key-by-key typing races the editor's bracket pairing.
    await session.click('[data-editor="input"] .cm-content');
    await session.exec('document.execCommand("insertText", false, arguments[0])', '{"a":[1,2],"b":{"c":true}}');
    assert.equal(await editorText(session, 'input'), '{"a":[1,2],"b":{"c":true}}');
    const output = await until(async () => {
      const text = await editorText(session, 'output');
      return text && text.includes('"c": true') ? text : null;
    }, 'formatted output');
    assert.equal(output, '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {\n    "c": true\n  }\n}');
    if (process.env.LARKSPAN_SCREENSHOTS) {
      const file = path.join(process.env.LARKSPAN_SCREENSHOTS, 'desktop-main-xvfb.png');
      // The page is drawn into the X window a little after its DOM has the result.
      await settle(2000);
      await desktop.screenshot(file);
    }
  });

  it('refuses inline scripts, eval and network addresses by its content security policy', async () => {
    let requests = 0;
    const server = http.createServer((_, res) => {
      requests += 1;
      res.end('{}');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const target = `http://127.0.0.1:${server.address().port}/api/auth/get-session`;
    try {
      const outcome = await session.execAsync(
        `const [target, done] = arguments;
         const violations = [];
         document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
         const script = document.createElement('script');
         script.textContent = 'window.__inlineRan = true;';
         document.head.append(script);
         let evalRan = false;
         try { evalRan = eval('true'); } catch {}
         const img = new Image();
         const image = new Promise((resolve) => { img.onload = () => resolve(img.naturalWidth); img.onerror = () => resolve(0); });
         img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
         Promise.all([fetch(target).then(() => 'fetched', () => 'refused'), image]).then(([network, imageWidth]) =>
           setTimeout(() => done({ inline: window.__inlineRan === true, evalRan, network, imageWidth, violations }), 200));`,
        target,
      );
      assert.equal(outcome.inline, false, 'inline script ran');
      assert.equal(outcome.evalRan, false, 'eval ran');
      assert.equal(outcome.network, 'refused');
      assert.equal(requests, 0, 'the network address was reached');
      assert.equal(outcome.imageWidth, 1, 'a data: image displays');
      for (const directive of ['script-src', 'connect-src']) assert.ok(outcome.violations.includes(directive), `${directive} in ${outcome.violations}`);
    } finally {
      server.close();
    }
  });

  it('pins the main window on top and a second toggle restores it', async () => {
    const id = await mainXWindow();
    const above = async () => (await desktop.x('xprop', ['-id', id, '_NET_WM_STATE'])).includes('_NET_WM_STATE_ABOVE');
    assert.equal(await above(), false);
    const pin = 'button[aria-label="Pin on top"]';
    await session.click(pin);
    await until(above, 'keep-above set');
    assert.deepEqual(await session.host('window_is_always_on_top'), { value: true });
    await session.click(pin);
    await until(async () => !(await above()), 'keep-above cleared');
    assert.deepEqual(await session.host('window_is_always_on_top'), { value: false });
  });

  it('pops a tool out into a window of its own, a new one each time', async () => {
    await session.click('nav .tool-row[data-tool-id="official.url"]');
    const before = await session.handles();
    const button = 'button[aria-label="Open in separate window"]';
    await session.click(button);
    await session.click(button);
    const handles = await until(async () => {
      const now = await session.handles();
      return now.length === before.length + 2 ? now : null;
    }, 'two pop-out windows');
    popOuts = handles.filter((h) => !before.includes(h));
    for (const handle of popOuts) {
      await session.switchTo(handle);
      await session.waitForWorkbench();
      assert.equal(await session.exec('return location.href'), 'larkspan://app/index.html?tool=official.url');
      const selected = await until(() => session.exec('return document.querySelector(".tool-row[aria-current=page]")?.dataset.toolId'), 'a selected tool');
      assert.equal(selected, 'official.url');
      // A pop-out may use the platform like the main window.
      assert.deepEqual(await session.host('window_is_always_on_top'), { value: false });
    }
    const sizes = async () => (await mappedWindows()).map((w) => `${w.width}x${w.height}`).sort().join(' ');
    await until(async () => (await sizes()) === '1100x800 1100x800 1674x1050', 'two 1100x800 pop-outs beside the main window');
    await session.switchTo(session.main);
  });

  it('refuses pop-out ids outside the allowed set or longer than 120 bytes', async () => {
    const cases = [
      ['official_url', 'Invalid tool ID'],
      ['a/b', 'Invalid tool ID'],
      ['a?b', 'Invalid tool ID'],
      ['a b', 'Invalid tool ID'],
      ['x'.repeat(121), 'Invalid tool ID'],
      ['é', 'Invalid tool ID'],
    ];
    const before = await session.handles();
    for (const [toolId, message] of cases) assert.deepEqual(await session.host('pop_out', { toolId }), { error: message }, toolId);
    assert.equal((await session.handles()).length, before.length);

    assert.deepEqual(await session.host('pop_out', { toolId: 'x'.repeat(120) }), { value: null });
    const opened = await until(async () => (await session.handles()).find((h) => !before.includes(h)), 'the 120-byte pop-out');
    popOuts.push(opened);
  });

  it('lets a window with another label call host commands but no platform operation', async () => {
    const platform = [
      ['clipboard_read_text', {}],
      ['clipboard_write_text', { text: 'x' }],
      ['clipboard_read_image', {}],
      ['open_file', {}],
      ['save_file', { name: 'a.txt', text: 'x' }],
      ['open_external', { url: 'https://example.org' }],
      ['window_is_always_on_top', {}],
      ['window_set_always_on_top', { value: true }],
      ['window_start_drag', { x: 1, y: 1 }],
    ];
    const other = await session.newWindow();
    assert.ok(![session.main, ...popOuts].includes(other), 'a new browsing context');
    await session.switchTo(other);
    await session.waitForWorkbench();
    for (const [command, args] of platform) {
      assert.deepEqual(await session.host(command, args), { error: `This window may not use ${command}` }, command);
    }
    const before = await session.handles();
    assert.deepEqual(await session.host('pop_out', { toolId: 'official.json' }), { value: null });
    assert.deepEqual(await session.host('set_shortcut', { shortcut: 'Space+Ctrl' }), { error: 'Invalid shortcut' });
    await until(async () => (await session.handles()).length === before.length + 1, 'the pop-out opened from the other window');
    // The same call from the main window is allowed.
    await session.switchTo(session.main);
    assert.deepEqual(await session.host('window_is_always_on_top'), { value: false });
  });

  it('toggles the main window once per press and leaves pop-outs alone', async () => {
    await expectMain(session, 'visible', 'at the start');
    await press('ctrl+shift+space');
    await expectMain(session, 'hidden', 'after the press');
    await session.switchTo(popOuts[0]);
    assert.equal(await session.exec('return document.visibilityState'), 'visible');
    await press('ctrl+shift+space');
    await expectMain(session, 'visible', 'after the second press');
  });

  it('keeps one registration when the active combination is applied again, stored as typed', async () => {
    assert.deepEqual(await session.host('set_shortcut', { shortcut: ' ctrl + shift + space ' }), { value: null });
    assert.equal(readShortcut(), ' ctrl + shift + space ');
    await expectToggles(session, 'ctrl+shift+space');
  });

  it('refuses a combination grabbed by another client and keeps the old one working', async () => {
    const release = await grabElsewhere('control+alt', 'k');
    try {
      assert.deepEqual(await session.host('set_shortcut', { shortcut: 'Ctrl+Alt+K' }), { error: 'Shortcut is already in use' });
      assert.equal(readShortcut(), ' ctrl + shift + space ');
      await expectToggles(session, 'ctrl+shift+space');
    } finally {
      release();
    }
  });

  it('moves to a new combination and releases the old one', async () => {
    assert.deepEqual(await session.host('set_shortcut', { shortcut: 'Ctrl+Alt+J' }), { value: null });
    assert.equal(readShortcut(), 'Ctrl+Alt+J');
    await expectToggles(session, 'ctrl+alt+j');
    await expectNoToggle(session, 'ctrl+shift+space');
  });

  it('restores the stored shortcut at the next start, line break included', async () => {
    session = await relaunch(session, 'Ctrl+Alt+J\n');
    assert.equal(readShortcut(), 'Ctrl+Alt+J\n');
    await expectToggles(session, 'ctrl+alt+j');
  });

  it('does nothing on a press once the main window is closed, with a pop-out still open', async () => {
    const before = await session.handles();
    assert.deepEqual(await session.host('pop_out', { toolId: '' }), { value: null });
    const popOut = await until(async () => (await session.handles()).find((h) => !before.includes(h)), 'the pop-out');
    await session.switchTo(session.main);
    await session.request('DELETE', '/window');
    await until(async () => (await mappedWindows()).length === 1, 'only the pop-out left');
    await press('ctrl+alt+j');
    await settle();
    const windows = await mappedWindows();
    assert.deepEqual(windows.map((w) => `${w.width}x${w.height}`), ['1100x800']);
    await session.switchTo(popOut);
    assert.equal(await session.exec('return document.visibilityState'), 'visible');
    // The empty id shows a tool and the address names it; the app still answers.
    assert.match(await session.exec('return location.href'), /^larkspan:\/\/app\/index\.html\?tool=official\.[a-z0-9-]+$/);
    assert.deepEqual(await session.host('window_is_always_on_top'), { value: false });
  });

  it('starts without a shortcut when the stored text is invalid, and keeps the text', async () => {
    session = await relaunch(session, 'Space+Shift');
    assert.equal(readShortcut(), 'Space+Shift');
    await expectNoToggle(session, 'ctrl+shift+space');
    await expectNoToggle(session, 'shift+space');
  });
});

describe('start-up trace', () => {
  // LARKSPAN_TRACE=1: the timeline the start-up bench reads, from the host and from the page, in causal order.
  it('prints every milestone once, in order, up to the workbench drawn', async () => {
    const data = path.join(desktop.root, 'traced-data');
    const app = spawn(binary, [], { env: { ...desktop.env, LARKSPAN_TRACE: '1', XDG_DATA_HOME: data }, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    app.stderr.on('data', (chunk) => (err += chunk));
    try {
      await until(() => err.includes(' page: workbench drawn\n'), 'the page to report the workbench drawn', 60000);
    } finally {
      app.kill('SIGTERM');
    }
    const stamps = [...err.matchAll(/^larkspan-trace +([\d.]+) ms (.*)$/gm)].map((m) => ({ ms: Number(m[1]), what: m[2] }));
    const order = ['main', 'gtk initialised', 'configuration built', 'web context created', 'page load requested', 'window shown',
      'load started (web process up)', 'load committed', 'page: workbench rendered', 'page: workbench drawn'];
    const found = [...order, 'page: DOM content loaded'].map((what) => stamps.filter((s) => s.what === what));
    assert.deepEqual(found.map((f) => f.length), found.map(() => 1), JSON.stringify(stamps));
    const at = (what) => stamps.find((s) => s.what === what).ms;
    const times = order.map(at);
    assert.deepEqual(times, [...times].sort((a, b) => a - b));
    assert.ok(at('load committed') <= at('page: DOM content loaded') && at('page: DOM content loaded') <= at('page: workbench rendered'));
    // The catalog and the configuration come with the page, so the first frame waits for no bridge call.
    assert.deepEqual(stamps.filter((s) => /^bridge: (catalog|config) /.test(s.what)), []);
    assert.ok(stamps.some((s) => /^served \/assets\/index\.[0-9a-f]{12}\.js$/.test(s.what)));
  });
});
