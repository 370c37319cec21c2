import { useState } from 'preact/hooks';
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

export function DiffView({ value, ctx }: WidgetProps) {
  const [budget, setBudget] = useState(DIFF_CHUNK);
  const parts: Part[] = Array.isArray(value) ? (value as Part[]).filter((p) => p && typeof p === 'object') : [];
  const plain = ctx.state.format === 'Plain Text';
  const { shown, hidden } = partsWithin(parts, budget);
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
      {shown.map((p, i) =>
        p.added ? <ins key={i}>{String(p.value ?? '')}</ins> : p.removed ? <del key={i}>{String(p.value ?? '')}</del> : <span key={i}>{String(p.value ?? '')}</span>,
      )}
      {more}
    </pre>
  );
}
