// Modal: the only ways out are its two buttons.
import { useEffect, useRef } from 'preact/hooks';
import { table, type Locale } from '../i18n';

export function ConflictDialog({ locale, onKeepLocal, onUseCloud }: { locale: Locale; onKeepLocal: () => void; onUseCloud: () => void }) {
  const t = table(locale);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div class="dialog-backdrop">
      <div class="dialog conflict-dialog" role="alertdialog" aria-modal="true" aria-describedby="conflict-dialog-text">
        <p id="conflict-dialog-text">{t.conflict}</p>
        <div class="dialog-actions">
          <button ref={first} type="button" class="button primary" onClick={onKeepLocal}>
            {t.keepLocal}
          </button>
          <button type="button" class="button" onClick={onUseCloud}>
            {t.keepCloud}
          </button>
        </div>
      </div>
    </div>
  );
}
