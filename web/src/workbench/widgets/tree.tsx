import type { Json } from '../state';
import type { WidgetProps } from '.';

function Entry({ name, value }: { name: string | null; value: Json | undefined }) {
  if (value !== null && typeof value === 'object') {
    const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v] as const) : Object.entries(value);
    const title = `${name !== null ? `${name}: ` : ''}${Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`}`;
    return (
      <details open>
        <summary>{title}</summary>
        <div class="tree-children">
          {entries.map(([k, v]) => (
            <Entry key={k} name={k} value={v} />
          ))}
        </div>
      </details>
    );
  }
  return (
    <div class="tree-leaf">
      {name !== null && <span class="tree-key">{name}: </span>}
      <span class="tree-value">{value === undefined ? '' : JSON.stringify(value)}</span>
    </div>
  );
}

export function JsonTree({ value }: WidgetProps) {
  return <div class="tree">{value === undefined ? null : <Entry name={null} value={value} />}</div>;
}
