// The current locale of this window: read once at start, changed with setLocale.
import { useEffect, useState } from 'preact/hooks';
import { LOCALE_SETTING, readStoredLocale, type Locale } from './strings';

let current: Locale = readStoredLocale(globalThis.localStorage);
const listeners = new Set<(l: Locale) => void>();

export function getLocale(): Locale {
  return current;
}

export function setLocale(locale: Locale) {
  current = locale === 'zh-CN' ? 'zh-CN' : 'en';
  try {
    globalThis.localStorage?.setItem(LOCALE_SETTING, current);
  } catch {
    // Without local settings the choice lasts for this window only.
  }
  for (const l of listeners) l(current);
}

export function useLocale(): Locale {
  const [locale, set] = useState(current);
  useEffect(() => {
    listeners.add(set);
    return () => void listeners.delete(set);
  }, []);
  return locale;
}
