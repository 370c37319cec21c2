// The workbench screen: sidebar with search and tool list, workspace with the tool view.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { localise, table, useLocale } from '../i18n';
import { core, hostCommand, isDesktop, popOutTool, toggleAlwaysOnTop, writeClipboardText, readClipboardText, readClipboardImage, openFile, saveFile, runTool } from '../bridge';
import { read } from '../account/store';
import { loadGuestRecord } from '../account/workspace';
import { ToolController, type Snapshot } from './controller';
import { allTools, defaultDocument, listedTools, moveSelection, officialList, orderedTools, shownTool, toolKey, type Package, type Release, type WorkspaceDocument } from './lists';
import { StatusBar } from './StatusBar';
import { ToolView } from './ToolView';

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

// The catalog may be asked for before the first render (see main.tsx), so its answer is on the way while
// the page draws its first frame.
export function Workbench({ catalogRequest }: { catalogRequest?: Promise<Package[]> } = {}) {
  const params = useMemo(() => new URLSearchParams(typeof location !== 'undefined' ? location.search : ''), []);
  const moorframe = params.get('style') === 'moorframe';
  const desktop = isDesktop();
  const locale = useLocale();
  const [selectedId, setSelectedId] = useState(() => params.get('tool') || 'official.url');
  const [search, setSearch] = useState('');
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [online, setOnline] = useState(() => (typeof navigator !== 'undefined' ? navigator.onLine : true));
  const [catalog, setCatalog] = useState<Package[] | null>(null);
  const [release, setRelease] = useState<Release | null>(null);
  const [document_, setDocument] = useState<WorkspaceDocument>(defaultDocument());
  const [startError, setStartError] = useState<string | null>(null);
  const controller = useMemo(makeController, []);
  const [snapshot, setSnapshot] = useState<Snapshot>(controller.snapshot());
  const [fade, setFade] = useState(false);
  const searchField = useRef<HTMLInputElement>(null);
  const t = table(locale);

  useEffect(() => controller.subscribe(setSnapshot), [controller]);
  useEffect(() => () => controller.dispose(), [controller]);

  // Start-up: release, online state, workspace record, catalog.
  useEffect(() => {
    read<Release | null>('release.current', null).then(setRelease, () => {});
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    addEventListener('online', up);
    addEventListener('offline', down);
    loadGuestRecord().then((r) => setDocument(r.document), () => {});
    (catalogRequest ?? core<Package[]>('catalog')).then(setCatalog, (e) => setStartError(String(e)));
    return () => {
      removeEventListener('online', up);
      removeEventListener('offline', down);
    };
  }, []);

  const official = useMemo(() => officialList(catalog ?? [], release), [catalog, release]);
  const all = useMemo(() => allTools(official, document_), [official, document_]);
  const ordered = useMemo(() => orderedTools(all, document_.order), [all, document_]);
  const listed = useMemo(() => listedTools(ordered, document_.hidden, search, locale), [ordered, document_, search, locale]);
  const shown = catalog ? shownTool(all, official, selectedId) : undefined;
  const shownKey = shown ? toolKey(shown) : '';

  useEffect(() => {
    if (!shown) return;
    controller.show(shown);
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
      }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    document.title = 'Larkspan';
  }, []);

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
  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter') {
      e.preventDefault();
      setSelectedId(moveSelection(listed, selectedId, e.key));
    }
  };
  const copy = (text: string) => {
    writeClipboardText(text).catch(() => {});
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
                value={search}
                spellcheck={false}
                onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={onSearchKey}
              />
            </span>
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
                  <span class="tool-title">{localise(p.definition.title, locale)}</span>
                </button>
              );
            })}
          </nav>
          <footer class="sidebar-footer">
            <span class="badge">{online ? t.guest : t.offline}</span>
            <span class="about">{t.about}</span>
          </footer>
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
        <div class={`tool-area${fade ? ' fading' : ''}`}>
          {startError && !shown ? <div class="start-error" role="alert">{startError}</div> : <ToolView snapshot={snapshot} controller={controller} locale={locale} copy={copy} />}
        </div>
        <StatusBar snapshot={snapshot} syncError={false} locale={locale} onCancel={() => controller.cancel()} onDismiss={() => controller.dismissNotice()} />
      </main>
    </div>
  );
}
