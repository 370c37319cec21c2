// Editor languages load on first use: their parsers are most of the editor's weight, and most tools show
// plain text. Once loaded, a language is applied in the same transaction that builds the editor.
import type { Extension } from '@codemirror/state';
import { prefetchable } from './lazy';

export type Language = 'json' | 'javascript' | 'text';

const loaders: Record<Exclude<Language, 'text'>, () => Promise<Extension>> = {
  json: () => import('@codemirror/lang-json').then((m) => m.json()),
  javascript: () => import('./javascript').then((m) => m.javascriptSupport()),
};

const loaded = new Map<Language, Extension>([['text', []]]);
const pending = new Map<Language, Promise<Extension>>();

export function loadedLanguage(language: Language): Extension | undefined {
  return loaded.get(language);
}

export function loadLanguage(language: Language): Promise<Extension> {
  const ready = loaded.get(language);
  if (ready) return Promise.resolve(ready);
  let load = pending.get(language);
  if (!load) {
    load = loaders[language as Exclude<Language, 'text'>]().then(
      (extension) => {
        loaded.set(language, extension);
        return extension;
      },
      (error) => {
        pending.delete(language);
        throw error;
      },
    );
    pending.set(language, load);
  }
  return load;
}

for (const language of Object.keys(loaders) as Language[]) prefetchable(() => loadLanguage(language));
