// What the JSON tree draws of a value: entries in chunks, and which sections start open. A large value
// would otherwise become hundreds of thousands of DOM nodes in one frame, so only a budget of entries is
// drawn open at first (breadth first, so the first levels always show); the rest opens on demand.
import type { Json } from '../state';

export type Container = Json[] | { [key: string]: Json };

// Entries drawn per container before a "show more" button, and per click on it.
export const CHUNK = 100;
// Entries drawn in open sections when a value arrives, over the whole tree.
export const OPEN_BUDGET = 2000;

export function isContainer(value: Json | undefined): value is Container {
  return value !== null && typeof value === 'object';
}

export function entryCount(value: Container): number {
  return Array.isArray(value) ? value.length : Object.keys(value).length;
}

// The first `limit` entries, keys as the tree titles them (array entries by index).
export function entriesOf(value: Container, limit: number): [string, Json][] {
  if (Array.isArray(value)) {
    const n = Math.min(limit, value.length);
    const out: [string, Json][] = new Array(n);
    for (let i = 0; i < n; i += 1) out[i] = [String(i), value[i]];
    return out;
  }
  const keys = Object.keys(value);
  const n = Math.min(limit, keys.length);
  const out: [string, Json][] = new Array(n);
  for (let i = 0; i < n; i += 1) out[i] = [keys[i], value[keys[i]]];
  return out;
}

// The containers whose sections start open: the root's shown entries always count; then, breadth first, each
// nested container opens while its first chunk still fits in the budget. Containers are told apart by
// identity, which a parsed value gives every position.
export function openAtFirst(root: Json | undefined, budget = OPEN_BUDGET): WeakSet<object> {
  const open = new WeakSet<object>();
  if (!isContainer(root)) return open;
  let left = budget;
  let level: Container[] = [root];
  let first = true;
  while (level.length && left > 0) {
    const next: Container[] = [];
    for (const container of level) {
      const shown = entriesOf(container, CHUNK);
      if (!first && shown.length > left) return open;
      left -= shown.length;
      open.add(container);
      for (const [, v] of shown) if (isContainer(v)) next.push(v);
    }
    first = false;
    level = next;
  }
  return open;
}
