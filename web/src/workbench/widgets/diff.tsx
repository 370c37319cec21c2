import type { WidgetProps } from '.';

type Part = { value?: unknown; added?: unknown; removed?: unknown };

export function plainDiff(parts: Part[]): string {
  return parts.map((p) => `${p.added ? '+ ' : p.removed ? '- ' : '  '}${String(p.value ?? '')}`).join('');
}

export function DiffView({ value, ctx }: WidgetProps) {
  const parts: Part[] = Array.isArray(value) ? (value as Part[]).filter((p) => p && typeof p === 'object') : [];
  if (ctx.state.format === 'Plain Text') return <pre class="diff plain">{plainDiff(parts)}</pre>;
  return (
    <pre class="diff">
      {parts.map((p, i) =>
        p.added ? <ins key={i}>{String(p.value ?? '')}</ins> : p.removed ? <del key={i}>{String(p.value ?? '')}</del> : <span key={i}>{String(p.value ?? '')}</span>,
      )}
    </pre>
  );
}
