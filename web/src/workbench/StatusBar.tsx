import { table, type Locale } from '../i18n';
import type { Snapshot } from './controller';

export function statusText(s: Pick<Snapshot, 'error' | 'notice' | 'working'>, syncError: boolean, locale: Locale): string | null {
  const t = table(locale);
  if (s.error) return s.error;
  if (s.notice) return t[s.notice];
  if (syncError) return t.syncFailed;
  if (s.working) return t.working;
  return null;
}

export function StatusBar(props: { snapshot: Snapshot; syncError: boolean; locale: Locale; onCancel: () => void; onDismiss: () => void }) {
  const { snapshot, syncError, locale } = props;
  const text = statusText(snapshot, syncError, locale);
  if (text === null) return null;
  const t = table(locale);
  const isError = !!snapshot.error;
  const spinner = !isError && snapshot.working && !snapshot.notice && !syncError;
  return (
    <div class={`status-bar${isError ? ' error' : ''}`} role={isError ? 'alert' : 'status'} data-testid="status-bar">
      {spinner && <span class="spinner" aria-hidden="true" />}
      <span class="status-text">{text}</span>
      {snapshot.working && (
        <button type="button" class="button" onClick={props.onCancel}>
          {t.cancel}
        </button>
      )}
      {snapshot.notice && (
        <button type="button" class="icon-button" title={t.close} aria-label={t.close} onClick={props.onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}
