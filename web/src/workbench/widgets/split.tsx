import { useEffect, useRef, useState } from 'preact/hooks';
import type { WidgetProps } from './context';

export function clampRatio(ratio: unknown): number {
  const n = typeof ratio === 'number' && Number.isFinite(ratio) ? ratio : 50;
  return Math.min(85, Math.max(15, n));
}

export function SplitPane({ node, renderChildren }: WidgetProps) {
  const props = node.props ?? {};
  const horizontal = props.direction === 'horizontal';
  const initial = clampRatio(props.ratio);
  const [ratio, setRatio] = useState(initial);
  useEffect(() => setRatio(initial), [initial, horizontal]);
  const box = useRef<HTMLDivElement>(null);
  const kids = renderChildren();

  const onPointerDown = (e: PointerEvent) => {
    const rect = box.current?.getBoundingClientRect();
    if (!rect) return;
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture(e.pointerId);
    const vertical = !horizontal || matchMedia('(max-width: 650px)').matches;
    const move = (ev: PointerEvent) => {
      const share = vertical ? ((ev.clientY - rect.top) / rect.height) * 100 : ((ev.clientX - rect.left) / rect.width) * 100;
      setRatio(clampRatio(share));
    };
    const up = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', up);
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', up);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') setRatio((r) => clampRatio(r - 2));
    else if (e.key === 'ArrowRight' || e.key === 'ArrowDown') setRatio((r) => clampRatio(r + 2));
    else return;
    e.preventDefault();
  };

  return (
    <div ref={box} class={`split ${horizontal ? 'horizontal' : 'vertical'}`} style={{ '--ratio': `${ratio}%` }}>
      <div class="pane first">{kids[0]}</div>
      <div
        class="separator"
        role="separator"
        tabIndex={0}
        aria-orientation={horizontal ? 'vertical' : 'horizontal'}
        aria-valuenow={Math.round(ratio)}
        aria-valuemin={15}
        aria-valuemax={85}
        onPointerDown={onPointerDown}
        onKeyDown={onKeyDown}
      />
      <div class="pane second">{kids.slice(1)}</div>
    </div>
  );
}
