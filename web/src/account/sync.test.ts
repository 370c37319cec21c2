import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Package, WorkspaceDocument } from '../workbench/lists';
import type { Api, ApiReply, Store } from './service';
import { PUSH_DELAY, WorkspaceSync } from './sync';

function doc(...order: string[]): WorkspaceDocument {
  return { order, hidden: [], tools: [] };
}

function reply(status: number, body: unknown): ApiReply {
  return { status, ok: status >= 200 && status < 300, text: async () => (typeof body === 'string' ? body : JSON.stringify(body)) };
}

type Fault = 'offline' | 'status 500' | 'not JSON' | 'wrong shape';

// The service as the workbench relies on it: a PUT on the current revision is stored under the next one,
// any other PUT is answered 409 with the current copy. Replies can be held back to act while in flight.
class FakeService {
  revision = 0;
  document = doc();
  fault: Fault | null = null;
  hold = false;
  requests: { method: string; body?: { revision: number; document: WorkspaceDocument } }[] = [];
  private held: (() => void)[] = [];

  api: Api = async (path, request = {}) => {
    expect(path).toBe('/api/sync');
    const method = request.method ?? 'GET';
    this.requests.push({ method, body: request.body ? JSON.parse(request.body) : undefined });
    if (this.hold) await new Promise<void>((resolve) => this.held.push(resolve));
    if (this.fault === 'offline') throw new TypeError('Failed to fetch');
    if (this.fault === 'status 500') return reply(500, { message: 'boom' });
    if (this.fault === 'not JSON') return reply(200, '<html>');
    if (this.fault === 'wrong shape') return reply(200, { revision: 'x' });
    if (method === 'GET') return reply(200, { revision: this.revision, document: this.document });
    const body = this.requests[this.requests.length - 1].body!;
    if (body.revision !== this.revision) return reply(409, { revision: this.revision, document: this.document });
    this.revision += 1;
    this.document = body.document;
    return reply(200, { revision: this.revision, document: this.document });
  };

  release() {
    this.hold = false;
    const held = this.held;
    this.held = [];
    for (const r of held) r();
  }

  puts() {
    return this.requests.filter((r) => r.method === 'PUT').map((r) => r.body);
  }
}

function setup(stored: Record<string, unknown> = {}) {
  const records = new Map(Object.entries(stored));
  const store: Store = {
    read: async (key, fallback) => (records.get(key) ?? fallback) as typeof fallback,
    write: async (key, value) => void records.set(key, structuredClone(value)),
  };
  const service = new FakeService();
  let online: (() => void) | undefined;
  const sync = new WorkspaceSync({
    api: service.api,
    store,
    onOnline: (listener) => {
      online = listener;
      return () => (online = undefined);
    },
  });
  return { sync, service, records, goOnline: () => online?.() };
}

const ALICE = { id: 'alice' };
const flush = () => vi.advanceTimersByTimeAsync(0);
const tool = (id: string) => ({ package: { definition: { id }, script: '' } as unknown as Package, deletedAt: null });

describe('workspace sync', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('signed out: changes are stored under library.guest and nothing is sent', async () => {
    const { sync, service, records } = setup();
    await sync.setUser(null);
    const withTool: WorkspaceDocument = { ...doc(), tools: [tool('user.a')] };
    sync.update(withTool);
    await vi.advanceTimersByTimeAsync(PUSH_DELAY * 4);
    await sync.sync();
    expect(service.requests).toEqual([]);
    expect(records.get('library.guest')).toEqual({ revision: 0, document: withTool, dirty: false });
    expect(sync.snapshot()).toMatchObject({ document: withTool, error: null, ready: true });
  });

  it('first sign-in on this device takes the service copy unchanged and leaves the guest record alone', async () => {
    const guest = { revision: 0, document: doc('official.json'), dirty: false };
    const { sync, service, records } = setup({ 'library.guest': guest });
    service.revision = 7;
    service.document = doc('official.hash');
    await sync.setUser(ALICE);
    expect(sync.snapshot()).toMatchObject({ document: doc('official.hash'), ready: true, conflict: null });
    expect(records.get('library.alice')).toMatchObject({ revision: 7, document: doc('official.hash'), dirty: false });
    expect(records.get('library.guest')).toEqual(guest);
    expect(service.puts()).toEqual([]);
  });

  it('two changes within 500 ms make one PUT with the revision they were based on', async () => {
    const { sync, service, records } = setup();
    service.revision = 3;
    await sync.setUser(ALICE);
    sync.update(doc('b', 'a'));
    await vi.advanceTimersByTimeAsync(300);
    sync.update(doc('c', 'b', 'a'));
    expect(records.get('library.alice')).toMatchObject({ revision: 3, dirty: true, document: doc('c', 'b', 'a') });
    await vi.advanceTimersByTimeAsync(PUSH_DELAY - 1);
    expect(service.puts()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(service.puts()).toEqual([{ revision: 3, document: doc('c', 'b', 'a') }]);
    expect(records.get('library.alice')).toMatchObject({ revision: 4, dirty: false, document: doc('c', 'b', 'a') });
  });

  describe('a push answered 409', () => {
    async function conflicted() {
      const t = setup();
      await t.sync.setUser(ALICE);
      // Another device stores its copy first.
      t.service.revision = 5;
      t.service.document = doc('cloud');
      t.sync.update(doc('local'));
      await vi.advanceTimersByTimeAsync(PUSH_DELAY);
      return t;
    }

    it('holds the service copy as the conflict, leaving the local document shown and dirty', async () => {
      const { sync, records } = await conflicted();
      expect(sync.snapshot()).toMatchObject({ document: doc('local'), conflict: { revision: 5, document: doc('cloud') }, error: null });
      expect(records.get('library.alice')).toMatchObject({ revision: 0, dirty: true });
    });

    it('"Use cloud" shows the service copy, stores it clean and sends nothing', async () => {
      const { sync, service, records } = await conflicted();
      const sent = service.requests.length;
      await sync.resolveConflict(false);
      await vi.advanceTimersByTimeAsync(PUSH_DELAY * 2);
      expect(service.requests.length).toBe(sent);
      expect(sync.snapshot()).toMatchObject({ document: doc('cloud'), conflict: null });
      expect(records.get('library.alice')).toMatchObject({ revision: 5, document: doc('cloud'), dirty: false });
    });

    it('"Keep local" PUTs the local document on top of the service revision', async () => {
      const { sync, service, records } = await conflicted();
      await sync.resolveConflict(true);
      await flush();
      expect(service.puts().at(-1)).toEqual({ revision: 5, document: doc('local') });
      expect(sync.snapshot()).toMatchObject({ document: doc('local'), conflict: null });
      expect(records.get('library.alice')).toMatchObject({ revision: 6, document: doc('local'), dirty: false });
    });

    it('a second 409 while the choice is open replaces the pending copy by the newer one', async () => {
      const { sync, service } = await conflicted();
      service.revision = 9;
      service.document = doc('newer');
      sync.update(doc('local', 'more'));
      await vi.advanceTimersByTimeAsync(PUSH_DELAY);
      expect(sync.snapshot().conflict).toMatchObject({ revision: 9, document: doc('newer') });
    });
  });

  it.each<Fault>(['offline', 'status 500', 'not JSON', 'wrong shape'])('a failed push (%s) sets the error mark and keeps the change; the online event pushes it', async (fault) => {
    const { sync, service, records, goOnline } = setup();
    await sync.setUser(ALICE);
    service.fault = fault;
    sync.update(doc('x'));
    await vi.advanceTimersByTimeAsync(PUSH_DELAY);
    expect(sync.snapshot()).toMatchObject({ error: 'syncFailed', document: doc('x') });
    expect(records.get('library.alice')).toMatchObject({ dirty: true, document: doc('x') });
    service.fault = null;
    goOnline();
    await flush();
    expect(service.puts().at(-1)).toEqual({ revision: 0, document: doc('x') });
    expect(sync.snapshot().error).toBeNull();
    expect(records.get('library.alice')).toMatchObject({ revision: 1, dirty: false });
  });

  it('a change made while a PUT is in flight is pushed by a follow-up based on the returned revision', async () => {
    const { sync, service, records } = setup();
    service.revision = 2;
    await sync.setUser(ALICE);
    service.hold = true;
    sync.update(doc('first'));
    await vi.advanceTimersByTimeAsync(PUSH_DELAY);
    sync.update(doc('second'));
    // Its own timer finds the first push still running and does not start another.
    await vi.advanceTimersByTimeAsync(PUSH_DELAY);
    expect(service.puts()).toHaveLength(1);
    service.release();
    await flush();
    expect(service.puts()).toEqual([
      { revision: 2, document: doc('first') },
      { revision: 3, document: doc('second') },
    ]);
    expect(records.get('library.alice')).toMatchObject({ revision: 4, document: doc('second'), dirty: false });
  });

  it.each([
    ['unchanged', false, [{ revision: 1, document: doc('mine') }]],
    ['changed by another device', true, []],
  ])('a pull that meets a local change, service revision %s: push follows, or the conflict opens', async (_, otherDevice, puts) => {
    const { sync, service } = setup();
    service.revision = 1;
    await sync.setUser(ALICE);
    service.hold = true;
    const pull = sync.sync();
    sync.update(doc('mine'));
    if (otherDevice) service.revision = 2;
    service.release();
    await pull;
    await flush();
    expect(service.puts()).toEqual(puts);
    expect(sync.snapshot().conflict !== null).toBe(otherDevice);
  });

  it.each([
    ['its reply', null],
    ['its failure', 'offline' as const],
  ])('signing out while a pull is in flight drops %s; the guest document stays shown', async (_, fault) => {
    const guest = { revision: 0, document: doc('guest'), dirty: false };
    const mine = { revision: 1, document: doc('mine'), dirty: false };
    const { sync, service, records } = setup({ 'library.guest': guest, 'library.alice': mine });
    service.revision = 2;
    service.document = doc('cloud');
    service.hold = true;
    const signIn = sync.setUser(ALICE);
    await flush();
    await sync.setUser(null);
    service.fault = fault;
    service.release();
    await signIn;
    expect(sync.snapshot()).toMatchObject({ document: doc('guest'), error: null, conflict: null });
    expect(records.get('library.alice')).toEqual(mine);
    expect(records.get('library.guest')).toEqual(guest);
  });

  it.each([
    ['equal to the service revision pushes the local document', 4, [{ revision: 4, document: doc('offline edit') }], null],
    ['other than the service revision opens the conflict', 3, [], { revision: 4, document: doc('cloud') }],
  ])('a start with a dirty record whose revision is %s', async (_, revision, puts, conflict) => {
    const { sync, service } = setup({ 'library.alice': { revision, document: doc('offline edit'), dirty: true } });
    service.revision = 4;
    service.document = doc('cloud');
    await sync.setUser(ALICE);
    await flush();
    expect(service.puts()).toEqual(puts);
    expect(sync.snapshot().conflict).toEqual(conflict);
    expect(sync.snapshot().document).toEqual(doc('offline edit'));
  });

  it('a record that cannot be read never becomes ready, and nothing is sent or written over it', async () => {
    const service = new FakeService();
    const writes: string[] = [];
    const sync = new WorkspaceSync({
      api: service.api,
      store: { read: async () => Promise.reject(new Error('blocked')), write: async (key) => void writes.push(key) },
    });
    await sync.setUser(ALICE);
    sync.update(doc('x'));
    await vi.advanceTimersByTimeAsync(PUSH_DELAY);
    await sync.sync();
    expect(sync.snapshot()).toMatchObject({ ready: false, document: doc() });
    expect(service.requests).toEqual([]);
    expect(writes).toEqual([]);
  });
});
