// Large texts in and out of CodeMirror documents without a long task: splitting megabytes into lines, or
// joining a document of hundreds of thousands of lines back into one string, takes far longer than a frame.
import { Text, type ChangeSet } from '@codemirror/state';

// Where the part of `text` that starts at `start` ends: after the last line break within `part` characters
// where there is one, else at `part` characters, moved back so that neither "\r\n" nor a surrogate pair is cut.
export function partEnd(text: string, start: number, part: number): number {
  if (text.length - start <= part) return text.length;
  const cut = text.lastIndexOf('\n', start + part - 1);
  if (cut >= start) return cut + 1;
  let end = start + part;
  const last = text.charCodeAt(end - 1);
  if ((last === 13 && text.charCodeAt(end) === 10) || (last >= 0xd800 && last <= 0xdbff)) end -= 1;
  return end;
}

// The text as a document reads it back: every "\r\n" and lone "\r" a "\n".
export function documentString(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

// Splitting this many characters into lines is a few milliseconds.
export const SPLIT_PART = 128 * 1024;
// Work done in one task before the page gets a turn.
export const TASK_BUDGET_MS = 30;

// The document of the lines of `text` from `start` on: at least one part of `part` characters, then more
// while the clock is before `until`; `end` is where the next call starts.
export function takeLines(text: string, start: number, until: number, part = SPLIT_PART): { doc: Text; end: number } {
  let doc: Text | null = null;
  let end = start;
  do {
    const next = partEnd(text, end, part);
    const piece = Text.of(text.slice(end, next).split(/\r\n?|\n/));
    doc = doc ? doc.append(piece) : piece;
    end = next;
  } while (end < text.length && performance.now() < until);
  return { doc, end };
}

// Builds the document of `text` over as many tasks as it needs, starting in the next one, and hands it to
// `done`. The returned object finishes at once (`finish`) or drops the work (`cancel`).
export function textInParts(text: string, done: (doc: Text) => void, part = SPLIT_PART, budgetMs = TASK_BUDGET_MS) {
  let doc: Text | null = null;
  let start = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let over = false;
  const step = (until: number) => {
    const taken = takeLines(text, start, until, part);
    doc = doc ? doc.append(taken.doc) : taken.doc;
    start = taken.end;
  };
  const complete = () => {
    over = true;
    clearTimeout(timer);
    done(doc ?? Text.empty);
  };
  const next = () => {
    step(performance.now() + budgetMs);
    if (start < text.length) timer = setTimeout(next, 0);
    else complete();
  };
  timer = setTimeout(text.length === 0 ? complete : next, 0);
  return {
    finish() {
      if (over) return;
      if (start < text.length) step(Infinity);
      complete();
    },
    cancel() {
      over = true;
      clearTimeout(timer);
    },
  };
}

// Characters compared at once while looking for where two texts start to differ: comparing slices is far
// faster than a loop over characters, and a result a keystroke changed differs in a few places only.
const COMPARE_BLOCK = 4096;

// How many characters `a` and `b` share at the start (`prefix`) and, after that, at the end (`suffix`), so
// that replacing a's middle with b's turns a into b. The ends never overlap.
export function commonEnds(a: string, b: string): { prefix: number; suffix: number } {
  const most = Math.min(a.length, b.length);
  let prefix = 0;
  while (prefix < most) {
    const step = Math.min(COMPARE_BLOCK, most - prefix);
    if (a.slice(prefix, prefix + step) === b.slice(prefix, prefix + step)) {
      prefix += step;
      continue;
    }
    while (a.charCodeAt(prefix) === b.charCodeAt(prefix)) prefix += 1;
    break;
  }
  const room = most - prefix;
  let suffix = 0;
  while (suffix < room) {
    const step = Math.min(COMPARE_BLOCK, room - suffix);
    if (a.slice(a.length - suffix - step, a.length - suffix) === b.slice(b.length - suffix - step, b.length - suffix)) {
      suffix += step;
      continue;
    }
    while (a.charCodeAt(a.length - suffix - 1) === b.charCodeAt(b.length - suffix - 1)) suffix += 1;
    break;
  }
  return { prefix, suffix };
}

// `text` with `changes` applied: the pieces are joined, so the cost follows the text's length once, not
// its number of lines. Null when the changes insert more than `insertLimit` characters: those are read from
// the document instead.
export function applyChanges(text: string, changes: ChangeSet, insertLimit = 1 << 20): string | null {
  const pieces: string[] = [];
  let pos = 0;
  let inserted = 0;
  changes.iterChanges((fromA, toA, _fromB, _toB, insert) => {
    inserted += insert.length;
    if (inserted > insertLimit) return;
    pieces.push(text.slice(pos, fromA), insert.toString());
    pos = toA;
  });
  if (inserted > insertLimit) return null;
  pieces.push(text.slice(pos));
  return pieces.join('');
}

// A document's text kept beside it as one string. `changes` lead from `text` to `doc` and are applied when
// the text is next read, so typing costs nothing until a run reads the document.
export type KnownText = { doc: Text; text: string; changes: ChangeSet | null };

// Follows one update of the document; the record is dropped when it did not belong to the update's start.
export function followChanges(known: KnownText | null, startDoc: Text, changes: ChangeSet, doc: Text): KnownText | null {
  if (!known || known.doc !== startDoc) return null;
  return { doc, text: known.text, changes: known.changes ? known.changes.compose(changes) : changes };
}

// The string of `doc`: from the record when it belongs to `doc`, else joined from the document's lines.
// Returns the record to keep for the next read.
export function readText(known: KnownText | null, doc: Text): KnownText {
  if (known && known.doc === doc) {
    if (!known.changes) return known;
    const text = applyChanges(known.text, known.changes);
    if (text !== null) return { doc, text, changes: null };
  }
  return { doc, text: doc.toString(), changes: null };
}
