import { localise } from '../../i18n';
import { FILE_LIMIT } from '../../bridge';
import type { WidgetProps } from './context';

const TYPES = ['png', 'jpeg', 'gif', 'webp', 'bmp', 'avif'];
const SHOWN = new RegExp(`^data:image/(${TYPES.join('|')});base64,`);

export function isShownImage(value: unknown): value is string {
  return typeof value === 'string' && SHOWN.test(value);
}

export function ImageWidget({ node, value, ctx }: WidgetProps) {
  const output = node.props?.output === true;
  const alt = localise(node.label, ctx.locale) || 'Preview';
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (output || !node.bind) return;
    const file = e.dataTransfer?.files?.[0];
    if (!file || file.size > FILE_LIMIT || !TYPES.some((t) => file.type === `image/${t}`)) return;
    const reader = new FileReader();
    reader.onload = () => typeof reader.result === 'string' && ctx.change(node.bind!, reader.result, 'image');
    reader.readAsDataURL(file);
  };
  return (
    <div class="image" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {isShownImage(value) && <img src={value} alt={alt} />}
    </div>
  );
}
