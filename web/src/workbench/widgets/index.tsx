// Widgets by node type. Each gets the node, its bound value and the drawing context.
import type { ComponentChildren, FunctionComponent } from 'preact';
import type { UiNode } from '../lists';
import type { Json } from '../state';
import type { DrawContext } from '../renderer';
import { SplitPane } from './split';
import { Editor } from './editor';
import { JsonTree } from './tree';
import { MatchList } from './matches';
import { ImageWidget } from './image';
import { HtmlPreview } from './html';
import { MarkdownPreview } from './markdown';
import { DiffView } from './diff';

export type WidgetProps = {
  node: UiNode;
  value: Json | undefined;
  ctx: DrawContext;
  renderChildren: () => ComponentChildren[];
};

export const widgets: Record<string, FunctionComponent<WidgetProps>> = {
  split: SplitPane,
  editor: Editor,
  tree: JsonTree,
  matches: MatchList,
  image: ImageWidget,
  html: HtmlPreview,
  markdown: MarkdownPreview,
  diff: DiffView,
};
