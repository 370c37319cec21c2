import type { WidgetProps } from '.';

type Part = { value?: unknown; added?: unknown; removed?: unknown };

export function DiffView({ value, ctx }: WidgetProps) {
  const parts: Part[] = Array.isArray(value) ? (value as Part[]).filter((p) => p && typeof p === 'object') : [];
  if (ctx.state.format === 'Plain Text') {
    const text = parts.map((p) => `${p.added ? '+ ' : p.removed ? '- ' : '  '}${String(p.value ?? '')}`).join('');
    return <pre class="diff plain">{text}</pre>;
  }
  return (
    <pre class="diff">
      {parts.map((p, i) => (
        <span key={i} class={p.added ? 'added' : p.removed ? 'removed' : ''}>
          {String(p.value ?? '')}
        </span>
      ))}
    </pre>
  );
}
