// The current locale of this window: read once at start, changed with setLocale or by another window.
import { useEffect, useState } from 'preact/hooks';
import { LOCALE_SETTING, readStoredLocale, type Locale } from './strings';

let current: Locale = readStoredLocale(globalThis.localStorage);
const listeners = new Set<(l: Locale) => void>();

export function getLocale(): Locale {
  return current;
}

function apply(locale: Locale) {
  current = locale;
  for (const l of listeners) l(current);
}

export function setLocale(locale: Locale) {
  const next = locale === 'zh-CN' ? 'zh-CN' : 'en';
  try {
    globalThis.localStorage?.setItem(LOCALE_SETTING, next);
  } catch {
    // Without local settings the choice lasts for this window only.
  }
  apply(next);
}

// The setting is per device: a choice made in another window (a pop-out, another tab) applies here too.
globalThis.addEventListener?.('storage', (e: StorageEvent) => {
  if (e.key !== LOCALE_SETTING && e.key !== null) return;
  const next = readStoredLocale(globalThis.localStorage);
  if (next !== current) apply(next);
});

export function useLocale(): Locale {
  const [locale, set] = useState(current);
  useEffect(() => {
    listeners.add(set);
    return () => void listeners.delete(set);
  }, []);
  return locale;
}
