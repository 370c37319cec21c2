// The node renderer: draws a UI tree against the tool state and reports edits and actions. What a node looks
// like is the widget table's business; here only visibility, the bound value and the children.
import type { UiNode } from './lists';
import { widgets } from './widgets';
import { boundValue, isVisible, type DrawContext } from './widgets/context';

export type { Action, Change, ChangeLater, DrawContext } from './widgets/context';

function children(node: UiNode, ctx: DrawContext) {
  return (node.children ?? []).map((child, i) => <Node key={child.id ?? `#${i}`} node={child} ctx={ctx} />);
}

export function Node({ node, ctx }: { node: UiNode; ctx: DrawContext }) {
  if (!isVisible(node, ctx.state)) return null;
  const Widget = widgets[node.type];
  if (!Widget) return null;
  return <Widget node={node} value={boundValue(node, ctx.state)} ctx={ctx} renderChildren={() => children(node, ctx)} />;
}
