// JavaScript support with completion of keywords and local names; loaded with the language (languages.ts).
import { javascript } from '@codemirror/lang-javascript';
import { autocompletion, completionKeymap } from '@codemirror/autocomplete';
import { keymap } from '@codemirror/view';
import type { Extension } from '@codemirror/state';

export function javascriptSupport(): Extension {
  return [javascript(), autocompletion(), keymap.of(completionKeymap)];
}
