import type { Locale } from '../i18n';
import type { ToolController, Snapshot } from './controller';
import { Node, type DrawContext } from './renderer';

export function ToolView({ snapshot, controller, locale, copy }: { snapshot: Snapshot; controller: ToolController; locale: Locale; copy: (text: string) => void }) {
  const pkg = snapshot.pkg;
  if (!pkg) return <div class="tool-view empty" />;
  const ctx: DrawContext = {
    state: snapshot.state,
    locale,
    change: (path, value, action) => controller.edit(path, value, action),
    changeLater: (path, read, action) => controller.editLater(path, read, action),
    action: (name) => controller.press(name),
    copy,
  };
  return (
    <div class="tool-view" key={`${pkg.definition.id}@${pkg.definition.version}`}>
      <Node node={pkg.definition.ui} ctx={ctx} />
    </div>
  );
}
