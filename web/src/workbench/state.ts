// Tool state helpers: state paths, display text, patches. Pure functions, no DOM.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type State = { [key: string]: Json };

const BINDING = /^[a-zA-Z][a-zA-Z0-9_.-]*$/;
const FORBIDDEN = new Set(['__proto__', 'prototype', 'constructor']);

export function isBindingName(name: unknown): name is string {
  return typeof name === 'string' && BINDING.test(name) && !name.split('.').some((s) => FORBIDDEN.has(s));
}

function isPlainObject(value: unknown): value is { [key: string]: Json } {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

// Reading walks the segments; anything that is not a non-null, non-array object makes it absent.
export function readPath(state: unknown, path: string): Json | undefined {
  let current: unknown = state;
  for (const segment of path.split('.')) {
    if (!isPlainObject(current) || !Object.prototype.hasOwnProperty.call(current, segment)) return undefined;
    current = current[segment];
  }
  return current as Json;
}

export class PathError extends Error {}

export function invalidPathMessage(path: string): string {
  return `Invalid state path: ${path}`;
}

// Writing never changes `state`: it returns a new state with the value set, intermediates that
// are missing, not objects or arrays replaced by empty objects. Only the objects along the path are
// copied; the rest is shared, which is safe because no state is ever changed in place. (Copying the
// whole state made every keystroke in a large input cost a full JSON round trip.)
export function writePath(state: State, path: string, value: Json): State {
  if (!isBindingName(path)) throw new PathError(invalidPathMessage(path));
  return setIn(state, path.split('.'), ownCopy(value));
}

// Strings, numbers, booleans and null are immutable; only objects and arrays need copying.
function ownCopy(value: Json): Json {
  return value !== null && typeof value === 'object' ? deepCopy(value) : value;
}

function shallowCopy(target: { [key: string]: Json }): { [key: string]: Json } {
  const copy: { [key: string]: Json } = {};
  for (const key of Object.keys(target)) defineMember(copy, key, target[key]);
  return copy;
}

function setIn(target: { [key: string]: Json }, segments: string[], value: Json): { [key: string]: Json } {
  const copy = shallowCopy(target);
  const [head, ...rest] = segments;
  if (rest.length === 0) {
    defineMember(copy, head, value);
  } else {
    const next = Object.prototype.hasOwnProperty.call(target, head) ? target[head] : undefined;
    defineMember(copy, head, setIn(isPlainObject(next) ? next : {}, rest, value));
  }
  return copy;
}

function defineMember(target: { [key: string]: Json }, key: string, value: Json) {
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
}

// All or nothing: one invalid key refuses the whole patch. The patch's values become the state's own: a run
// result is handed over once and never changed, and copying a 10 MiB tree would hold the page.
export function applyPatch(state: State, patch: { [key: string]: Json }): State {
  for (const key of Object.keys(patch)) if (!isBindingName(key)) throw new PathError(invalidPathMessage(key));
  let next = shallowCopy(state);
  for (const key of Object.keys(patch)) next = setIn(next, key.split('.'), patch[key]);
  return next;
}

// A string unchanged, any other value as JSON indented by two spaces, absent as ''.
export function displayText(value: unknown): string {
  if (value === undefined) return '';
  if (typeof value === 'string') return value;
  const text = JSON.stringify(value, null, 2);
  return text === undefined ? '' : text;
}

// What "host.copy" puts on the clipboard: a diff-like array joins its values.
export function copyText(value: unknown): string {
  if (Array.isArray(value) && value.every((v) => isPlainObject(v) && 'value' in v))
    return value.map((v) => String((v as { value: unknown }).value)).join('');
  return displayText(value);
}

// Same type and value; objects and arrays never count as equal.
export function strictlyEqual(a: unknown, b: unknown): boolean {
  if (typeof a === 'object' && a !== null) return false;
  return a === b;
}
