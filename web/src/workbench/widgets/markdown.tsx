import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { displayText } from '../state';
import { Editor } from './editor';
import type { WidgetProps } from '.';

export function renderMarkdown(text: string, format: unknown): string {
  return format === 'html' ? text : (marked.parse(text, { gfm: true, breaks: false, async: false }) as string);
}

export function cleanMarkdownHtml(html: string): string {
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['img', 'iframe', 'object', 'embed', 'style', 'form', 'input'], FORBID_ATTR: ['style'] });
}

export function MarkdownPreview(props: WidgetProps) {
  const { node, value, ctx } = props;
  const html = renderMarkdown(displayText(value), node.props?.format);
  if (ctx.state.view === 'HTML')
    return <Editor {...props} node={{ type: 'editor', bind: 'HTML', props: { output: true, language: 'text' } }} value={html} />;
  return <article class="markdown" dangerouslySetInnerHTML={{ __html: cleanMarkdownHtml(html) }} />;
}
