import DOMPurify from 'dompurify';
import { localise } from '../../i18n';
import { displayText } from '../state';
import type { WidgetProps } from '.';

export const PREVIEW_POLICY =
  "default-src 'none'; script-src 'none'; connect-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src 'none'; form-action 'none'; base-uri 'none'";

export function cleanHtml(text: string): string {
  return DOMPurify.sanitize(text, {
    USE_PROFILES: { html: true },
    ADD_TAGS: ['style'],
    FORBID_TAGS: ['script', 'iframe', 'object', 'embed', 'base', 'meta', 'link', 'form'],
    FORBID_ATTR: ['href', 'xlink:href', 'action', 'formaction', 'ping'],
    FORCE_BODY: true,
  });
}

// A frame with every sandbox restriction and its own policy: no scripts, no network.
export function HtmlPreview({ node, value, ctx }: WidgetProps) {
  const title = localise(node.label, ctx.locale) || 'Preview';
  const doc = `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${PREVIEW_POLICY}"></head><body>${cleanHtml(displayText(value))}</body></html>`;
  return <iframe class="html-preview" title={title} sandbox="" referrerpolicy="no-referrer" srcdoc={doc} />;
}
