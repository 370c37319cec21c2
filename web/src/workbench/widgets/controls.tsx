// The small widgets: containers, static text, buttons, form fields and one-value displays.
import { useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { localise, table, type Locale } from '../../i18n';
import { displayText, strictlyEqual, type Json } from '../state';
import { displayOption, optionCaption, report, type DrawContext, type WidgetProps } from './context';

function placeholderText(value: Json | undefined, locale: Locale): string {
  if (value && typeof value === 'object' && !Array.isArray(value)) return localise(value, locale);
  return value === undefined || value === null ? '' : String(value);
}

function Settings({ children, locale }: { children: ComponentChildren; locale: Locale }) {
  const [open, setOpen] = useState(false);
  const label = table(locale).settings;
  return (
    <span class="settings">
      <button type="button" class="icon-button" title={label} aria-label={label} aria-expanded={open} onClick={() => setOpen(!open)}>
        ⚙
      </button>
      {open && <div class="popover">{children}</div>}
    </span>
  );
}

function CopyButton({ text, ctx }: { text: string; ctx: DrawContext }) {
  const label = table(ctx.locale).copy;
  return (
    <button type="button" class="icon-button copy" title={label} aria-label={label} onClick={() => ctx.copy(text)}>
      ▣
    </button>
  );
}

const labelOf = (p: WidgetProps) => localise(p.node.label, p.ctx.locale);
const accessibleName = (p: WidgetProps) => labelOf(p) || p.node.bind || undefined;
const optionsOf = (p: WidgetProps) => (Array.isArray(p.node.props?.options) ? (p.node.props!.options as Json[]) : []);

export const Stack = ({ renderChildren }: WidgetProps) => <div class="stack">{renderChildren()}</div>;

export function Group({ node, ctx, renderChildren }: WidgetProps) {
  const props = node.props ?? {};
  if (props.spacer) return <div class="spacer" />;
  if (props.settings) return <Settings locale={ctx.locale}>{renderChildren()}</Settings>;
  return <div class={`group${props.grid ? ' grid' : ''}${props.compact ? ' compact' : ''}`}>{renderChildren()}</div>;
}

export const Toolbar = ({ node, renderChildren }: WidgetProps) => <div class={`toolbar${node.props?.wrap ? ' wrap' : ''}`}>{renderChildren()}</div>;

export const StaticText = (p: WidgetProps) => <span class="text">{labelOf(p)}</span>;

export const Button = (p: WidgetProps) => (
  <button type="button" class="button" onClick={() => p.node.action && p.ctx.action(p.node.action)}>
    {labelOf(p)}
  </button>
);

export function TextField(p: WidgetProps) {
  const { node, value, ctx } = p;
  const props = node.props ?? {};
  const field = (
    <input
      class="input"
      type={typeof props.inputType === 'string' ? props.inputType : 'text'}
      value={displayText(value)}
      placeholder={placeholderText(props.placeholder, ctx.locale)}
      aria-label={accessibleName(p)}
      spellcheck={false}
      autocomplete={props.sensitive ? 'off' : undefined}
      data-1p-ignore={props.sensitive ? true : undefined}
      onInput={(e) => report(node, ctx, (e.currentTarget as HTMLInputElement).value)}
    />
  );
  return props.showLabel ? (
    <label class="labeled">
      <span>{labelOf(p)}</span>
      {field}
    </label>
  ) : (
    field
  );
}

export const Select = (p: WidgetProps) => (
  <select class="select" aria-label={accessibleName(p)} value={displayText(p.value)} onChange={(e) => report(p.node, p.ctx, (e.currentTarget as HTMLSelectElement).value)}>
    {optionsOf(p).map((o) => (
      <option key={displayOption(o)} value={displayOption(o)}>
        {optionCaption(o, p.node.props?.optionLabels, p.ctx.locale)}
      </option>
    ))}
  </select>
);

export const Radio = (p: WidgetProps) => (
  <span class="radio" role="radiogroup" aria-label={accessibleName(p)}>
    {optionsOf(p).map((o) => (
      <label key={displayOption(o)}>
        <input type="radio" name={p.node.bind} checked={strictlyEqual(p.value, o)} onChange={() => report(p.node, p.ctx, o)} />
        {optionCaption(o, p.node.props?.optionLabels, p.ctx.locale)}
      </label>
    ))}
  </span>
);

export const Checkbox = (p: WidgetProps) => (
  <label class="checkbox">
    <input type="checkbox" checked={!!p.value} onChange={(e) => report(p.node, p.ctx, (e.currentTarget as HTMLInputElement).checked)} />
    {labelOf(p)}
  </label>
);

export function Result(p: WidgetProps) {
  const text = displayText(p.value);
  return (
    <div class={`result${p.node.props?.stacked ? ' stacked' : ''}`}>
      <span class="caption">{labelOf(p)}</span>
      <output class="box">{text}</output>
      <CopyButton text={text} ctx={p.ctx} />
    </div>
  );
}

export function Table({ value, ctx }: WidgetProps) {
  if (!value || typeof value !== 'object') return null;
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v] as const) : Object.entries(value);
  return (
    <div class="table">
      {entries.map(([k, v]) => (
        <div class="row" key={k}>
          <span class="caption">{k}:</span>
          <output class="box">{displayText(v)}</output>
          <CopyButton text={displayText(v)} ctx={ctx} />
        </div>
      ))}
    </div>
  );
}
