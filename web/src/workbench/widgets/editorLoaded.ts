// What the first editor's stand-in loads once the first frame is drawn: CodeMirror's editor, and how to hand it
// the focus and selection the stand-in had.
import { EditorSelection } from '@codemirror/state';
import { EditorView } from '@codemirror/view';

export { Editor } from './editor';

export function focusEditor(root: Element, start: number, end: number, backward: boolean): void {
  const content = root.querySelector('.cm-content');
  const view = content instanceof HTMLElement ? EditorView.findFromDOM(content) : null;
  if (!view) return;
  const length = view.state.doc.length;
  const from = Math.min(start, length);
  const to = Math.min(end, length);
  view.dispatch({ selection: backward ? EditorSelection.single(to, from) : EditorSelection.single(from, to), scrollIntoView: true });
  view.focus();
}
