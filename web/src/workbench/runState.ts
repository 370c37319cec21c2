// What a run is sent of the tool state. The state holds the previous run's outputs as well as the inputs, and
// a large input makes large outputs: sent back whole, a 10 MiB document, its formatted text and its tree
// would exceed the runtime's input limit, so the next keystroke would fail on the size of the last result.
// The whole state is sent whenever it fits, so a script that reads its own earlier outputs sees them as
// before; only when it does not fit are values that no input widget edits left out, largest first, until it
// does. The page keeps them and merges the new patch into the whole state as always.
import type { Json, State } from './state';
import { knownJsonLength } from '../bridge/webCore';

// The runtime refuses a state whose JSON text is longer than this, in UTF-16 units.
export const INPUT_LIMIT = 20 * 1024 * 1024;

type UiLike = { type: string; bind?: string; props?: { [key: string]: Json }; children?: UiLike[] };

// Widgets that only show their bound value; an editor or image marked `output` shows its value too.
const SHOWING = new Set(['tree', 'result', 'table', 'matches', 'html', 'markdown', 'diff']);
const OUTPUT_CAPABLE = new Set(['editor', 'image']);

function showsOnly(node: UiLike): boolean {
  return SHOWING.has(node.type) || (OUTPUT_CAPABLE.has(node.type) && node.props?.output === true);
}

// Top-level state keys bound only to widgets that show them, never to one that edits them.
export function outputKeys(ui: UiLike | undefined): Set<string> {
  const shown = new Set<string>();
  const edited = new Set<string>();
  const walk = (node: UiLike) => {
    if (typeof node.bind === 'string') (showsOnly(node) ? shown : edited).add(node.bind.split('.')[0]);
    for (const child of node.children ?? []) walk(child);
  };
  if (ui) walk(ui);
  for (const key of edited) shown.delete(key);
  return shown;
}

// The JSON text length of a string, counted without building the text: each quote, backslash and control
// character is escaped, and so is a lone surrogate.
export function quotedLength(text: string): number {
  let length = text.length + 2;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 34 || c === 92) length += 1;
    else if (c < 0x20) length += c === 8 || c === 9 || c === 10 || c === 12 || c === 13 ? 1 : 5;
    else if (c >= 0xd800 && c <= 0xdfff) {
      const next = text.charCodeAt(i + 1);
      if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) i += 1;
      else length += 5;
    }
  }
  return length;
}

// JSON text lengths of values, by identity: a value is never changed once in a state, and an output usually
// stays the same over many keystrokes while the input changes.
export class JsonSizes {
  private objects = new WeakMap<object, number>();
  private strings = new Map<string, { value: string; length: number }>();

  // `key` is the top-level key the value sits under: one string per key is remembered.
  of(key: string, value: Json): number {
    if (typeof value === 'string') {
      const known = this.strings.get(key);
      if (known?.value === value) return known.length;
      const length = quotedLength(value);
      this.strings.set(key, { value, length });
      return length;
    }
    if (value === null || typeof value !== 'object') return JSON.stringify(value).length;
    let length = this.objects.get(value);
    if (length === undefined) {
      // A run's own result comes with its length from where it was decoded; only other objects are encoded here.
      length = knownJsonLength(value) ?? JSON.stringify(value).length;
      this.objects.set(value, length);
    }
    return length;
  }
}

// A bound of a value's JSON text length that costs nothing for a string: every unit escaped as six.
function upperBound(key: string, value: Json, sizes: JsonSizes): number {
  return typeof value === 'string' ? value.length * 6 + 2 : sizes.of(key, value);
}

// The state as a run receives it: `state` itself when its JSON text fits in `limit`, else without the largest
// of `outputs` until it fits (or none is left: the inputs alone are then too large, and the runtime says so).
// Inputs are measured only when their bounds leave the answer open.
export function stateForRun(state: State, outputs: Set<string>, sizes: JsonSizes, limit = INPUT_LIMIT): State {
  const keys = Object.keys(state);
  if (!keys.some((k) => outputs.has(k))) return state;
  // "{", "}", the commas between members, and each member's quoted key and ":".
  let frame = 2 + Math.max(0, keys.length - 1);
  for (const k of keys) frame += quotedLength(k) + 1;
  let high = frame;
  const droppable: [string, number][] = [];
  for (const k of keys) {
    if (outputs.has(k)) {
      const length = sizes.of(k, state[k]);
      droppable.push([k, quotedLength(k) + 1 + length]);
      high += length;
    } else {
      high += upperBound(k, state[k], sizes);
    }
  }
  if (high <= limit) return state;
  let total = frame;
  for (const k of keys) total += sizes.of(k, state[k]);
  if (total <= limit) return state;
  droppable.sort((a, b) => b[1] - a[1]);
  const left = new Set<string>();
  for (const [k, length] of droppable) {
    if (total <= limit) break;
    left.add(k);
    total -= length + 1;
  }
  const sent: State = {};
  for (const k of keys) if (!left.has(k)) Object.defineProperty(sent, k, { value: state[k], writable: true, enumerable: true, configurable: true });
  return sent;
}
