// The node renderer: draws a UI tree against the tool state and reports edits and actions.
import { useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { localise, table, type Locale } from '../i18n';
import type { UiNode } from './lists';
import { displayText, readPath, strictlyEqual, type Json, type State } from './state';
import { widgets } from './widgets';

export type Change = (path: string, value: Json, action: string) => void;
export type ChangeLater = (path: string, read: () => Json, action: string) => void;
export type Action = (name: string) => void;

export type DrawContext = {
  state: State;
  locale: Locale;
  change: Change;
  changeLater: ChangeLater;
  action: Action;
  copy: (text: string) => void;
};

export function boundValue(node: UiNode, state: State): Json | undefined {
  return typeof node.bind === 'string' ? readPath(state, node.bind) : undefined;
}

export function isVisible(node: UiNode, state: State): boolean {
  const rule = node.props?.visibleWhen;
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) return true;
  const { bind, value } = rule as { bind?: unknown; value?: Json };
  if (typeof bind !== 'string') return true;
  return strictlyEqual(readPath(state, bind), value);
}

export function optionCaption(option: Json, labels: Json | undefined, locale: Locale): string {
  const text = displayOption(option);
  if (labels && typeof labels === 'object' && !Array.isArray(labels)) {
    const entry = (labels as Record<string, Json>)[text];
    if (entry && typeof entry === 'object' && !Array.isArray(entry)) return localise(entry, locale) || text;
  }
  return text;
}

function displayOption(option: Json): string {
  return typeof option === 'string' ? option : JSON.stringify(option);
}

function placeholderText(value: Json | undefined, locale: Locale): string {
  if (value && typeof value === 'object' && !Array.isArray(value)) return localise(value, locale);
  return value === undefined || value === null ? '' : String(value);
}

function report(node: UiNode, ctx: DrawContext, value: Json) {
  if (typeof node.bind === 'string') ctx.change(node.bind, value, node.action ?? node.bind);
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

function children(node: UiNode, ctx: DrawContext) {
  return (node.children ?? []).map((child, i) => <Node key={child.id ?? `#${i}`} node={child} ctx={ctx} />);
}

export function Node({ node, ctx }: { node: UiNode; ctx: DrawContext }) {
  if (!isVisible(node, ctx.state)) return null;
  const props = node.props ?? {};
  const label = localise(node.label, ctx.locale);
  const value = boundValue(node, ctx.state);
  const accessible = label || node.bind || undefined;
  const Widget = widgets[node.type];
  if (Widget) return <Widget node={node} value={value} ctx={ctx} renderChildren={() => children(node, ctx)} />;

  switch (node.type) {
    case 'stack':
      return <div class="stack">{children(node, ctx)}</div>;
    case 'group':
      if (props.spacer) return <div class="spacer" />;
      if (props.settings) return <Settings locale={ctx.locale}>{children(node, ctx)}</Settings>;
      return <div class={`group${props.grid ? ' grid' : ''}${props.compact ? ' compact' : ''}`}>{children(node, ctx)}</div>;
    case 'toolbar':
      return <div class={`toolbar${props.wrap ? ' wrap' : ''}`}>{children(node, ctx)}</div>;
    case 'text':
      return <span class="text">{label}</span>;
    case 'button':
      return (
        <button type="button" class="button" onClick={() => node.action && ctx.action(node.action)}>
          {label}
        </button>
      );
    case 'input': {
      const field = (
        <input
          class="input"
          type={typeof props.inputType === 'string' ? props.inputType : 'text'}
          value={displayText(value)}
          placeholder={placeholderText(props.placeholder, ctx.locale)}
          aria-label={accessible}
          spellcheck={false}
          autocomplete={props.sensitive ? 'off' : undefined}
          data-1p-ignore={props.sensitive ? true : undefined}
          onInput={(e) => report(node, ctx, (e.currentTarget as HTMLInputElement).value)}
        />
      );
      return props.showLabel ? (
        <label class="labeled">
          <span>{label}</span>
          {field}
        </label>
      ) : (
        field
      );
    }
    case 'select': {
      const options = Array.isArray(props.options) ? props.options : [];
      return (
        <select class="select" aria-label={accessible} value={displayText(value)} onChange={(e) => report(node, ctx, (e.currentTarget as HTMLSelectElement).value)}>
          {options.map((o) => (
            <option key={displayOption(o)} value={displayOption(o)}>
              {optionCaption(o, props.optionLabels, ctx.locale)}
            </option>
          ))}
        </select>
      );
    }
    case 'radio': {
      const options = Array.isArray(props.options) ? props.options : [];
      return (
        <span class="radio" role="radiogroup" aria-label={accessible}>
          {options.map((o) => (
            <label key={displayOption(o)}>
              <input type="radio" name={node.bind} checked={strictlyEqual(value, o)} onChange={() => report(node, ctx, o)} />
              {optionCaption(o, props.optionLabels, ctx.locale)}
            </label>
          ))}
        </span>
      );
    }
    case 'checkbox':
      return (
        <label class="checkbox">
          <input type="checkbox" checked={!!value} onChange={(e) => report(node, ctx, (e.currentTarget as HTMLInputElement).checked)} />
          {label}
        </label>
      );
    case 'result': {
      const text = displayText(value);
      return (
        <div class={`result${props.stacked ? ' stacked' : ''}`}>
          <span class="caption">{label}</span>
          <output class="box">{text}</output>
          <CopyButton text={text} ctx={ctx} />
        </div>
      );
    }
    case 'table': {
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
    default:
      return null;
  }
}
