// The one table of node types: each UI node type and the widget that draws it. Widgets whose code or
// libraries are large and which few tools show load on first use (lazy.tsx).
import type { FunctionComponent } from 'preact';
import type { WidgetProps } from './context';
import { Button, Checkbox, Group, Radio, Result, Select, Stack, StaticText, Table, TextField, Toolbar } from './controls';
import { SplitPane } from './split';
import { Editor } from './firstEditor';
import { ImageWidget } from './image';
import { lazyComponent } from './lazy';

export type { WidgetProps } from './context';

export const widgets: Record<string, FunctionComponent<WidgetProps>> = {
  stack: Stack,
  split: SplitPane,
  group: Group,
  toolbar: Toolbar,
  text: StaticText,
  editor: Editor,
  input: TextField,
  select: Select,
  radio: Radio,
  checkbox: Checkbox,
  button: Button,
  result: Result,
  tree: lazyComponent(() => import('./tree').then((m) => m.JsonTree), 'tree'),
  table: Table,
  image: ImageWidget,
  markdown: lazyComponent(() => import('./markdown').then((m) => m.MarkdownPreview), 'markdown'),
  html: lazyComponent(() => import('./html').then((m) => m.HtmlPreview), 'html-preview'),
  diff: lazyComponent(() => import('./diff').then((m) => m.DiffView), 'diff'),
  matches: lazyComponent(() => import('./matches').then((m) => m.MatchList), 'matches'),
};
