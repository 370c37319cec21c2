import { localise } from '../../i18n';
import type { WidgetProps } from '.';

const IMAGE = /^data:image\/(png|jpeg|gif|webp|bmp|avif);base64,/i;

export function ImageWidget({ node, value, ctx }: WidgetProps) {
  const alt = localise(node.label, ctx.locale);
  const src = typeof value === 'string' && IMAGE.test(value) ? value : null;
  return <div class="image">{src && <img src={src} alt={alt} />}</div>;
}
