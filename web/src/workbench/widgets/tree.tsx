import type { Json } from '../state';
import { displayText } from '../state';
import type { WidgetProps } from '.';

function Section({ name, value }: { name: string; value: Json }) {
  if (value !== null && typeof value === 'object') {
    const suffix = Array.isArray(value) ? ` [${value.length}]` : ' {…}';
    return (
      <details open>
        <summary>
          <b>{name}</b>
          {suffix}
        </summary>
        <div class="tree-children">
          <Entries value={value} />
        </div>
      </details>
    );
  }
  return (
    <details open class="leaf">
      <summary>
        <b>{name}</b>: {displayText(value)}
      </summary>
    </details>
  );
}

function Entries({ value }: { value: Json[] | { [key: string]: Json } }) {
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v] as const) : Object.entries(value);
  return (
    <>
      {entries.map(([k, v]) => (
        <Section key={k} name={k} value={v} />
      ))}
    </>
  );
}

export function TreeOf({ value }: { value: Json | undefined }) {
  if (value === undefined) return null;
  if (value === null || typeof value !== 'object') return <div class="tree-scalar">{displayText(value)}</div>;
  return <Entries value={value} />;
}

export function JsonTree({ value }: WidgetProps) {
  return (
    <div class="tree">
      <TreeOf value={value} />
    </div>
  );
}
