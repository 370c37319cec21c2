import { localise } from '../../i18n';
import { displayText } from '../state';
import type { WidgetProps } from '.';

const POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'";

// A fully sandboxed frame: no scripts, no network.
export function HtmlPreview({ node, value, ctx }: WidgetProps) {
  const doc = `<!doctype html><meta http-equiv="Content-Security-Policy" content="${POLICY}">${displayText(value)}`;
  return <iframe class="html-preview" title={localise(node.label, ctx.locale)} sandbox="" referrerpolicy="no-referrer" srcdoc={doc} />;
}
