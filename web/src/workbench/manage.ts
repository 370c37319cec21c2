// What the manage dialog does to the workspace document, the selection and the releases. No DOM: the dialog
// draws rows from rowControls and calls these actions; every document change goes through `update`.
import type { StringKey } from '../i18n';
import type { CoreCall } from '../bridge/runClient';
import { messageOf } from '../account/service';
import type { Package, WorkspaceDocument } from './lists';
import type { OfficialReleases } from './releases';

export const DEFAULT_SELECTION = 'official.url';
export const PACKAGE_ACCEPT = '.json,.larkspan.json';

export type RowControls = { up: boolean; down: boolean; toggle: boolean; hidden: boolean; removable: boolean };

// Order and visibility are the account's to synchronise, so they wait for a user and a loaded record.
export function rowControls(ordered: Package[], index: number, hidden: string[], access: { signedIn: boolean; ready: boolean }): RowControls {
  const arrange = access.signedIn && access.ready;
  const id = ordered[index].definition.id;
  return {
    up: arrange && index > 0,
    down: arrange && index < ordered.length - 1,
    toggle: arrange,
    hidden: hidden.includes(id),
    removable: id.startsWith('user.'),
  };
}

// The whole list is written, hidden tools included, so tools that appear later come after all of them.
export function moveTool(document: WorkspaceDocument, ordered: Package[], id: string, step: -1 | 1): WorkspaceDocument | null {
  const ids = ordered.map((p) => p.definition.id);
  const i = ids.indexOf(id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return { ...document, order: ids };
}

export function toggleHidden(document: WorkspaceDocument, id: string): WorkspaceDocument {
  const hidden = document.hidden.includes(id) ? document.hidden.filter((h) => h !== id) : [...document.hidden, id];
  return { ...document, hidden };
}

// An id the account already holds, live or removed, is left to the account.
export function mergeGuestTools(document: WorkspaceDocument, guest: Package[]): WorkspaceDocument {
  const known = new Set(document.tools.map((t) => t.package?.definition?.id));
  const added: WorkspaceDocument['tools'] = [];
  for (const p of guest) {
    if (known.has(p.definition.id)) continue;
    known.add(p.definition.id);
    added.push({ package: p, deletedAt: null });
  }
  return added.length ? { ...document, tools: [...document.tools, ...added] } : document;
}

export type ManageDeps = {
  core: CoreCall;
  document(): WorkspaceDocument;
  update(document: WorkspaceDocument): void;
  openFile(accept: string): Promise<{ name: string; content: string } | undefined>;
  saveFile(name: string, text: string, mediaType: string): Promise<void>;
  setShortcut(shortcut: string): Promise<void>;
  now(): number;
  selected(): string;
  select(id: string): void;
  releases: OfficialReleases;
  notice(key: StringKey): void;
  error(message: string): void;
  text(key: StringKey): string;
};

type Imported = { document: WorkspaceDocument; id: string };
type Exported = { fileName: string; text: string; mediaType: string };

export class ManageActions {
  constructor(private readonly deps: ManageDeps) {}

  // Runs `change` on the document as it is now; when a sync replaced the document while the core was
  // working, the change is made again on the new one, so the pulled copy is not written over.
  private async changeDocument<T>(change: (document: WorkspaceDocument) => Promise<T & { document: WorkspaceDocument }>): Promise<T & { document: WorkspaceDocument }> {
    for (;;) {
      const base = this.deps.document();
      const outcome = await change(base);
      if (this.deps.document() !== base) continue;
      this.deps.update(outcome.document);
      return outcome;
    }
  }

  async importTool(): Promise<void> {
    try {
      const file = await this.deps.openFile(PACKAGE_ACCEPT);
      if (!file) return;
      const { id } = await this.changeDocument((document) => this.deps.core<Imported>('import_package', { text: file.content, document }));
      this.deps.select(id);
      this.deps.notice('importSuccess');
    } catch (error) {
      this.deps.error(messageOf(error) || this.deps.text('fileInvalid'));
    }
  }

  async exportTool(pkg: Package): Promise<void> {
    try {
      const file = await this.deps.core<Exported>('export_package', { package: pkg });
      await this.deps.saveFile(file.fileName, file.text, file.mediaType);
    } catch (error) {
      this.deps.error(messageOf(error));
    }
  }

  async removeTool(id: string): Promise<void> {
    try {
      const now = this.deps.now();
      await this.changeDocument(async (document) => ({ document: await this.deps.core<WorkspaceDocument>('remove_custom_tool', { document, id, now }) }));
      if (this.deps.selected() === id) this.deps.select(DEFAULT_SELECTION);
    } catch (error) {
      this.deps.error(messageOf(error));
    }
  }

  move(ordered: Package[], id: string, step: -1 | 1) {
    const next = moveTool(this.deps.document(), ordered, id, step);
    if (next) this.deps.update(next);
  }

  toggleHidden(id: string) {
    this.deps.update(toggleHidden(this.deps.document(), id));
  }

  mergeGuestTools(guest: Package[]) {
    const document = this.deps.document();
    const merged = mergeGuestTools(document, guest);
    if (merged !== document) this.deps.update(merged);
  }

  async checkUpdates(): Promise<void> {
    try {
      const outcome = await this.deps.releases.check();
      this.deps.notice(outcome === 'noKey' ? 'noKey' : outcome === 'available' ? 'updateAvailable' : 'latest');
    } catch (error) {
      this.deps.error(`Error: ${messageOf(error)}`);
    }
  }

  async applyUpdate(): Promise<void> {
    try {
      if (await this.deps.releases.apply()) this.deps.notice('saved');
    } catch (error) {
      this.deps.error(`Error: ${messageOf(error)}`);
    }
  }

  async restorePrevious(): Promise<void> {
    try {
      await this.deps.releases.restore();
    } catch (error) {
      this.deps.error(`Error: ${messageOf(error)}`);
    }
  }

  async applyShortcut(shortcut: string): Promise<void> {
    try {
      await this.deps.setShortcut(shortcut);
      this.deps.notice('saved');
    } catch (error) {
      this.deps.error(messageOf(error));
    }
  }
}
