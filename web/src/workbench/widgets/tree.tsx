import { createContext } from 'preact';
import { useContext, useMemo, useState } from 'preact/hooks';
import type { Json } from '../state';
import { displayText } from '../state';
import { CHUNK, entriesOf, entryCount, isContainer, openAtFirst, type Container } from './tree-model';
import type { WidgetProps } from './context';

// The containers of the current value that start open.
const OpenAtFirst = createContext<WeakSet<object>>(new WeakSet());

function Section({ name, value }: { name: string; value: Json }) {
  const startsOpen = useContext(OpenAtFirst);
  const container = isContainer(value);
  // Kept per section while the tree lives; a closed section draws no children at all.
  const [open, setOpen] = useState(() => !container || startsOpen.has(value));
  if (container) {
    const suffix = Array.isArray(value) ? ` [${value.length}]` : ' {…}';
    return (
      <details open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>
          <b>{name}</b>
          {suffix}
        </summary>
        {open && (
          <div class="tree-children">
            <Entries value={value} />
          </div>
        )}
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

function Entries({ value }: { value: Container }) {
  const [limit, setLimit] = useState(CHUNK);
  const total = entryCount(value);
  const entries = entriesOf(value, limit);
  return (
    <>
      {entries.map(([k, v]) => (
        <Section key={k} name={k} value={v} />
      ))}
      {total > entries.length && (
        <button type="button" class="tree-more" onClick={() => setLimit((n) => n + CHUNK * 10)}>
          … +{(total - entries.length).toLocaleString()}
        </button>
      )}
    </>
  );
}

export function TreeOf({ value }: { value: Json | undefined }) {
  const startsOpen = useMemo(() => openAtFirst(value), [value]);
  if (value === undefined) return null;
  if (!isContainer(value)) return <div class="tree-scalar">{displayText(value)}</div>;
  return (
    <OpenAtFirst.Provider value={startsOpen}>
      <Entries value={value} />
    </OpenAtFirst.Provider>
  );
}

export function JsonTree({ value }: WidgetProps) {
  return (
    <div class="tree">
      <TreeOf value={value} />
    </div>
  );
}
