// Web mode's launch key. `larkspan serve` prints an address ending in "#key=…": a fragment never reaches a
// server, so the key cannot travel to other local servers the way a cookie for 127.0.0.1 would. The page moves
// it into this tab's session storage (kept across reloads), takes it out of the address bar, and sends it only
// with its own core calls, in a request field of their own.

const STORAGE_NAME = 'larkspan.launchKey';
export const KEY_FIELD = 'x-larkspan-key';

// When session storage is unavailable the key lives as long as the page.
let remembered: string | null = null;

// The value of "key" in a fragment of "&"-separated parts, and the fragment without that part.
export function splitFragment(hash: string): { key: string | null; rest: string } {
  const parts = hash.replace(/^#/, '').split('&').filter((p) => p !== '');
  const found = parts.find((p) => p.startsWith('key='));
  if (found === undefined) return { key: null, rest: hash };
  const others = parts.filter((p) => p !== found);
  return { key: found.slice(4), rest: others.length ? `#${others.join('&')}` : '' };
}

// Called once at start-up, before the first core call.
export function adoptLaunchKey(): void {
  if (typeof location === 'undefined') return;
  const { key, rest } = splitFragment(location.hash);
  if (key === null || key === '') return;
  remembered = key;
  try {
    sessionStorage.setItem(STORAGE_NAME, key);
  } catch {
    // Storage refused: the key still serves this page.
  }
  history.replaceState(history.state, '', `${location.pathname}${location.search}${rest}`);
}

export function launchKey(): string | null {
  try {
    return sessionStorage.getItem(STORAGE_NAME) ?? remembered;
  } catch {
    return remembered;
  }
}

// The fragment that hands the key to a window this page opens: a window opened without an opener starts
// with empty session storage.
export function keyFragment(): string {
  const key = launchKey();
  return key ? `#key=${key}` : '';
}
