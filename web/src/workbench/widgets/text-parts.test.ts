import { describe, expect, it } from 'vitest';
import { EditorState, Text } from '@codemirror/state';
import { applyChanges, commonEnds, documentString, followChanges, partEnd, readText, takeLines, textInParts, type KnownText } from './text-parts';

function ends(text: string, part: number): number[] {
  const out: number[] = [];
  let start = 0;
  do {
    start = partEnd(text, start, part);
    out.push(start);
  } while (start < text.length);
  return out;
}

const linesOf = (text: string) => Text.of(text.split(/\r\n?|\n/));

describe('text parts', () => {
  it.each([
    ['a text within one part', 'ab\ncd', 8, [5]],
    ['parts ending after the last line break within each', 'abc\ndef\ngh\nij', 8, [8, 13]],
    ['a line longer than a part, cut at the part', 'abcdefghij\nk', 4, [4, 8, 12]],
    ['a line cut just before "\\r\\n" is cut before the "\\r"', 'abc\r\ndef', 4, [3, 5, 8]],
    ['a line cut inside a surrogate pair is cut before it', 'ab😀cd', 3, [2, 5, 6]],
    ['an empty text', '', 4, [0]],
  ])('ends %s', (_, text, part, expected) => expect(ends(text, part)).toEqual(expected));

  it('cuts parts that join back into the text and stay within the part size', () => {
    const text = Array.from({ length: 3000 }, (_, i) => `line ${i} ${'x😀\r'.repeat(i % 97)}`).join('\r\n');
    let start = 0;
    const pieces = ends(text, 1024).map((end) => {
      expect(end - start).toBeLessThanOrEqual(1024);
      const piece = text.slice(start, end);
      start = end;
      return piece;
    });
    expect(pieces.join('')).toBe(text);
    // Split one by one, the parts make the same document as the whole text.
    expect(pieces.map(linesOf).reduce((a, b) => a.append(b)).eq(linesOf(text))).toBe(true);
  });

  it.each([
    ['a\r\nb\rc\n', 'a\nb\nc\n'],
    ['plain\ntext', 'plain\ntext'],
  ])('reads %j back as a document does', (text, expected) => {
    expect(documentString(text)).toBe(expected);
    expect(linesOf(text).toString()).toBe(expected);
  });
});

describe('a document built over several tasks', () => {
  const text = Array.from({ length: 500 }, (_, i) => `row ${i}${i % 7 === 0 ? '\r\n' : '\n'}${'é'.repeat(i % 13)}`).join('');
  const build = (t: string, part: number) =>
    new Promise<{ doc: Text; sync: boolean }>((resolve) => {
      let sync = true;
      textInParts(t, (doc) => resolve({ doc, sync }), part, 0);
      sync = false;
    });

  it.each([
    ['in many small parts', text, 7],
    ['in one part', text, 1 << 20],
    ['from an empty text', '', 7],
  ])('equals the document of the whole text, %s, and is handed on later', async (_, t, part) => {
    const { doc, sync } = await build(t, part);
    expect(sync).toBe(false);
    expect(doc.eq(linesOf(t))).toBe(true);
    expect(doc.toString()).toBe(documentString(t));
  });

  it.each([
    ['one part when the time is up', 0, 'row 0\r\n', 7],
    ['to the end while there is time', Infinity, text, text.length],
  ])('takes %s', (_, until, taken, end) => {
    const first = takeLines(text, 0, until, 10);
    expect(first.end).toBe(end);
    expect(first.doc.toString()).toBe(documentString(taken));
    const rest = takeLines(text, first.end, Infinity, 10);
    expect(first.doc.append(rest.doc).eq(linesOf(text))).toBe(true);
  });

  it('finishes at once when asked, and hands on nothing once cancelled', async () => {
    const got: Text[] = [];
    const finished = textInParts(text, (doc) => got.push(doc), 7, 0);
    finished.finish();
    expect(got).toHaveLength(1);
    expect(got[0].toString()).toBe(documentString(text));
    finished.finish();
    const cancelled = textInParts(text, (doc) => got.push(doc), 7, 0);
    cancelled.cancel();
    await new Promise((r) => setTimeout(r, 20));
    expect(got).toHaveLength(1);
  });
});

describe('the string kept beside a document', () => {
  const start = 'first line\nsecond line\nthird';
  const edits = [
    { from: 0, insert: '> ' },
    { from: 11, to: 17, insert: 'other\n' },
    { from: 5, to: 5, insert: '' },
  ];

  it('follows edits and reads the same text as the document', () => {
    let state = EditorState.create({ doc: start });
    let known: KnownText | null = { doc: state.doc, text: start, changes: null };
    for (const change of [edits[0], edits[1], [edits[2], { from: 25, insert: '!' }]]) {
      const tr = state.update({ changes: change });
      known = followChanges(known, state.doc, tr.changes, tr.newDoc);
      state = tr.state;
    }
    const read = readText(known, state.doc);
    expect(read.text).toBe(state.doc.toString());
    expect(read.changes).toBeNull();
    // Read again without edits: the same record.
    expect(readText(read, state.doc)).toBe(read);
  });

  it('is dropped when an edit started from another document', () => {
    const state = EditorState.create({ doc: start });
    const other = Text.of(['x']);
    const tr = state.update({ changes: edits[0] });
    expect(followChanges({ doc: other, text: 'x', changes: null }, state.doc, tr.changes, tr.newDoc)).toBeNull();
    expect(readText({ doc: other, text: 'x', changes: null }, tr.newDoc).text).toBe(tr.newDoc.toString());
  });

  it('reads a large insert from the document', () => {
    const state = EditorState.create({ doc: start });
    const tr = state.update({ changes: { from: 0, insert: 'abcdef' } });
    expect(applyChanges(start, tr.changes, 5)).toBeNull();
    expect(applyChanges(start, tr.changes, 6)).toBe(`abcdef${start}`);
  });
});

describe('the parts two texts share', () => {
  const long = Array.from({ length: 3000 }, (_, i) => `  "id": ${i},\n`).join('');
  it.each([
    ['equal texts', 'abc', 'abc', 3, 0],
    ['a change inside', 'abXYef', 'abZef', 2, 2],
    ['an insertion at the start', long, `0,${long}`, 0, long.length],
    ['an insertion in the middle, past several compared blocks', long, `${long.slice(0, 30001)}new${long.slice(30001)}`, 30001, long.length - 30001],
    ['a removal at the end', long, long.slice(0, -5), long.length - 5, 0],
    ['ends that would overlap, counted once', 'aaaa', 'aa', 2, 0],
    ['an empty text', '', 'abc', 0, 0],
    ['nothing in common', 'abc', 'xyz', 0, 0],
  ])('%s', (_, a, b, prefix, suffix) => {
    const same = commonEnds(a, b);
    expect(same).toEqual({ prefix, suffix });
    // The middle of b in place of a's middle makes b.
    expect(a.slice(0, same.prefix) + b.slice(same.prefix, b.length - same.suffix) + a.slice(a.length - same.suffix)).toBe(b);
  });
});
