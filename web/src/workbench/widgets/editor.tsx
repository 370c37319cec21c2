// The code editor: CodeMirror 6 with JSON/JavaScript support, search, drop and a context menu.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Annotation, Compartment, EditorState, type Extension, type Text } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, placeholder as placeholderExt } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { findNext, gotoLine, highlightSelectionMatches, search, searchKeymap, selectNextOccurrence, selectSelectionMatches } from '@codemirror/search';
import { defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { table } from '../../i18n';
import { openFile, saveFile, writeClipboardText, FILE_LIMIT } from '../../bridge';
import { displayText } from '../state';
import { editorColours, highlightColours } from '../editorTheme';
import type { WidgetProps } from './context';
import { loadLanguage, loadedLanguage, type Language } from './languages';

const external = Annotation.define<boolean>();
// The length a document filled in parts will have, so its size-dependent parts are chosen once, up front.
const filling = Annotation.define<number>();

// A large text shown by a read-only editor goes in in parts of about this many characters, one per task: the
// first part is drawn at once, and no single step holds the page while megabytes are split into lines.
export const FILL_PART = 512 * 1024;

// Where the text's parts end: after a line break at or before each FILL_PART characters where there is one.
export function fillParts(text: string, part = FILL_PART): number[] {
  const ends: number[] = [];
  let start = 0;
  while (text.length - start > part) {
    const cut = text.lastIndexOf('\n', start + part - 1);
    const end = cut >= start ? cut + 1 : start + part;
    ends.push(end);
    start = end;
  }
  ends.push(text.length);
  return ends;
}

export function editorLanguage(language: unknown, bind: string | undefined): Language {
  if (language === undefined) return bind === 'header' || bind === 'payload' ? 'json' : 'text';
  return language === 'json' || language === 'javascript' ? language : 'text';
}

const theme = EditorView.theme({
  '&': { height: '100%', minHeight: '80px', fontSize: '13px', backgroundColor: 'var(--surface)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'SFMono-Regular, Menlo, Monaco, Consolas, monospace', overflow: 'auto' },
  '.cm-content': { padding: '10px 0' },
  '.cm-line': { padding: '0 8px' },
  '.cm-placeholder': { color: 'var(--placeholder)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: 'var(--selection) !important' },
  '.cm-searchMatch': { backgroundColor: 'var(--search-match)' },
});

type Menu = { x: number; y: number } | null;

// Above this many characters a document drops what costs time in proportion to its size or its line length:
// syntax highlighting and its parser, highlighting of other occurrences, and wrapping (an unwrapped long line
// is drawn only where it is visible).
export const LARGE_DOCUMENT = 1 << 20;

export function isLarge(length: number): boolean {
  return length > LARGE_DOCUMENT;
}

function sizeDependent(large: boolean): Extension {
  if (large) return [];
  return [highlightSelectionMatches(), EditorView.lineWrapping, syntaxHighlighting(defaultHighlightStyle, { fallback: true })];
}

// What the editor knows about its document, kept across rebuilds of the CodeMirror view. Turning a large
// document into a string takes longer than a keystroke may, so typing hands on a reader instead of the text.
type Sync = {
  known: string; // the last text reported or received, so a render need not compare whole documents
  typed: Text | null; // the document as last typed (until a value from outside replaces it)
};

function CodeMirror(props: { text: string; readOnly: boolean; hint: string; name: string; language: Language; sync: Sync; onTyped?: (read: () => string) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onTyped = useRef(props.onTyped);
  onTyped.current = props.onTyped;
  const sync = props.sync;

  useEffect(() => {
    const sized = new Compartment();
    const languageSlot = new Compartment();
    const initial = sync.typed ?? props.text;
    let large = isLarge(initial.length);
    let language = loadedLanguage(props.language);
    const languagePart = () => (large ? [] : (language ?? []));
    const state = EditorState.create({
      doc: initial,
      extensions: [
        sized.of(sizeDependent(large)),
        languageSlot.of(languagePart()),
        // Switches in the same transaction that makes the document large or small again, before it is drawn.
        EditorState.transactionExtender.of((tr) => {
          if (!tr.docChanged || isLarge(tr.annotation(filling) ?? tr.newDoc.length) === large) return null;
          large = !large;
          return { effects: [sized.reconfigure(sizeDependent(large)), languageSlot.reconfigure(languagePart())] };
        }),
        history(),
        keymap.of([
          { key: 'F3', run: findNext, preventDefault: true },
          { key: 'Mod-g', run: findNext, preventDefault: true },
          { key: 'Mod-Alt-g', run: gotoLine, preventDefault: true },
          { key: 'Mod-d', run: selectNextOccurrence, preventDefault: true },
          { key: 'Mod-Shift-l', run: selectSelectionMatches, preventDefault: true },
          ...searchKeymap,
          ...historyKeymap,
          ...defaultKeymap,
        ]),
        highlightActiveLine(),
        search({ top: true }),
        placeholderExt(props.hint),
        EditorState.readOnly.of(props.readOnly),
        EditorView.editable.of(!props.readOnly),
        EditorView.contentAttributes.of({ 'aria-label': props.name }),
        theme,
        editorColours,
        syntaxHighlighting(highlightColours),
        EditorView.updateListener.of((update) => {
          if (!update.docChanged || update.transactions.some((t) => t.annotation(external))) return;
          const doc = update.state.doc;
          sync.typed = doc;
          onTyped.current?.(() => {
            sync.known = doc.toString();
            return sync.known;
          });
        }),
      ],
    });
    const built = new EditorView({ state, parent: host.current! });
    view.current = built;
    let alive = true;
    if (!language)
      loadLanguage(props.language).then(
        (extension) => {
          language = extension;
          if (alive) built.dispatch({ effects: languageSlot.reconfigure(languagePart()) });
        },
        () => {},
      );
    return () => {
      alive = false;
      built.destroy();
      view.current = null;
    };
  }, []);

  // A value changed from outside replaces the document without being reported back. A read-only editor
  // takes a large one in parts; an editable one in one step, so that one undo takes it back whole. Before
  // the browser paints, so a new result is drawn in the same frame as the rest of the tool view.
  useLayoutEffect(() => {
    const v = view.current;
    if (!v || props.text === sync.known) return;
    sync.known = props.text;
    sync.typed = null;
    if (v.state.doc.length === props.text.length && v.state.doc.toString() === props.text) return;
    const text = props.text;
    const ends = props.readOnly ? fillParts(text) : [text.length];
    const annotations = [external.of(true), filling.of(text.length)];
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text.slice(0, ends[0]) }, annotations });
    if (ends.length === 1) return;
    let next = 1;
    let timer: ReturnType<typeof setTimeout>;
    const fill = () => {
      v.dispatch({ changes: { from: v.state.doc.length, insert: text.slice(ends[next - 1], ends[next]) }, annotations });
      next += 1;
      if (next < ends.length) timer = setTimeout(fill, 0);
    };
    timer = setTimeout(fill, 0);
    return () => clearTimeout(timer);
  }, [props.text]);

  return <div class="cm-host" ref={host} />;
}

export function Editor({ node, value, ctx }: WidgetProps) {
  const output = node.props?.output === true;
  const strings = table(ctx.locale);
  const name = node.bind ?? 'editor';
  const language = editorLanguage(node.props?.language, node.bind);
  const hint = output ? strings.outputHint : strings.inputHint;
  const text = displayText(value);
  const [menu, setMenu] = useState<Menu>(null);
  // One record per bound path: a widget reused for another path starts from that path's value.
  const holder = useRef<{ name: string; sync: Sync } | null>(null);
  if (holder.current?.name !== name) holder.current = { name, sync: { known: text, typed: null } };
  const sync = holder.current.sync;
  const report = (t: string) => {
    if (!output && node.bind) ctx.change(node.bind, t, node.action ?? node.bind);
  };
  const reportTyped = (read: () => string) => {
    if (!output && node.bind) ctx.changeLater(node.bind, read, node.action ?? node.bind);
  };
  // Typing may be newer than the value shown to this widget.
  const current = () => sync.typed?.toString() ?? text;

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setMenu(null);
    addEventListener('click', close);
    addEventListener('keydown', onKey);
    return () => {
      removeEventListener('click', close);
      removeEventListener('keydown', onKey);
    };
  }, [menu]);

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (output) return;
    const file = e.dataTransfer?.files?.[0];
    if (!file || file.size > FILE_LIMIT) return;
    file.text().then(report, () => {});
  };

  return (
    <div
      class={`editor${output ? ' output' : ''}`}
      data-editor={name}
      onDragOver={(e) => e.preventDefault()}
      onDropCapture={onDrop}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <CodeMirror key={`${output}|${hint}|${name}|${language}`} text={text} readOnly={output} hint={hint} name={name} language={language} sync={sync} onTyped={reportTyped} />
      {menu && (
        <div class="context-menu" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
          {!output && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenu(null);
                openFile('*', false).then((f) => f && report(f.content), () => {});
              }}
            >
              {strings.loadFile}
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(null);
              saveFile(`${node.bind ?? 'output'}.txt`, current(), 'text/plain').catch(() => {});
            }}
          >
            {strings.saveFile}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(null);
              writeClipboardText(current()).catch(() => {});
            }}
          >
            {strings.copy}
          </button>
        </div>
      )}
    </div>
  );
}
