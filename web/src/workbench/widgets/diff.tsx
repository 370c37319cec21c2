import { Fragment } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import type { WidgetProps } from './context';

type Part = { value?: unknown; added?: unknown; removed?: unknown };

// Characters drawn at first, and added by each "show more": laying out megabytes of text at once would hold
// the page for seconds.
export const DIFF_CHUNK = 256 * 1024;

export function plainDiff(parts: Part[]): string {
  return parts.map((p) => `${p.added ? '+ ' : p.removed ? '- ' : '  '}${String(p.value ?? '')}`).join('');
}

// The parts that fit in `budget` characters, the last one cut to fit, and how many characters are left out.
export function partsWithin(parts: Part[], budget: number): { shown: Part[]; hidden: number } {
  const shown: Part[] = [];
  let left = budget;
  let hidden = 0;
  for (const p of parts) {
    const text = String(p.value ?? '');
    if (left <= 0) hidden += text.length;
    else if (text.length <= left) shown.push(p);
    else {
      shown.push({ ...p, value: text.slice(0, left) });
      hidden += text.length - left;
    }
    left -= text.length;
  }
  return { shown, hidden };
}

// The parts of a new diff are drawn afresh rather than matched against the old ones: keyed by position, every
// part that changed kind would be looked for among all the old parts. The block itself stays, with its scroll.
const drawings = new WeakMap<object, number>();
let drawn = 0;
export function drawingKey(value: unknown): number {
  if (typeof value !== 'object' || value === null) return 0;
  let key = drawings.get(value);
  if (key === undefined) drawings.set(value, (key = ++drawn));
  return key;
}

export function DiffView({ value, ctx }: WidgetProps) {
  const [budget, setBudget] = useState(DIFF_CHUNK);
  const plain = ctx.state.format === 'Plain Text';
  // Tens of thousands of parts are walked once per result, not at every edit elsewhere in the tool.
  const { shown, hidden } = useMemo(() => {
    const parts: Part[] = Array.isArray(value) ? (value as Part[]).filter((p) => p && typeof p === 'object') : [];
    return partsWithin(parts, budget);
  }, [value, budget]);
  const more = hidden > 0 && (
    <button type="button" class="diff-more" onClick={() => setBudget((b) => b * 4)}>
      … +{hidden.toLocaleString()}
    </button>
  );
  if (plain)
    return (
      <pre class="diff plain">
        {plainDiff(shown)}
        {more}
      </pre>
    );
  return (
    <pre class="diff">
      <Fragment key={drawingKey(value)}>
        {shown.map((p, i) =>
          p.added ? <ins key={i}>{String(p.value ?? '')}</ins> : p.removed ? <del key={i}>{String(p.value ?? '')}</del> : <span key={i}>{String(p.value ?? '')}</span>,
        )}
      </Fragment>
      {more}
    </pre>
  );
}
