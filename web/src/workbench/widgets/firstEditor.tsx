// The editor as the first frame draws it: CodeMirror is most of the page's script, so the first script leaves it
// out and the shown tool's editors start as their text with the same look, turned into a plain text area when
// focused. CodeMirror is fetched once the first frame is on screen and takes each editor's place with its text,
// what was typed meanwhile, the focus and the selection.
import type { FunctionComponent } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { table } from '../../i18n';
import { displayText } from '../state';
import type { WidgetProps } from './context';
import { prefetchable } from './lazy';

type Loaded = typeof import('./editorLoaded');

// editor.tsx's LARGE_DOCUMENT: above it CodeMirror leaves long lines unwrapped, and so does the stand-in.
export const UNWRAPPED_ABOVE = 1 << 20;

let loaded: Loaded | null = null;
let pending: Promise<Loaded> | null = null;

export function loadEditor(): Promise<Loaded> {
  // Both at once: the editor is a chunk of its own (the Markdown preview shares it), which the browser would
  // otherwise ask for only once the first had arrived.
  return (pending ??= Promise.all([import('./editorLoaded'), import('./editor')]).then(
    ([m]) => (loaded = m),
    (error) => {
      pending = null;
      throw error;
    },
  ));
}
prefetchable(loadEditor);

type Handover = { start: number; end: number; direction: 'forward' | 'backward' | 'none' };

export const Editor: FunctionComponent<WidgetProps> = (props) => {
  const [, setReady] = useState(0);
  const handover = useRef<Handover | null>(null);
  const place = useRef<{ parent: Element; index: number } | null>(null);
  useEffect(() => {
    if (loaded) return;
    let alive = true;
    // Effects run once the frame is drawn, so the fetch and the parse hold up no frame of the workbench. Should
    // CodeMirror fail to load, the stand-in stays: it edits plain text, and the next editor shown tries again.
    loadEditor().then(
      () => alive && setReady(1),
      (e) => console.error(e),
    );
    return () => {
      alive = false;
    };
  }, []);
  // Runs after CodeMirror's own effects have built its view in the stand-in's place.
  useEffect(() => {
    const at = handover.current;
    const where = place.current;
    handover.current = null;
    if (!loaded || !at || !where) return;
    const root = where.parent.children[where.index];
    if (root) loaded.focusEditor(root, at.start, at.end, at.direction === 'backward');
  });
  if (loaded) {
    const Real = loaded.Editor;
    return <Real {...props} />;
  }
  return <StandIn {...props} handover={handover} place={place} />;
};

type StandInProps = WidgetProps & {
  handover: { current: Handover | null };
  place: { current: { parent: Element; index: number } | null };
};

function StandIn({ node, value, ctx, handover, place }: StandInProps) {
  const output = node.props?.output === true;
  const strings = table(ctx.locale);
  const name = node.bind ?? 'editor';
  const text = displayText(value);
  const box = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // Plain text until focused: a text area costs the first frame more to lay out and paint than the text alone.
  const [editing, setEditing] = useState(false);
  useLayoutEffect(() => {
    if (editing) area.current?.focus();
  }, [editing]);
  // Just before the stand-in goes: where it was, and the focus and selection to hand on.
  useLayoutEffect(() => {
    const root = box.current!;
    const parent = root.parentElement;
    if (parent) place.current = { parent, index: Array.prototype.indexOf.call(parent.children, root) };
    return () => {
      const a = area.current;
      handover.current = a && document.activeElement === a ? { start: a.selectionStart, end: a.selectionEnd, direction: a.selectionDirection } : null;
    };
  }, []);
  const large = text.length > UNWRAPPED_ABOVE;
  const hint = output ? strings.outputHint : strings.inputHint;
  // CodeMirror marks the line holding the cursor, the first at start, as tall as it wraps (with the hint inside
  // it when empty): the same text, invisible, under the editor's draws the mark.
  const newline = text.indexOf('\n');
  const firstLine = text === '' ? hint : (newline < 0 ? text : text.slice(0, newline)).slice(0, 4096);
  return (
    <div class={`editor${output ? ' output' : ''}`} data-editor-stand-in={name} ref={box}>
      <div class="cm-host">
        <div class={`first-editor-line${large ? '' : ' wrapping'}`} aria-hidden="true">
          {firstLine}
        </div>
        {!editing ? (
          <div
            class={`first-editor${large ? '' : ' wrapping'}`}
            role="textbox"
            aria-multiline="true"
            aria-readonly={output}
            aria-label={name}
            tabIndex={0}
            onFocus={() => setEditing(true)}
          >
            {text === '' ? <span class="first-editor-hint">{hint}</span> : text}
          </div>
        ) : (
          <textarea
            ref={area}
            class={`first-editor${large ? '' : ' wrapping'}`}
            value={text}
            readOnly={output}
            placeholder={hint}
            aria-label={name}
            spellcheck={false}
            wrap={large ? 'off' : 'soft'}
            onInput={(e) => {
              if (!output && node.bind) ctx.change(node.bind, (e.currentTarget as HTMLTextAreaElement).value, node.action ?? node.bind);
            }}
          />
        )}
      </div>
    </div>
  );
}
