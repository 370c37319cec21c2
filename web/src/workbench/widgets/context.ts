// What every widget draws with: the tool state, the locale and the ways to report edits and actions. The
// renderer builds nothing else, and widgets reach each other only through the table in index.tsx.
import type { ComponentChildren } from 'preact';
import { localise, type Locale } from '../../i18n';
import type { UiNode } from '../lists';
import { readPath, strictlyEqual, type Json, type State } from '../state';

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

export type WidgetProps = {
  node: UiNode;
  value: Json | undefined;
  ctx: DrawContext;
  renderChildren: () => ComponentChildren[];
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

export function displayOption(option: Json): string {
  return typeof option === 'string' ? option : JSON.stringify(option);
}

export function optionCaption(option: Json, labels: Json | undefined, locale: Locale): string {
  const text = displayOption(option);
  if (labels && typeof labels === 'object' && !Array.isArray(labels)) {
    const entry = (labels as Record<string, Json>)[text];
    if (entry && typeof entry === 'object' && !Array.isArray(entry)) return localise(entry, locale) || text;
  }
  return text;
}

// An edit of an input node runs with the node's action, else its binding.
export function report(node: UiNode, ctx: DrawContext, value: Json) {
  if (typeof node.bind === 'string') ctx.change(node.bind, value, node.action ?? node.bind);
}
