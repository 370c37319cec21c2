// The command palette: a field and a list, driven by the keyboard. "?" lists the keyboard shortcuts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { table, type Locale } from '../i18n';
import { platformKeys } from './keys';
import type { PaletteItem } from './palette';

export type PaletteProps = {
  locale: Locale;
  search: (query: string) => PaletteItem[];
  onChoose: (item: PaletteItem) => void;
  onClose: () => void;
};

export function Palette({ locale, search, onChoose, onClose }: PaletteProps) {
  const t = table(locale);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const help = query.trim() === '?';
  const items = help ? [] : search(query);
  const current = Math.min(active, Math.max(0, items.length - 1));

  useEffect(() => field.current?.focus(), []);
  useEffect(() => list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' }), [current, query]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (items.length) setActive((current + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (items[current]) onChoose(items[current]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  const shortcuts: Array<[string, string]> = [
    [platformKeys('⌘K'), t.keyPalette],
    [platformKeys('⌘⇧P'), t.keyPalette],
    [platformKeys('⌘⇧F'), t.keySearch],
    [platformKeys('⌘F'), t.keyFind],
    [platformKeys('⌘⌥F'), t.keyReplace],
    ['Esc', t.keyEscape],
  ];

  return (
    <div class="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="palette" role="dialog" aria-modal="true" aria-label={t.palette}>
        <input
          ref={field}
          class="palette-field"
          type="text"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={items[current] ? `palette-${current}` : undefined}
          aria-label={t.palette}
          placeholder={`${t.paletteHint}  ?`}
          spellcheck={false}
          value={query}
          onInput={(e) => {
            setQuery((e.currentTarget as HTMLInputElement).value);
            setActive(0);
          }}
          onKeyDown={onKey}
        />
        {help ? (
          <section class="palette-help" aria-label={t.shortcuts}>
            <h2>{t.shortcuts}</h2>
            <dl>
              {shortcuts.map(([keys, what]) => (
                <div key={keys}>
                  <dt>
                    <kbd>{keys}</kbd>
                  </dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </section>
        ) : (
          <ul class="palette-list" id="palette-list" role="listbox" aria-label={t.palette} ref={list}>
            {items.length === 0 && <li class="palette-empty">{t.paletteEmpty}</li>}
            {items.map((item, i) => (
              <li
                key={`${item.kind}:${item.id}`}
                id={`palette-${i}`}
                role="option"
                aria-selected={i === current}
                class={`palette-item${i === current ? ' active' : ''}`}
                data-palette-id={item.id}
                onMouseMove={() => i !== current && setActive(i)}
                onClick={() => onChoose(item)}
              >
                <span class="palette-icon" aria-hidden="true">
                  {item.kind === 'tool' ? item.icon : '›'}
                </span>
                <span class="palette-title">{item.title}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
