// The code editor: CodeMirror 6 with JSON/JavaScript support, search, drop and a context menu.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Annotation, Compartment, EditorState, type Extension, type Text } from '@codemirror/state';
import { EditorView, ViewPlugin, highlightActiveLine, keymap, placeholder as placeholderExt, type ViewUpdate } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { findNext, gotoLine, highlightSelectionMatches, search, searchKeymap, selectNextOccurrence, selectSelectionMatches } from '@codemirror/search';
import { defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { table } from '../../i18n';
import { openFile, saveFile, writeClipboardText, FILE_LIMIT } from '../../bridge';
import { displayText } from '../state';
import { editorColours, highlightColours } from '../editorTheme';
import type { WidgetProps } from './context';
import { loadLanguage, loadedLanguage, type Language } from './languages';
import { TASK_BUDGET_MS, applyChanges, commonEnds, documentString, followChanges, readText, takeLines, textInParts, type KnownText } from './text-parts';

const external = Annotation.define<boolean>();
// The length a document filled in parts will have, so its size-dependent parts are chosen once, up front.
const filling = Annotation.define<number>();

// A large text shown by a read-only editor goes in in parts: about this many characters at once (more than
// a screen holds), then what a task's budget allows per task, so no single step holds the page while
// megabytes are split into lines.
export const FILL_FIRST = 128 * 1024;
// A paste at least this long is split into lines over several tasks before it goes in (in one step, so one
// undo still takes it back whole); a shorter one goes in the usual way.
export const PASTE_IN_PARTS = 256 * 1024;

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
  text: KnownText | null; // the current document's string, or the one it was edited from and the edits
};

function textOf(sync: Sync, doc: Text): string {
  sync.text = readText(sync.text, doc);
  return sync.text.text;
}

// The document's string when the record has it or a few edits lead to it; null rather than a join of all lines.
function knownString(sync: Sync, doc: Text): string | null {
  const known = sync.text;
  if (known?.doc !== doc) return null;
  if (!known.changes) return known.text;
  const text = applyChanges(known.text, known.changes);
  if (text !== null) sync.text = { doc, text, changes: null };
  return text;
}

// Takes a long paste in a few tasks instead of one: the lines are split a part per task, and the whole text
// goes in with one change, as the usual paste does. Typing meanwhile first finishes the paste, so keys land
// after it; other changes meanwhile move the place it goes to.
function pasteInParts(sync: Sync) {
  return ViewPlugin.fromClass(
    class {
      pending: { from: number; to: number; work: { finish(): void; cancel(): void } } | null = null;
      constructor(readonly view: EditorView) {}
      update(update: ViewUpdate) {
        if (!this.pending || !update.docChanged) return;
        this.pending.from = update.changes.mapPos(this.pending.from, -1);
        this.pending.to = Math.max(this.pending.from, update.changes.mapPos(this.pending.to, 1));
      }
      finish() {
        this.pending?.work.finish();
      }
      destroy() {
        this.pending?.work.cancel();
        this.pending = null;
      }
    },
    {
      eventHandlers: {
        paste(event, view) {
          this.finish();
          const state = view.state;
          const text = event.clipboardData?.getData('text/plain') ?? '';
          if (state.readOnly || text.length < PASTE_IN_PARTS || state.selection.ranges.length !== 1) return false;
          const { from, to } = state.selection.main;
          const pending = {
            from,
            to,
            work: textInParts(text, (doc) => {
              this.pending = null;
              const at = { from: pending.from, to: pending.to };
              const before = view.state.doc;
              // The new document's string is known here; joining it from the lines would take long.
              const all = at.from === 0 && at.to === before.length;
              const old = all ? '' : textOf(sync, before);
              view.dispatch({
                changes: { ...at, insert: doc },
                selection: { anchor: at.from + doc.length },
                userEvent: 'input.paste',
                scrollIntoView: true,
              });
              const pasted = documentString(text);
              sync.text = { doc: view.state.doc, text: all ? pasted : old.slice(0, at.from) + pasted + old.slice(at.to), changes: null };
            }),
          };
          this.pending = pending;
          return true;
        },
        keydown() {
          this.finish();
          return false;
        },
      },
    },
  );
}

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
        pasteInParts(sync),
        EditorView.updateListener.of((update) => {
          if (!update.docChanged) return;
          sync.text = followChanges(sync.text, update.startState.doc, update.changes, update.state.doc);
          if (update.transactions.some((t) => t.annotation(external))) return;
          const doc = update.state.doc;
          sync.typed = doc;
          onTyped.current?.(() => {
            sync.known = textOf(sync, doc);
            return sync.known;
          });
        }),
      ],
    });
    if (!sync.typed) sync.text = { doc: state.doc, text: documentString(initial as string), changes: null };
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
  // replaces only what differs from the text it shows, and takes a large part in parts; an editable one
  // takes the whole value in one step, so that one undo takes it back whole. Before the browser paints, so a
  // new result is drawn in the same frame as the rest of the tool view.
  useLayoutEffect(() => {
    const v = view.current;
    if (!v || props.text === sync.known) return;
    sync.known = props.text;
    sync.typed = null;
    const text = props.text;
    const shown = documentString(text);
    const before = v.state.doc;
    // What a read-only editor shows, when its string is at hand without joining the document's lines.
    const old = props.readOnly ? knownString(sync, before) : null;
    if (before.length === shown.length && (old ?? textOf(sync, before)) === shown) return;
    const annotations = [external.of(true), filling.of(shown.length)];
    const done = () => {
      sync.text = { doc: v.state.doc, text: shown, changes: null };
    };
    if (!props.readOnly) {
      v.dispatch({ changes: { from: 0, to: before.length, insert: text }, annotations });
      return done();
    }
    // A result differs from the last one mostly in a few places (a keystroke's worth), often in none at its
    // start and end: those stay as they are, and only the lines between are split and replaced.
    const same = old === null ? { prefix: 0, suffix: 0 } : commonEnds(old, shown);
    const source = same.suffix ? shown.slice(0, shown.length - same.suffix) : shown;
    let at = same.prefix;
    const first = source.length - at > FILL_FIRST ? takeLines(source, at, 0, FILL_FIRST) : { doc: source.slice(at), end: source.length };
    v.dispatch({ changes: { from: at, to: before.length - same.suffix, insert: first.doc }, annotations });
    at += first.doc.length;
    let end = first.end;
    if (end === source.length) return done();
    let timer: ReturnType<typeof setTimeout>;
    const fill = () => {
      const part = takeLines(source, end, performance.now() + TASK_BUDGET_MS);
      end = part.end;
      v.dispatch({ changes: { from: at, insert: part.doc }, annotations });
      at += part.doc.length;
      if (end < source.length) timer = setTimeout(fill, 0);
      else done();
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
  if (holder.current?.name !== name) holder.current = { name, sync: { known: text, typed: null, text: null, } };
  const sync = holder.current.sync;
  const report = (t: string) => {
    if (!output && node.bind) ctx.change(node.bind, t, node.action ?? node.bind);
  };
  const reportTyped = (read: () => string) => {
    if (!output && node.bind) ctx.changeLater(node.bind, read, node.action ?? node.bind);
  };
  // Typing may be newer than the value shown to this widget.
  const current = () => (sync.typed ? textOf(sync, sync.typed) : text);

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
