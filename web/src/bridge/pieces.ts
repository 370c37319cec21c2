// A JSON value cut into pieces that each take little time to copy across a worker boundary, and put together
// again on the other side. A copy of a large object tree is taken in by the receiving thread in one step, which
// would hold the page for as long as parsing its text; in pieces, each arrives as a message of its own, and the
// page stays free between them.
import type { Json } from '../workbench/state';

export type Path = (string | number)[];
// `set` places a value (a container may come empty, its members following); `push` appends array items;
// `assign` adds object members, in order.
export type Piece = { at: Path; set: Json } | { at: Path; push: Json[] } | { at: Path; assign: [string, Json][] };

// About this many values (and 4 KiB units of string) per piece.
export const PIECE_WEIGHT = 20_000;

type Container = Json[] | { [key: string]: Json };

function isContainer(value: Json): value is Container {
  return typeof value === 'object' && value !== null;
}

// Values in a tree, a long string counting as one per 4 KiB; counting stops at `cap`.
function weigh(value: Json, cap: number): number {
  if (typeof value === 'string') return 1 + (value.length >> 12);
  if (!isContainer(value)) return 1;
  let total = 1;
  const items = Array.isArray(value) ? value : Object.values(value);
  for (const item of items) {
    total += weigh(item, cap - total);
    if (total > cap) return total;
  }
  return total;
}

export function toPieces(value: Json, weight = PIECE_WEIGHT): Piece[] {
  const out: Piece[] = [];
  const cut = (v: Json, at: Path) => {
    if (!isContainer(v) || weigh(v, weight) <= weight) {
      out.push({ at, set: v });
      return;
    }
    const isArray = Array.isArray(v);
    out.push({ at, set: isArray ? [] : {} });
    const entries: [string | number, Json][] = isArray ? v.map((item, i) => [i, item]) : Object.entries(v);
    let batch: [string | number, Json][] = [];
    let load = 0;
    const flush = () => {
      if (batch.length === 0) return;
      out.push(isArray ? { at, push: batch.map(([, item]) => item) } : { at, assign: batch as [string, Json][] });
      batch = [];
      load = 0;
    };
    for (const [key, item] of entries) {
      const w = weigh(item, weight);
      if (w > weight) {
        // Too large for any batch: placed on its own, after what came before it, so order is kept.
        flush();
        cut(item, [...at, key]);
        continue;
      }
      if (load + w > weight) flush();
      batch.push([key, item]);
      load += w;
    }
    flush();
  };
  cut(value, []);
  return out;
}

// Puts pieces back together, in the order they were made.
export class Assembly {
  private root: Json = null;

  add(piece: Piece) {
    const at = piece.at;
    if ('set' in piece) {
      if (at.length === 0) this.root = piece.set;
      else this.member(at.slice(0, -1), at[at.length - 1], piece.set);
      return;
    }
    const target = this.find(at);
    if ('push' in piece && Array.isArray(target)) target.push(...piece.push);
    else if ('assign' in piece && isContainer(target) && !Array.isArray(target))
      for (const [k, v] of piece.assign) Object.defineProperty(target, k, { value: v, writable: true, enumerable: true, configurable: true });
  }

  value(): Json {
    return this.root;
  }

  private find(at: Path): Json {
    let node: Json = this.root;
    for (const key of at) node = isContainer(node) ? (node as { [k: string]: Json })[key] : null;
    return node;
  }

  private member(parent: Path, key: string | number, value: Json) {
    const target = this.find(parent);
    if (Array.isArray(target)) target.push(value);
    else if (isContainer(target)) Object.defineProperty(target, String(key), { value, writable: true, enumerable: true, configurable: true });
  }
}
