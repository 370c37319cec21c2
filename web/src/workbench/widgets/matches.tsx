import { useState } from 'preact/hooks';
import { table } from '../../i18n';
import { displayText, type Json } from '../state';
import { TreeOf } from './tree';
import type { WidgetProps } from './context';

export function filterMatches(all: Json[], filter: string): Json[] {
  const needle = filter.toLowerCase();
  return all.filter((m) => JSON.stringify(m).toLowerCase().includes(needle));
}

export function MatchList({ value, ctx }: WidgetProps) {
  const [filter, setFilter] = useState('');
  const strings = table(ctx.locale);
  const all = Array.isArray(value) ? value : [];
  const shown = filterMatches(all, filter);
  return (
    <div class="matches">
      <div class="matches-head">
        <span class="count">
          {all.length} {strings.matches}
        </span>
        <input
          class="input"
          value={filter}
          placeholder={strings.search}
          aria-label={strings.search}
          onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      {shown.map((m, i) => (
        <details key={i} open class="match">
          <summary>
            #{i + 1} · {displayText(m && typeof m === 'object' && !Array.isArray(m) ? (m as { value?: Json }).value : undefined)}
          </summary>
          <div class="tree">
            <TreeOf value={m} />
          </div>
        </details>
      ))}
    </div>
  );
}
