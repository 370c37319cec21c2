import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { displayText } from '../state';
import type { WidgetProps } from '.';

export function MarkdownPreview({ node, value, ctx }: WidgetProps) {
  const text = displayText(value);
  if (ctx.state.view === 'HTML') return <pre class="markdown-source">{text}</pre>;
  const html = node.props?.format === 'html' ? text : (marked.parse(text, { gfm: true, async: false }) as string);
  const clean = DOMPurify.sanitize(html, { FORBID_TAGS: ['style', 'form', 'input', 'button'], FORBID_ATTR: ['style'] });
  return <div class="markdown" dangerouslySetInnerHTML={{ __html: clean }} />;
}
