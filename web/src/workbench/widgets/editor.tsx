import { table } from '../../i18n';
import { displayText } from '../state';
import type { WidgetProps } from '.';

// A plain text area until the code editor lands.
export function Editor({ node, value, ctx }: WidgetProps) {
  const output = node.props?.output === true;
  const strings = table(ctx.locale);
  return (
    <textarea
      class={`editor${output ? ' output' : ''}`}
      data-editor={node.bind ?? ''}
      aria-label={node.bind ?? 'editor'}
      readOnly={output}
      spellcheck={false}
      placeholder={output ? strings.outputHint : strings.inputHint}
      value={displayText(value)}
      onInput={(e) => {
        if (!output && node.bind) ctx.change(node.bind, (e.currentTarget as HTMLTextAreaElement).value, node.action ?? node.bind);
      }}
    />
  );
}
