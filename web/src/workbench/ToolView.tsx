import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { table, type Locale } from '../i18n';
import type { ToolController, Snapshot } from './controller';
import { Node, type DrawContext } from './renderer';
import { fieldNameId, nameControls, unnamedFields } from './controlNames';

// The widgets that show what a run produced; the first of them carries the stale note.
const OUTPUTS = '.editor.output, .result .box, .table, .tree, .matches, .markdown, .diff, .html-preview';

type Place = { top: number; right: number } | null;

// While the outputs belong to an earlier run, the failure's message sits at the top right of the first output.
function StaleNote({ message, root, locale }: { message: string; root: { current: HTMLElement | null }; locale: Locale }) {
  const [place, setPlace] = useState<Place>(null);
  useLayoutEffect(() => {
    const measure = () => {
      const outer = root.current?.getBoundingClientRect();
      const target = root.current?.querySelector(OUTPUTS);
      if (!outer || !target) return setPlace(null);
      const box = target.getBoundingClientRect();
      const next = { top: box.top - outer.top + 4, right: outer.right - box.right + 4 };
      // Only a moved box draws again, so the note does not redraw itself forever.
      setPlace((p) => (p && p.top === next.top && p.right === next.right ? p : next));
    };
    measure();
    addEventListener('resize', measure);
    return () => removeEventListener('resize', measure);
  });
  return (
    <div class="stale-note" style={place ? { top: `${place.top}px`, right: `${place.right}px` } : undefined} title={table(locale).staleOutput}>
      <span class="stale-label">{table(locale).staleOutput}</span>
      <span class="stale-message">{message}</span>
    </div>
  );
}

export function ToolView({ snapshot, controller, locale, copy }: { snapshot: Snapshot; controller: ToolController; locale: Locale; copy: (text: string) => void }) {
  const root = useRef<HTMLDivElement>(null);
  const pkg = snapshot.pkg;
  const names = useMemo(() => unnamedFields(pkg?.definition.ui, locale), [pkg, locale]);
  // Widgets draw parts of themselves later (a popover, a list), so every change below the view is looked at.
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    nameControls(el, names, locale);
    const observer = new MutationObserver(() => nameControls(el, names, locale));
    observer.observe(el, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, [pkg, names, locale]);
  if (!pkg) return <div class="tool-view empty" />;
  const ctx: DrawContext = {
    state: snapshot.state,
    locale,
    change: (path, value, action) => controller.edit(path, value, action),
    changeLater: (path, read, action) => controller.editLater(path, read, action),
    action: (name) => controller.press(name),
    copy,
  };
  return (
    <div class={`tool-view${snapshot.stale ? ' stale' : ''}`} key={`${pkg.definition.id}@${pkg.definition.version}`} ref={root}>
      <Node node={pkg.definition.ui} ctx={ctx} />
      <div class="field-names" hidden>
        {[...names].map(([bind, name]) => (
          <span key={bind} id={fieldNameId(bind)}>
            {name}
          </span>
        ))}
      </div>
      {snapshot.stale && <StaleNote message={snapshot.stale} root={root} locale={locale} />}
    </div>
  );
}
