import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { openExternal } from '../../bridge';
import { displayText } from '../state';
import { Editor } from './editor';
import type { WidgetProps } from '.';

export function renderMarkdown(text: string, format: unknown): string {
  return format === 'html' ? text : (marked.parse(text, { gfm: true, breaks: false, async: false }) as string);
}

export function cleanMarkdownHtml(html: string): string {
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['img', 'iframe', 'object', 'embed', 'style', 'form', 'input'], FORBID_ATTR: ['style'] });
}

const EXTERNAL = /^(https?:|mailto:|tel:)/i;

// Where a link of the preview may lead: only an absolute address the system browser can open. Anything
// else (a relative path, javascript:) would resolve against the app's own page.
export function externalLink(href: string): string | null {
  const trimmed = href.trim();
  if (!EXTERNAL.test(trimmed)) return null;
  try {
    return new URL(trimmed).href;
  } catch {
    return null;
  }
}

// A link followed inside the app's frame would replace the workbench, and the text typed into it.
function followLink(e: MouseEvent) {
  const anchor = (e.target as Element | null)?.closest?.('a[href]');
  if (!anchor) return;
  e.preventDefault();
  const href = anchor.getAttribute('href') ?? '';
  if (href.startsWith('#')) {
    const id = decodeURIComponent(href.slice(1));
    [...(e.currentTarget as HTMLElement).querySelectorAll('[id]')].find((el) => el.id === id)?.scrollIntoView();
    return;
  }
  const url = externalLink(href);
  if (url) openExternal(url).catch(() => {});
}

export function MarkdownPreview(props: WidgetProps) {
  const { node, value, ctx } = props;
  const html = renderMarkdown(displayText(value), node.props?.format);
  if (ctx.state.view === 'HTML')
    return <Editor {...props} node={{ type: 'editor', bind: 'HTML', props: { output: true, language: 'text' } }} value={html} />;
  return <article class="markdown" tabIndex={0} onClick={followLink} onAuxClick={followLink} dangerouslySetInnerHTML={{ __html: cleanMarkdownHtml(html) }} />;
}
