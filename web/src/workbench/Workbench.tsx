// The workbench screen: sidebar with search and tool list, workspace with the tool view, account and sync.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { getLocale, localise, table, useLocale } from '../i18n';
import {
  apiFetch, clearSession, core, hostCommand, isDesktop, openExternal, popOutTool, toggleAlwaysOnTop, writeClipboardText, readClipboardText,
  readClipboardImage, openFile, saveFile, runTool, applyShortcut, type ServiceConfig,
} from '../bridge';
import { read, write } from '../account/store';
import { accountLinks, fetchMembership, membershipLine, siteBase, type Membership } from '../account/membership';
import { loadProfile, PROFILE_KEY, signOut, type Profile } from '../account/profile';
import type { Api, Store } from '../account/service';
import { WorkspaceSync, type SyncSnapshot } from '../account/sync';
import { AccountDialog, ConflictDialog, ManageDialog } from './dialogs';
import { ToolController, type Snapshot } from './controller';
import { composeTools, listedTools, moveSelection, shownTool, toolKey, type Package } from './lists';
import { ManageActions } from './manage';
import { OfficialReleases, type ReleaseSnapshot } from './releases';
import { SidebarFooter } from './SidebarFooter';
import { StatusBar } from './StatusBar';
import { ToolView } from './ToolView';
import { platformKeys } from './keys';
import { Palette } from './Palette';
import { searchActions, searchTools, type PaletteItem } from './palette';
import { carryTarget, detect } from './detect';
import type { Json } from './state';
import type { BootData } from '../boot';

type Offer = { pkg: Package; text: string; also?: { [key: string]: Json } };

// An input is empty when its field or editor document is; an editor's placeholder is not its text.
function isEmptyInput(target: HTMLElement): boolean {
  if (target instanceof HTMLInputElement) return target.classList.contains('input') && target.value === '';
  // An editor's stand-in until CodeMirror has loaded (widgets/firstEditor.tsx).
  if (target instanceof HTMLTextAreaElement) return target.classList.contains('first-editor') && !target.readOnly && target.value === '';
  const editor = target.closest('.editor');
  if (!editor || editor.classList.contains('output')) return false;
  const content = editor.querySelector('.cm-content');
  const hint = content?.querySelector('.cm-placeholder')?.textContent ?? '';
  return (content?.textContent ?? '').length === hint.length;
}

const store: Store = { read, write };

function serviceConfig(c: Partial<ServiceConfig> | null | undefined): ServiceConfig {
  return { apiBase: typeof c?.apiBase === 'string' ? c.apiBase.replace(/\/+$/, '') : '', publicKey: typeof c?.publicKey === 'string' ? c.publicKey : '' };
}

function followOnline(listener: () => void): () => void {
  addEventListener('online', listener);
  return () => removeEventListener('online', listener);
}

async function browserClipboardImage(): Promise<string | undefined> {
  const items = await navigator.clipboard.read();
  for (const item of items) {
    const type = item.types.find((t) => t.startsWith('image/'));
    if (!type) continue;
    const bytes = new Uint8Array(await (await item.getType(type)).arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return `data:${type};base64,${btoa(binary)}`;
  }
  return undefined;
}

function makeController() {
  return new ToolController({
    run: (pkg, state, action, signal) => runTool(pkg, state, action, signal),
    readClipboardText,
    writeClipboardText,
    readClipboardImage: () => (isDesktop() ? readClipboardImage() : browserClipboardImage()),
    openFile,
    saveFile: (name, data, type) => saveFile(name, data, type),
  });
}

function SettingsIcon() {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3h.1a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8v.1a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </svg>
  );
}

// The desktop writes the catalog and the service configuration into the page (`boot`), so the first render
// lists the tools; otherwise the catalog is asked for before the first render (see main.tsx), so its answer is
// on the way while the page draws its first frame.
export function Workbench({ catalogRequest, boot }: { catalogRequest?: Promise<Package[]>; boot?: BootData } = {}) {
  const params = useMemo(() => new URLSearchParams(typeof location !== 'undefined' ? location.search : ''), []);
  const moorframe = params.get('style') === 'moorframe';
  const desktop = isDesktop();
  const locale = useLocale();
  const [selectedId, setSelectedId] = useState(() => params.get('tool') || 'official.url');
  const [search, setSearch] = useState('');
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [online, setOnline] = useState(() => (typeof navigator !== 'undefined' ? navigator.onLine : true));
  const [catalog, setCatalog] = useState<Package[] | null>(boot?.catalog ?? null);
  const [startError, setStartError] = useState<string | null>(null);
  const controller = useMemo(makeController, []);
  const [snapshot, setSnapshot] = useState<Snapshot>(controller.snapshot());
  const [fade, setFade] = useState(false);
  const hadTool = useRef(false);
  const searchField = useRef<HTMLInputElement>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [offer, setOffer] = useState<Offer | null>(null);
  // A text carried to the tool about to be shown; it is written in once that tool is.
  const carry = useRef<Offer | null>(null);
  const t = table(locale);

  // The service configuration comes from the core (`larkspan serve --api-base` in web mode); requests
  // made before it arrives would go to the wrong origin, so profile loading waits for it.
  const config = useRef<ServiceConfig>(serviceConfig(boot?.config));
  const [apiBase, setApiBase] = useState(config.current.apiBase);
  const api: Api = useMemo(() => (path, request) => apiFetch(path, request ?? {}, config.current), []);
  const sync = useMemo(() => new WorkspaceSync({ api, store, onOnline: followOnline }), []);
  const [syncState, setSyncState] = useState<SyncSnapshot>(sync.snapshot());
  const [user, setUser] = useState<Profile | null>(null);
  const [profileLoaded, setProfileLoaded] = useState(false);
  // Offered for merging by the manage dialog while the guest record holds live custom tools.
  const [guestTools, setGuestTools] = useState<Package[]>([]);
  const [membership, setMembership] = useState<Membership | null>(null);
  const [accountOpen, setAccountOpen] = useState(false);
  const [manageOpen, setManageOpen] = useState(false);
  // Not read back from the host: the field starts with the default the host registers.
  const [shortcut, setShortcut] = useState('CommandOrControl+Shift+Space');
  const releases = useMemo(() => new OfficialReleases({ api, store, core, key: () => config.current.publicKey }), []);
  const [releaseState, setReleaseState] = useState<ReleaseSnapshot>(releases.snapshot());
  const release = releaseState.current;
  const document_ = syncState.document;
  const userId = user?.id ?? null;

  useEffect(() => controller.subscribe(setSnapshot), [controller]);
  useEffect(() => () => controller.dispose(), [controller]);
  useEffect(() => sync.subscribe(setSyncState), [sync]);
  useEffect(() => () => sync.dispose(), [sync]);
  useEffect(() => releases.subscribe(setReleaseState), [releases]);

  const reloadProfile = async () => {
    const loaded = await loadProfile({ api, store });
    setUser(loaded.user);
    setGuestTools(loaded.guestTools);
    setProfileLoaded(true);
  };

  // Start-up: release, service configuration and profile, online state, catalog.
  useEffect(() => {
    void releases.load();
    // Written into the page by the desktop; asked for otherwise (`larkspan serve --api-base` in web mode).
    const configured = boot?.config
      ? Promise.resolve()
      : core<Partial<ServiceConfig>>('config').then(
          (c) => {
            config.current = serviceConfig(c);
            setApiBase(config.current.apiBase);
          },
          () => {},
        );
    configured.then(() => releases.autoCheck()).then(reloadProfile);
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    addEventListener('online', up);
    addEventListener('offline', down);
    if (!boot?.catalog) (catalogRequest ?? core<Package[]>('catalog')).then(setCatalog, (e) => setStartError(String(e)));
    return () => {
      removeEventListener('online', up);
      removeEventListener('offline', down);
    };
  }, []);

  // The workspace follows the user: the guest's record, or the account's, synchronised.
  useEffect(() => {
    if (profileLoaded) void sync.setUser(userId === null ? null : { id: userId });
  }, [profileLoaded, userId]);

  // A reply for an earlier user is dropped.
  useEffect(() => {
    setMembership(null);
    if (userId === null) return;
    let current = true;
    fetchMembership(api).then((m) => current && setMembership(m));
    return () => {
      current = false;
    };
  }, [userId]);

  const { official, all, ordered } = useMemo(() => composeTools(catalog ?? [], release, document_), [catalog, release, document_]);
  const listed = useMemo(() => listedTools(ordered, document_.hidden, search, locale), [ordered, document_, search, locale]);
  const shown = catalog ? shownTool(all, official, selectedId) : undefined;
  const shownKey = shown ? toolKey(shown) : '';

  useEffect(() => {
    if (!shown) return;
    controller.show(shown);
    setOffer(null);
    const carried = carry.current;
    carry.current = null;
    const target = carried?.pkg.definition.id === shown.definition.id ? carryTarget(shown.definition.ui) : null;
    if (carried && target) {
      for (const [key, value] of Object.entries(carried.also ?? {})) controller.edit(key, value, 'change');
      controller.edit(target.bind, carried.text, target.action);
    }
    // The first tool of a start has nothing to fade from; fading it would repaint the whole view through an
    // opacity layer for every frame of the transition, right when the window is first drawn.
    if (!hadTool.current) {
      hadTool.current = true;
      return;
    }
    setFade(true);
    const timer = setTimeout(() => setFade(false), 120);
    return () => clearTimeout(timer);
  }, [shownKey]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setSidebarOpen(true);
        requestAnimationFrame(() => searchField.current?.focus());
      } else if (e.key === 'Escape') {
        setAccountOpen(false);
        setManageOpen(false);
      }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    document.title = 'Larkspan';
  }, []);

  // Screen readers pick their voice by the page's language.
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  // The address names the selected tool, so a reload or a shared address comes back to it. Replaced, not
  // pushed: going back leaves the app rather than walking through every tool looked at.
  useEffect(() => {
    if (typeof location === 'undefined' || typeof history === 'undefined') return;
    const url = new URL(location.href);
    if (url.searchParams.get('tool') === selectedId) return;
    url.searchParams.set('tool', selectedId);
    history.replaceState(history.state, '', `${url.pathname}${url.search}${url.hash}`);
  }, [selectedId]);

  // Desktop: a press on a drag strip (not on its buttons) asks the host to move the window.
  useEffect(() => {
    if (!desktop) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as HTMLElement | null;
      if (e.button !== 0 || !target?.closest('[data-drag-region]') || target.closest('button, input, select, textarea')) return;
      e.preventDefault();
      hostCommand('window_start_drag', { x: e.screenX, y: e.screenY, button: 1 }).catch(() => {});
    };
    addEventListener('mousedown', onDown);
    return () => removeEventListener('mousedown', onDown);
  }, [desktop]);

  const showError = (e: unknown) => controller.showError(e);
  // One instance serves every render: the document is read from the sync state and the selection from a ref,
  // so a document a sync pulled meanwhile is the one an action changes.
  const latest = useRef(selectedId);
  latest.current = selectedId;
  const actions = useMemo(
    () =>
      new ManageActions({
        core,
        document: () => sync.snapshot().document,
        update: (d) => sync.update(d),
        openFile: (accept) => openFile(accept),
        saveFile: (name, text, mediaType) => saveFile(name, text, mediaType),
        setShortcut: applyShortcut,
        now: () => Date.now(),
        selected: () => latest.current,
        select: (id) => {
          latest.current = id;
          setSelectedId(id);
        },
        releases,
        notice: (key) => controller.showNotice(key),
        error: (message) => controller.showError(message),
        text: (key) => table(getLocale())[key],
      }),
    [],
  );
  // Ctrl+K or Ctrl+Shift+P (Command on macOS), taken before an editor can use the keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const key = e.key.toLowerCase();
      if (!(e.metaKey || e.ctrlKey) || e.altKey || !((key === 'k' && !e.shiftKey) || (key === 'p' && e.shiftKey))) return;
      e.preventDefault();
      e.stopPropagation();
      setPaletteOpen(true);
    };
    addEventListener('keydown', onKey, true);
    return () => removeEventListener('keydown', onKey, true);
  }, []);

  const paletteSearch = (query: string): PaletteItem[] => {
    const tools = searchTools(query, ordered, locale);
    if (!shown) return tools;
    const actions = searchActions(query, [
      { id: 'host.sample', title: t.actionSample, words: ['sample', 'example'] },
      { id: 'host.clear', title: t.actionClear, words: ['clear', 'reset'] },
      { id: 'host.copy.output', title: t.actionCopy, words: ['copy'] },
      { id: 'host.use.output', title: t.actionUse, words: ['use', 'swap'] },
      { id: 'popout', title: t.popout, words: ['pop out', 'window'] },
    ]);
    return query.trim() === '' ? [...actions, ...tools] : [...tools, ...actions];
  };
  const onPaletteChoose = (item: PaletteItem) => {
    setPaletteOpen(false);
    if (item.kind === 'tool') setSelectedId(item.id);
    else if (item.id === 'popout') shown && popOutTool(shown.definition.id).catch(showError);
    else controller.press(item.id);
  };

  // Offered, never done: the paste lands where it was made either way.
  const onPaste = (e: ClipboardEvent) => {
    const target = e.target as HTMLElement | null;
    const text = e.clipboardData?.getData('text/plain') ?? '';
    if (!target || !shown || !isEmptyInput(target)) return;
    const found = detect(text);
    const pkg = found && found.tool !== shown.definition.id ? all.find((p) => p.definition.id === found.tool) : undefined;
    setOffer(pkg && found ? { pkg, text, also: found.also } : null);
  };
  const acceptOffer = () => {
    if (!offer) return;
    carry.current = offer;
    setOffer(null);
    setSelectedId(offer.pkg.definition.id);
  };

  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter') {
      e.preventDefault();
      setSelectedId(moveSelection(listed, selectedId, e.key));
    }
  };
  const copy = (text: string) => {
    writeClipboardText(text).catch(() => {});
  };

  const base = siteBase(apiBase, typeof location !== 'undefined' ? location.origin : '', locale);
  const links = accountLinks(base, user !== null);
  const onLink = (e: MouseEvent, url: string) => {
    if (!desktop) return;
    e.preventDefault();
    openExternal(url).catch(showError);
  };
  const onSignOut = async () => {
    await signOut({ api, clearSession: desktop ? clearSession : undefined });
    setUser(null);
    setGuestTools([]);
    write(PROFILE_KEY, null).catch(() => {});
    controller.forgetAll();
  };
  const onSignedIn = () => {
    setAccountOpen(false);
    void reloadProfile();
  };

  const title = shown ? localise(shown.definition.title, locale) : '';
  const classes = ['workbench', moorframe ? 'moorframe' : 'default', desktop ? 'desktop' : 'web', sidebarOpen ? '' : 'sidebar-closed'].join(' ');

  return (
    <div class={classes}>
      {sidebarOpen && (
        <aside class="sidebar">
          {desktop && <div class="drag-strip" data-drag-region />}
          {moorframe && (
            <div class="brand">
              <span class="product">Larkspan</span>
              <button type="button" class="icon-button manage-open" title={t.manage} aria-label={t.manage} onClick={() => setManageOpen(true)}>
                <SettingsIcon />
              </button>
              <span class="tool-count">{listed.length}</span>
            </div>
          )}
          <div class="search-row">
            <span class="search-field">
              <span class="magnifier" aria-hidden="true">
                ⌕
              </span>
              <input
                ref={searchField}
                type="search"
                aria-label={t.search}
                placeholder={t.search}
                title={platformKeys(t.search)}
                value={search}
                spellcheck={false}
                onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={onSearchKey}
              />
            </span>
            {!moorframe && (
              <button type="button" class="icon-button manage-open" title={t.manage} aria-label={t.manage} onClick={() => setManageOpen(true)}>
                ☰
              </button>
            )}
          </div>
          <nav class="tool-list" aria-label={t.tools}>
            {listed.length === 0 && catalog && <p class="no-tools">{t.noTools}</p>}
            {listed.map((p) => {
              const selected = p.definition.id === selectedId;
              return (
                <button
                  type="button"
                  key={p.definition.id}
                  class={`tool-row${selected ? ' selected' : ''}`}
                  aria-current={selected ? 'page' : undefined}
                  data-tool-id={p.definition.id}
                  onClick={() => setSelectedId(p.definition.id)}
                >
                  <span class="tool-icon">{p.definition.icon}</span>
                  <span class="tool-title" title={localise(p.definition.title, locale)}>
                    {localise(p.definition.title, locale)}
                  </span>
                </button>
              );
            })}
          </nav>
          <SidebarFooter
            moorframe={moorframe}
            locale={locale}
            user={user}
            online={online}
            membership={membership ? membershipLine(membership, locale) : null}
            links={links}
            onLink={onLink}
            onSignIn={() => setAccountOpen(true)}
            onSignOut={() => void onSignOut()}
            onProfile={() => openExternal(`${base}/dashboard`).catch(showError)}
          />
        </aside>
      )}
      <main class="workspace">
        {(desktop || moorframe) && (
          <div class="window-toolbar" data-drag-region={desktop ? true : undefined}>
            <button type="button" class="icon-button" title={t.sidebar} aria-label={t.sidebar} onClick={() => setSidebarOpen(!sidebarOpen)}>
              ◧
            </button>
            <span class="window-title">{title}</span>
            <span class="window-actions">
              {moorframe && (
                <span class="local-status">
                  <span class="dot" />
                  {online ? t.localOnly : t.offline}
                </span>
              )}
              {desktop && (
                <button type="button" class="icon-button" title={t.pin} aria-label={t.pin} onClick={() => toggleAlwaysOnTop().catch(showError)}>
                  ♟
                </button>
              )}
              <button type="button" class="icon-button" title={t.popout} aria-label={t.popout} onClick={() => shown && popOutTool(shown.definition.id).catch(showError)}>
                ▣
              </button>
            </span>
          </div>
        )}
        {releaseState.update && (
          <div class="update-bar" role="status">
            <span class="update-text">{t.updateAvailable}</span>
            <button type="button" class="button primary" disabled={releaseState.applying} onClick={() => void actions.applyUpdate()}>
              {t.update}
            </button>
            <button type="button" class="button" onClick={() => releases.dismiss()}>
              {t.close}
            </button>
          </div>
        )}
        {offer && (
          <div class="paste-offer" role="status">
            <button type="button" class="button primary" onClick={acceptOffer}>
              {t.openIn.replace('{tool}', localise(offer.pkg.definition.title, locale))}
            </button>
            <span class="spacer" />
            <button type="button" class="icon-button" title={t.dismiss} aria-label={t.dismiss} onClick={() => setOffer(null)}>
              ×
            </button>
          </div>
        )}
        <div class={`tool-area${fade ? ' fading' : ''}`} onPasteCapture={onPaste}>
          {startError && !shown ? <div class="start-error" role="alert">{startError}</div> : <ToolView snapshot={snapshot} controller={controller} locale={locale} copy={copy} />}
        </div>
        <StatusBar snapshot={snapshot} syncError={syncState.error !== null} locale={locale} onCancel={() => controller.cancel()} onDismiss={() => controller.dismissNotice()} />
      </main>
      {manageOpen && (
        <ManageDialog
          locale={locale}
          desktop={desktop}
          signedIn={user !== null}
          ready={syncState.ready}
          ordered={ordered}
          hidden={document_.hidden}
          guestTools={guestTools}
          shortcut={shortcut}
          actions={actions}
          onShortcut={setShortcut}
          onClose={() => setManageOpen(false)}
          onSignIn={() => setAccountOpen(true)}
          onSync={() => void sync.sync()}
          onMerge={() => {
            actions.mergeGuestTools(guestTools);
            setGuestTools([]);
          }}
          onDismissMerge={() => setGuestTools([])}
        />
      )}
      {paletteOpen && <Palette locale={locale} search={paletteSearch} onChoose={onPaletteChoose} onClose={() => setPaletteOpen(false)} />}
      {accountOpen && <AccountDialog locale={locale} api={api} onClose={() => setAccountOpen(false)} onSignedIn={onSignedIn} />}
      {syncState.conflict && <ConflictDialog locale={locale} onKeepLocal={() => void sync.resolveConflict(true)} onUseCloud={() => void sync.resolveConflict(false)} />}
    </div>
  );
}
