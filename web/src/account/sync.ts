// Configuration sync of the current user's workspace document. Optimistic: every change is stored at once
// and pushed 500 ms after the last one with the revision it was based on; a stale base meets 409 and the
// user chooses a copy. No DOM: the workbench passes the user and reads snapshots.
import type { WorkspaceDocument } from '../workbench/lists';
import { type Api, type Clock, type Store, replyJson, systemClock } from './service';
import { defaultRecord, normaliseRecord, parsePushReply, parseServiceCopy, recordKey, type ServiceCopy, type WorkspaceRecord } from './workspace';
import { Listeners } from '../listeners';

export const PUSH_DELAY = 500;

export type SyncUser = { id: string } | null;

export type SyncSnapshot = {
  document: WorkspaceDocument;
  conflict: ServiceCopy | null;
  error: 'syncFailed' | null;
  ready: boolean;
};

export type SyncDeps = {
  api: Api;
  store: Store;
  clock?: Clock;
  // The platform's online event; returns the function that stops following it.
  onOnline?: (listener: () => void) => () => void;
};

type PushOutcome = { accepted: { revision: number; [key: string]: unknown } } | { conflict: ServiceCopy };

export class WorkspaceSync {
  private readonly clock: Clock;
  // Raised at every change of user; work started under an older value is dropped when it ends.
  private generation = 0;
  private user: SyncUser = null;
  private key = recordKey(null);
  private record: WorkspaceRecord = defaultRecord();
  private ready = false;
  private conflict: ServiceCopy | null = null;
  private error: 'syncFailed' | null = null;
  // The generation whose sync is running, so one user's slow request does not hold up the next user.
  private running: number | null = null;
  private timer: unknown = null;
  private listeners = new Listeners<SyncSnapshot>();
  private stopOnline: () => void;

  constructor(private readonly deps: SyncDeps) {
    this.clock = deps.clock ?? systemClock;
    this.stopOnline = deps.onOnline?.(() => void this.sync()) ?? (() => {});
  }

  snapshot(): SyncSnapshot {
    return { document: this.record.document, conflict: this.conflict, error: this.error, ready: this.ready };
  }

  subscribe(listener: (s: SyncSnapshot) => void): () => void {
    return this.listeners.add(listener, this.snapshot());
  }

  private emit() {
    this.listeners.emit(this.snapshot());
  }

  private cancelTimer() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  // Stored without waiting: a failed write leaves the change in memory and in the next push.
  private persist() {
    this.deps.store.write(this.key, this.record).catch(() => {});
  }

  private take(copy: ServiceCopy) {
    this.record = { ...copy, dirty: false };
    this.persist();
    this.error = null;
  }

  private async pull(): Promise<ServiceCopy> {
    const reply = await this.deps.api('/api/sync');
    if (!reply.ok) throw new Error(`Sync failed (${reply.status})`);
    return parseServiceCopy(await replyJson(reply));
  }

  private async push(base: WorkspaceRecord): Promise<PushOutcome> {
    const body = JSON.stringify({ revision: base.revision, document: base.document });
    const reply = await this.deps.api('/api/sync', { method: 'PUT', body });
    if (reply.status === 409) return { conflict: parseServiceCopy(await replyJson(reply)) };
    if (!reply.ok) throw new Error(`Sync failed (${reply.status})`);
    return { accepted: parsePushReply(await replyJson(reply)) };
  }

  // Start, sign-in and sign-out: switch to the user's record, then compare it with the service's copy.
  async setUser(user: SyncUser): Promise<void> {
    const generation = ++this.generation;
    this.cancelTimer();
    this.user = user;
    this.key = recordKey(user ? user.id : null);
    this.record = defaultRecord();
    this.ready = false;
    this.conflict = null;
    this.error = null;
    this.emit();
    let stored: unknown;
    try {
      stored = await this.deps.store.read<unknown>(this.key, null);
    } catch {
      return; // Without its record the workspace never becomes ready, so nothing can overwrite it.
    }
    if (generation !== this.generation) return;
    this.record = normaliseRecord(stored);
    this.ready = true;
    this.emit();
    if (!user) return;
    // Counted as the running sync: a push asked for meanwhile waits for this reply, which decides it.
    this.running = generation;
    let pushNext = false;
    try {
      const copy = await this.pull();
      if (generation !== this.generation) return;
      if (!this.record.dirty) this.take(copy);
      else if (copy.revision !== this.record.revision) this.conflict = copy;
      else pushNext = true;
    } catch {
      if (generation === this.generation) this.error = 'syncFailed';
    } finally {
      if (this.running === generation) this.running = null;
      if (generation === this.generation) {
        this.emit();
        if (pushNext) void this.sync();
      }
    }
  }

  // Any change of the document (the manage screens call this).
  update(document: WorkspaceDocument) {
    // Before the record is read a change would be written over the stored one.
    if (!this.ready) return;
    const signedIn = this.user !== null;
    this.record = { ...this.record, document, dirty: signedIn };
    this.persist();
    this.emit();
    if (!signedIn) return;
    this.cancelTimer();
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.sync();
    }, PUSH_DELAY);
  }

  // Timer, "Sync now", the online event, a conflict kept locally, or a follow-up.
  async sync(): Promise<void> {
    if (!this.user || !this.ready || this.running === this.generation) return;
    const generation = this.generation;
    const base = this.record;
    this.running = generation;
    let followUp = false;
    try {
      if (!base.dirty) {
        const copy = await this.pull();
        if (generation !== this.generation) return;
        if (!this.record.dirty) this.take(copy);
        else if (copy.revision !== base.revision) this.conflict = copy;
        else followUp = true;
      } else {
        const outcome = await this.push(base);
        if (generation !== this.generation) return;
        if ('conflict' in outcome) {
          this.conflict = outcome.conflict;
        } else {
          const changed = this.record.document !== base.document;
          this.record = { ...outcome.accepted, document: this.record.document, dirty: changed };
          this.persist();
          this.error = null;
          followUp = changed;
        }
      }
    } catch {
      if (generation === this.generation) this.error = 'syncFailed';
    } finally {
      if (this.running === generation) this.running = null;
      if (generation === this.generation) {
        this.emit();
        if (followUp) void this.sync();
      }
    }
  }

  async resolveConflict(keepLocal: boolean): Promise<void> {
    const copy = this.conflict;
    if (!copy) return;
    const generation = this.generation;
    if (!keepLocal) {
      this.record = { ...copy, dirty: false };
      this.conflict = null;
      this.persist();
      this.emit();
      return;
    }
    this.record = { ...copy, document: this.record.document, dirty: true };
    try {
      await this.deps.store.write(this.key, this.record);
    } catch {
      // The push below still carries the local document.
    }
    if (generation !== this.generation) return;
    if (this.conflict === copy) this.conflict = null;
    this.emit();
    await this.sync();
  }

  dispose() {
    this.generation += 1;
    this.cancelTimer();
    this.stopOnline();
    this.listeners.clear();
  }
}
