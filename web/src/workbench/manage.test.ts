import { describe, expect, it, vi } from 'vitest';
import type { Api, Store } from '../account/service';
import type { CoreCall } from '../bridge/runClient';
import { table, type StringKey } from '../i18n';
import type { Package, WorkspaceDocument } from './lists';
import { ManageActions, mergeGuestTools, moveTool, rowControls, toggleHidden } from './manage';
import { OfficialReleases } from './releases';

function pkg(id: string): Package {
  return { definition: { id, version: '1.0.0', title: { en: id, 'zh-CN': id }, icon: 'x', keywords: [], initialState: {}, ui: { type: 'stack' }, autoRun: true, samples: [] }, script: '' };
}

const doc = (over: Partial<WorkspaceDocument> = {}): WorkspaceDocument => ({ order: [], hidden: [], tools: [], ...over });
const ids = (tools: Package[]) => tools.map((p) => p.definition.id);

describe('row controls', () => {
  const ordered = ['official.a', 'official.b', 'user.c'].map(pkg);
  const signedIn = { signedIn: true, ready: true };

  it.each([
    ['first row, signed in', 0, signedIn, { up: false, down: true, toggle: true, removable: false }],
    ['middle row, signed in', 1, signedIn, { up: true, down: true, toggle: true, removable: false }],
    ['last row (custom), signed in', 2, signedIn, { up: true, down: false, toggle: true, removable: true }],
    ['signed out', 1, { signedIn: false, ready: true }, { up: false, down: false, toggle: false, removable: false }],
    ['signed out, custom row', 2, { signedIn: false, ready: true }, { up: false, down: false, toggle: false, removable: true }],
    ['workspace not loaded', 1, { signedIn: true, ready: false }, { up: false, down: false, toggle: false, removable: false }],
  ])('%s', (_name, index, access, expected) => expect(rowControls(ordered, index, [], access)).toMatchObject(expected));

  it('marks hidden rows so their button reads Show', () => {
    expect(rowControls(ordered, 1, ['official.b'], signedIn).hidden).toBe(true);
    expect(rowControls(ordered, 0, ['official.b'], signedIn).hidden).toBe(false);
  });
});

describe('document edits', () => {
  const ordered = ['official.a', 'official.b', 'official.c'].map(pkg);

  it('a move writes the whole order, hidden tools included', () => {
    const moved = moveTool(doc({ hidden: ['official.c'] }), ordered, 'official.c', -1);
    expect(moved).toEqual(doc({ hidden: ['official.c'], order: ['official.a', 'official.c', 'official.b'] }));
    expect(moveTool(doc(), ordered, 'official.a', -1)).toBeNull();
    expect(moveTool(doc(), ordered, 'official.c', 1)).toBeNull();
  });

  it('hide appends, show takes the id out', () => {
    expect(toggleHidden(doc({ hidden: ['x'] }), 'y').hidden).toEqual(['x', 'y']);
    expect(toggleHidden(doc({ hidden: ['x', 'y'] }), 'x').hidden).toEqual(['y']);
  });

  it('merging adds only guest tools whose ids the account holds neither live nor removed', () => {
    const account = doc({ tools: [{ package: pkg('user.live'), deletedAt: null }, { package: pkg('user.gone'), deletedAt: 5 }] });
    const merged = mergeGuestTools(account, ['user.live', 'user.gone', 'user.new'].map(pkg));
    expect(merged.tools.map((t) => [t.package.definition.id, t.deletedAt])).toEqual([
      ['user.live', null],
      ['user.gone', 5],
      ['user.new', null],
    ]);
    expect(mergeGuestTools(account, [pkg('user.gone')])).toBe(account);
  });
});

// The manage actions with the core, the files and the workbench replaced by recorders.
function setup({ core = (async () => null) as unknown as CoreCall, file = { name: 'a.larkspan.json', content: '{}' } as { name: string; content: string } | null } = {}) {
  let document = doc();
  let selected = 'official.json';
  const seen = { updates: [] as WorkspaceDocument[], notices: [] as StringKey[], errors: [] as string[], saved: [] as unknown[] };
  const requests: string[] = [];
  const api: Api = async (path) => {
    requests.push(path);
    return { status: 404, ok: false, text: async () => '' };
  };
  const store: Store = { read: async (_k, fallback) => fallback, write: async () => {} };
  let key = 'KEY';
  const releases = new OfficialReleases({ api, store, core, key: () => key });
  const actions = new ManageActions({
    core,
    document: () => document,
    update: (d) => {
      document = d;
      seen.updates.push(d);
    },
    openFile: async () => file ?? undefined,
    saveFile: async (...args) => void seen.saved.push(args),
    setShortcut: async (s) => {
      if (s === 'Bogus+Key') throw 'Invalid shortcut: Bogus+Key';
    },
    now: () => 1234,
    selected: () => selected,
    select: (id) => (selected = id),
    releases,
    notice: (k) => seen.notices.push(k),
    error: (m) => seen.errors.push(m),
    text: (k) => table('en')[k],
  });
  return {
    actions,
    seen,
    requests,
    get document() {
      return document;
    },
    setDocument: (d: WorkspaceDocument) => (document = d),
    get selected() {
      return selected;
    },
    select: (id: string) => (selected = id),
    noKey: () => (key = ''),
  };
}

describe('import', () => {
  it('updates the document, selects the imported tool and says so', async () => {
    const imported = doc({ tools: [{ package: pkg('user.x'), deletedAt: null }] });
    const core = vi.fn(async () => ({ document: imported, id: 'user.x' }));
    const s = setup({ core: core as unknown as CoreCall });
    await s.actions.importTool();
    expect(core).toHaveBeenCalledWith('import_package', { text: '{}', document: doc() });
    expect([s.document, s.selected, s.seen.notices, s.seen.errors]).toEqual([imported, 'user.x', ['importSuccess'], []]);
  });

  it.each([
    ['the core refuses the text', 'line 1, column 1: unexpected character', 'line 1, column 1: unexpected character'],
    ['a failure without a message', '', 'Select a valid .larkspan.json package'],
  ])('%s: one message, the document unchanged', async (_name, thrown, shown) => {
    const s = setup({ core: (async () => Promise.reject(thrown)) as unknown as CoreCall });
    await s.actions.importTool();
    expect([s.seen.updates, s.seen.errors, s.selected]).toEqual([[], [shown], 'official.json']);
  });

  it('does nothing when no file is chosen', async () => {
    const core = vi.fn();
    const s = setup({ core: core as unknown as CoreCall, file: null });
    await s.actions.importTool();
    expect([core.mock.calls, s.seen.updates, s.seen.errors, s.seen.notices]).toEqual([[], [], [], []]);
  });

  it('imports again into a document a sync replaced meanwhile, so the pulled copy is kept', async () => {
    const pulled = doc({ order: ['official.hash'] });
    let s: ReturnType<typeof setup>;
    const core = vi.fn(async (_c: string, args: { document: WorkspaceDocument }) => {
      if (core.mock.calls.length === 1) s.setDocument(pulled);
      return { document: { ...args.document, tools: [{ package: pkg('user.x'), deletedAt: null }] }, id: 'user.x' };
    });
    s = setup({ core: core as unknown as CoreCall });
    await s.actions.importTool();
    expect(core).toHaveBeenCalledTimes(2);
    expect(s.seen.updates).toEqual([{ ...pulled, tools: [{ package: pkg('user.x'), deletedAt: null }] }]);
  });
});

describe('export and remove', () => {
  it('export saves the file the core makes', async () => {
    const core = vi.fn(async () => ({ fileName: 'official.json.larkspan.json', text: '{\n  "a": 1\n}', mediaType: 'application/json' }));
    const s = setup({ core: core as unknown as CoreCall });
    await s.actions.exportTool(pkg('official.json'));
    expect(core).toHaveBeenCalledWith('export_package', { package: pkg('official.json') });
    expect(s.seen.saved).toEqual([['official.json.larkspan.json', '{\n  "a": 1\n}', 'application/json']]);
  });

  it.each([
    ['the selected tool', 'user.x', 'official.url'],
    ['another tool', 'user.y', 'user.x'],
  ])('removing %s', async (_name, removed, selectedAfter) => {
    const core = vi.fn(async (_c: string, args: { document: WorkspaceDocument; id: string; now: number }) => ({
      ...args.document,
      tools: args.document.tools.map((t) => (t.package.definition.id === args.id ? { ...t, deletedAt: args.now } : t)),
    }));
    const s = setup({ core: core as unknown as CoreCall });
    s.setDocument(doc({ tools: [{ package: pkg('user.x'), deletedAt: null }, { package: pkg('user.y'), deletedAt: null }] }));
    s.select('user.x');
    await s.actions.removeTool(removed);
    expect(core.mock.calls[0][1]).toMatchObject({ id: removed, now: 1234 });
    expect(s.document.tools.find((t) => t.package.definition.id === removed)?.deletedAt).toBe(1234);
    expect(s.selected).toBe(selectedAfter);
  });
});

describe('releases and shortcut from the dialog', () => {
  it('Check for tool updates without a key shows the configuration notice and makes no request', async () => {
    const s = setup();
    s.noKey();
    await s.actions.checkUpdates();
    expect([s.seen.notices, s.requests]).toEqual([['noKey'], []]);
  });

  it('with nothing published the tools are up to date', async () => {
    const s = setup();
    await s.actions.checkUpdates();
    expect([s.seen.notices, s.requests]).toEqual([['latest'], ['/releases/index.json']]);
  });

  it('a failed update shows "Error: " and its message, and no notice', async () => {
    const s = setup();
    const releases = (s.actions as unknown as { deps: { releases: OfficialReleases } }).deps.releases;
    vi.spyOn(releases, 'apply').mockRejectedValue('Tool digest mismatch');
    vi.spyOn(releases, 'check').mockRejectedValue('Invalid official release signature');
    await s.actions.applyUpdate();
    await s.actions.checkUpdates();
    expect([s.seen.notices, s.seen.errors]).toEqual([[], ['Error: Tool digest mismatch', 'Error: Invalid official release signature']]);
  });

  it('Apply shows Saved, or the host text when the host refuses', async () => {
    const s = setup();
    await s.actions.applyShortcut('CommandOrControl+Shift+Space');
    await s.actions.applyShortcut('Bogus+Key');
    expect([s.seen.notices, s.seen.errors]).toEqual([['saved'], ['Invalid shortcut: Bogus+Key']]);
  });
});
