import { useState } from 'preact/hooks';
import { table } from '../../i18n';
import type { WidgetProps } from '.';

export function MatchList({ value, ctx }: WidgetProps) {
  const [filter, setFilter] = useState('');
  const all = Array.isArray(value) ? value : [];
  const needle = filter.toLowerCase();
  const shown = all.filter((m) => JSON.stringify(m).toLowerCase().includes(needle));
  return (
    <div class="matches">
      <div class="matches-head">
        <span class="count">
          {all.length} {table(ctx.locale).matches}
        </span>
        <input class="input" value={filter} aria-label="filter" onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
      </div>
      {shown.map((m, i) => (
        <details key={i} open>
          <summary>
            {i + 1}. {m && typeof m === 'object' && !Array.isArray(m) ? String((m as { value?: unknown }).value ?? '') : ''}
          </summary>
          <pre>{JSON.stringify(m, null, 2)}</pre>
        </details>
      ))}
    </div>
  );
}
