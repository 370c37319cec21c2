// The manage dialog: draws the toolbar, the settings and one row per ordered tool; every action is the
// manage actions' or the workbench's. It keeps nothing of its own, so closing it loses nothing.
import { localise, setLocale, table, type Locale } from '../i18n';
import type { Package } from './lists';
import { type ManageActions, rowControls } from './manage';

type Props = {
  locale: Locale;
  desktop: boolean;
  signedIn: boolean;
  ready: boolean;
  ordered: Package[];
  hidden: string[];
  guestTools: Package[];
  shortcut: string;
  actions: ManageActions;
  onShortcut: (text: string) => void;
  onClose: () => void;
  onSignIn: () => void;
  onSync: () => void;
  onMerge: () => void;
  onDismissMerge: () => void;
};

export function ManageDialog(p: Props) {
  const t = table(p.locale);
  const { actions } = p;
  return (
    <div class="dialog-backdrop">
      <div class="dialog manage-dialog" role="dialog" aria-modal="true" aria-labelledby="manage-dialog-title">
        <header class="dialog-header">
          <h2 id="manage-dialog-title">{t.manage}</h2>
          <button type="button" class="button" onClick={p.onClose}>
            {t.close}
          </button>
        </header>
        <div class="manage-toolbar">
          <button type="button" class="button" disabled={!p.ready} onClick={() => void actions.importTool()}>
            {t.import}
          </button>
          <button type="button" class="button" onClick={() => void actions.checkUpdates()}>
            {t.updates}
          </button>
          <button type="button" class="button" onClick={() => void actions.restorePrevious()}>
            {t.rollback}
          </button>
          {p.signedIn && (
            <button type="button" class="button" onClick={p.onSync}>
              {t.sync}
            </button>
          )}
          <select class="select language" aria-label={t.language} value={p.locale} onChange={(e) => setLocale(e.currentTarget.value as Locale)}>
            <option value="en">English</option>
            <option value="zh-CN">简体中文</option>
          </select>
        </div>
        {p.desktop && (
          <form
            class="manage-shortcut"
            onSubmit={(e) => {
              e.preventDefault();
              void actions.applyShortcut(p.shortcut);
            }}
          >
            <label for="manage-shortcut-field">{t.shortcut}</label>
            <input id="manage-shortcut-field" class="input" value={p.shortcut} spellcheck={false} onInput={(e) => p.onShortcut(e.currentTarget.value)} />
            <button type="submit" class="button">
              {t.apply}
            </button>
          </form>
        )}
        {!p.signedIn && (
          <div class="manage-note">
            <span>{t.manageHint}</span>
            <button type="button" class="button" onClick={p.onSignIn}>
              {t.signin}
            </button>
          </div>
        )}
        {p.signedIn && p.guestTools.length > 0 && (
          <div class="manage-note merge-offer" role="status">
            <span>{t.merge}</span>
            <button type="button" class="button primary" onClick={p.onMerge}>
              {t.mergeAction}
            </button>
            <button type="button" class="button" onClick={p.onDismissMerge}>
              {t.close}
            </button>
          </div>
        )}
        <ul class="manage-list" aria-label={t.tools}>
          {p.ordered.map((pkg, index) => {
            const id = pkg.definition.id;
            const c = rowControls(p.ordered, index, p.hidden, { signedIn: p.signedIn, ready: p.ready });
            return (
              <li key={id} class={`manage-row${c.hidden ? ' is-hidden' : ''}`} data-tool-id={id}>
                <span class="row-title">
                  {pkg.definition.icon} {localise(pkg.definition.title, p.locale)}
                </span>
                <span class="row-buttons">
                  <button type="button" class="button glyph" title={t.up} aria-label={t.up} disabled={!c.up} onClick={() => actions.move(p.ordered, id, -1)}>
                    ↑
                  </button>
                  <button type="button" class="button glyph" title={t.down} aria-label={t.down} disabled={!c.down} onClick={() => actions.move(p.ordered, id, 1)}>
                    ↓
                  </button>
                  <button type="button" class="button toggle" disabled={!c.toggle} onClick={() => actions.toggleHidden(id)}>
                    {c.hidden ? t.show : t.hide}
                  </button>
                  <button type="button" class="button" onClick={() => void actions.exportTool(pkg)}>
                    {t.export}
                  </button>
                  {c.removable && (
                    <button type="button" class="button danger" onClick={() => void actions.removeTool(id)}>
                      {t.remove}
                    </button>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
