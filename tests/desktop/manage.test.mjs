// End-to-end tests of the manage dialog in the desktop app: importing through the real GTK file chooser
// (answered with key presses through XTest) and applying a global shortcut from its field.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { binary, Desktop, missingProgram, until } from './harness.mjs';

const required = ['Xvfb', 'openbox', 'WebKitWebDriver', 'xdotool', 'xprop'];
const missing = await missingProgram(required);
if (missing) {
  console.log(`desktop manage end-to-end tests skipped: ${missing} is not installed (scripts/setup installs it)`);
  process.exit(77);
}

let desktop;
let session;
before(async () => {
  desktop = await Desktop.start();
  session = await desktop.launch();
});
after(async () => {
  await session?.quit().catch(() => {});
  await desktop?.stop();
});

const shortcutFile = () => path.join(desktop.dataDir, 'shortcut.txt');
const readShortcut = () => (existsSync(shortcutFile()) ? readFileSync(shortcutFile(), 'utf8') : null);
const statusText = () => session.exec('return document.querySelector("[data-testid=status-bar] .status-text")?.textContent ?? null');
const rowIds = () => session.exec('return [...document.querySelectorAll("nav .tool-row")].map((r) => r.dataset.toolId)');
const selected = () => session.exec('return document.querySelector("nav .tool-row[aria-current=page]")?.dataset.toolId ?? null');

async function openManage() {
  await session.exec('document.querySelector("button.manage-open").click()');
  await until(() => session.exec('return !!document.querySelector(".manage-dialog")'), 'the manage dialog');
}

async function dismissStatus() {
  await session.exec('document.querySelector("[data-testid=status-bar] .icon-button")?.click()');
}

const activeWindow = async () => (await desktop.x('xdotool', ['getactivewindow'])).trim();

// Presses "Import" and picks `file` in the GTK chooser by typing its path into the location field.
// The chooser carries the app's title too, so it is told apart as the window that takes focus.
async function importThroughChooser(file) {
  const main = await activeWindow();
  await until(() => session.exec('return !document.querySelector(".manage-toolbar button:first-child").disabled'), 'Import enabled');
  await session.click('.manage-toolbar button:first-child');
  const id = await until(async () => {
    const now = await activeWindow();
    return now !== main ? now : null;
  }, 'the file chooser');
  // Keys sent before the chooser's widgets take input are lost, so the path is typed again until it closes;
  // ctrl+a makes each attempt replace what an earlier one left in the location field.
  await until(async () => {
    await desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+l', 'ctrl+a']);
    await desktop.x('xdotool', ['type', '--delay', '20', file]);
    await desktop.x('xdotool', ['key', 'Return']);
    return until(async () => (await activeWindow()) !== id, 'the chooser to close', 3000).catch(() => false);
  }, 'the chooser to take the path', 60000);
}

describe('manage dialog', () => {
  before(openManage);

  it('imports an exported official package as a user tool and selects it', async () => {
    const { stdout } = await promisify(execFile)(binary, ['export', 'official.json'], { env: desktop.env });
    const file = path.join(desktop.root, 'exported-json.larkspan.json');
    writeFileSync(file, stdout);
    const before = await rowIds();
    await importThroughChooser(file);
    await until(async () => (await statusText()) === 'Tool imported', '"Tool imported"');
    const added = (await rowIds()).filter((id) => !before.includes(id));
    assert.equal(added.length, 1, `one new row: ${added}`);
    assert.match(added[0], /^user\./);
    assert.equal(await selected(), added[0]);
  });

  it('refuses a file one byte over 10 MiB and changes nothing', async () => {
    await dismissStatus();
    const file = path.join(desktop.root, 'too-big.larkspan.json');
    writeFileSync(file, Buffer.alloc(10 * 1024 * 1024 + 1, 0x20));
    const [rows, current] = [await rowIds(), await selected()];
    await importThroughChooser(file);
    await until(async () => (await statusText()) === 'File exceeds 10 MiB', '"File exceeds 10 MiB"');
    assert.deepEqual(await rowIds(), rows);
    assert.equal(await selected(), current);
  });

  describe('shortcut field', () => {
    async function apply(text) {
      await dismissStatus();
      const field = await session.find('#manage-shortcut-field');
      await session.request('POST', `/element/${field}/clear`, {});
      await session.request('POST', `/element/${field}/value`, { text });
      assert.equal(await session.exec('return document.querySelector("#manage-shortcut-field").value'), text);
      await session.click('.manage-shortcut button[type=submit]');
      return until(statusText, `the outcome of applying ${text}`);
    }

    it('saves a valid accelerator to the host', async () => {
      assert.equal(await apply('Ctrl+Alt+M'), 'Saved');
      assert.equal(readShortcut(), 'Ctrl+Alt+M');
    });

    it('shows the host refusal and keeps the stored shortcut', async () => {
      const cases = [
        ['Space+Ctrl', 'Invalid shortcut'],
        ['Ctrl+Alt+', 'Invalid shortcut'],
      ];
      for (const [text, message] of cases) {
        assert.equal(await apply(text), message, text);
        assert.equal(readShortcut(), 'Ctrl+Alt+M', text);
      }
    });
  });
});
