// Shortcut hints as the platform writes them: the symbols on macOS, the key names elsewhere.
const NAMES: Record<string, string> = { '⌘': 'Ctrl', '⌥': 'Alt', '⇧': 'Shift', '⌃': 'Ctrl' };

export function isMacPlatform(nav: { platform?: string; userAgent?: string } | undefined = globalThis.navigator): boolean {
  return /Mac|iPhone|iPad/.test(nav?.platform || nav?.userAgent || '');
}

// "⌘⇧F" becomes "Ctrl+Shift+F"; "⌘ + ⌥ + F" keeps its own separators and becomes "Ctrl + Alt + F".
export function platformKeys(text: string, mac = isMacPlatform()): string {
  if (mac) return text;
  return text.replace(/[⌘⌥⇧⌃]+/g, (run: string, offset: number, whole: string) => {
    const names = [...run].map((c) => NAMES[c]).join('+');
    const next = whole[offset + run.length];
    return next !== undefined && /\S/.test(next) ? `${names}+` : names;
  });
}
