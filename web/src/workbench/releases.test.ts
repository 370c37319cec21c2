import { describe, expect, it } from 'vitest';
import type { Api, ApiReply, Store } from '../account/service';
import type { CoreCall } from '../bridge/runClient';
import type { Package, Release } from './lists';
import { compareVersions, CURRENT_KEY, type Manifest, OfficialReleases, PREVIOUS_KEY } from './releases';

const KEY = 'MCowBQYDK2VwAyEA' + 'A'.repeat(44);

function pkg(id: string, version: string): Package {
  return { definition: { id, version, title: { en: id, 'zh-CN': id }, icon: 'x', keywords: [], initialState: {}, ui: { type: 'stack' }, autoRun: true, samples: [] }, script: '' };
}

function reply(status: number, body: string): ApiReply {
  return { status, ok: status >= 200 && status < 300, text: async () => body };
}

async function sha256(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The release files as the account service serves them. The fake core stands for the C++ checks the page
// relies on: the signature is a marker naming the key, and a package's digest, id and version are compared.
class FakeService {
  files = new Map<string, string | number>();
  requests: string[] = [];
  offline = false;
  private held: (() => void) | null = null;
  hold = false;

  async publish(release: string, packages: Package[], tweak: (entries: Manifest['packages']) => void = () => {}) {
    const entries = [];
    for (const p of packages) {
      const text = JSON.stringify(p, null, 2);
      const key = `${release}/${p.definition.id}.json`;
      this.files.set(key, text);
      entries.push({ id: p.definition.id, version: p.definition.version, sha256: await sha256(text), key });
    }
    tweak(entries);
    const manifest: Manifest = { schemaVersion: 1, release, packages: entries };
    this.files.set('index.json', JSON.stringify({ payload: btoa(JSON.stringify(manifest)), signature: `signed by ${KEY}` }));
    return manifest;
  }

  api: Api = async (path) => {
    this.requests.push(path);
    if (this.hold) await new Promise<void>((resolve) => (this.held = resolve));
    if (this.offline) throw new TypeError('Failed to fetch');
    const file = this.files.get(path.replace(/^\/releases\//, ''));
    if (typeof file === 'number') return reply(file, '{"message":"x"}');
    return file === undefined ? reply(404, '{"message":"Not found"}') : reply(200, file);
  };

  release() {
    this.hold = false;
    this.held?.();
  }

  core: CoreCall = async <T,>(command: string, args: Record<string, unknown>): Promise<T> => {
    if (command === 'verify_release') {
      const envelope = args.envelope as { payload: string; signature: string };
      if (envelope.signature !== `signed by ${args.key}`) throw 'Invalid official release signature';
      return JSON.parse(atob(envelope.payload)) as T;
    }
    if (command === 'check_release_package') {
      const entry = args.entry as Manifest['packages'][number];
      const text = args.text as string;
      if ((await sha256(text)) !== entry.sha256) throw 'Tool digest mismatch';
      const p = JSON.parse(text) as Package;
      if (p.definition.id !== entry.id || p.definition.version !== entry.version) throw 'Tool manifest mismatch';
      return p as T;
    }
    throw `Unknown command: ${command}`;
  };
}

function fakeStore(initial: Record<string, unknown> = {}) {
  const records = new Map(Object.entries(initial));
  const writes: [string, unknown][] = [];
  const store: Store = {
    read: async (key, fallback) => (records.get(key) ?? fallback) as typeof fallback,
    write: async (key, value) => {
      writes.push([key, structuredClone(value)]);
      records.set(key, structuredClone(value));
    },
  };
  return { store, records, writes };
}

// Every fake answers without waiting for a timer, so one turn of the event loop lets chained work finish.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function setup({ key = KEY, stored = {} as Record<string, unknown> } = {}) {
  const service = new FakeService();
  const { store, records, writes } = fakeStore(stored);
  const releases = new OfficialReleases({ api: service.api, store, core: service.core, key: () => key });
  return { service, releases, records, writes };
}

const versionOf = (r: Release | null) => (r ? (r.manifest as Manifest).release : null);

describe('version order', () => {
  it.each([
    ['1.10.0', '1.9.9', 1],
    ['01.0.0', '1.0.0', 0],
    ['1.0.0', '1.0.1', -1],
    ['2.0.0', '1.99.99', 1],
  ])('%s against %s', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
});

describe('looking for an update', () => {
  it.each([
    ['nothing applied, 1.0.0 published', null, '1.0.0', 'latest'],
    ['nothing applied, 1.0.1 published', null, '1.0.1', 'available'],
    ['1.9.0 applied, 1.10.0 published', '1.9.0', '1.10.0', 'available'],
    ['1.2.0 applied, the same published', '1.2.0', '1.2.0', 'latest'],
    ['1.2.0 applied, 1.1.0 published', '1.2.0', '1.1.0', 'latest'],
  ])('%s', async (_name, applied, published, outcome) => {
    const stored = applied ? { [CURRENT_KEY]: { manifest: { schemaVersion: 1, release: applied, packages: [] }, packages: [] } } : {};
    const { service, releases } = setup({ stored });
    await releases.load();
    const manifest = await service.publish(published, [pkg('official.json', '2.0.0')]);
    expect(await releases.check()).toBe(outcome);
    expect(releases.snapshot().update).toEqual(outcome === 'available' ? manifest : null);
  });

  it('no published release is not a failure', async () => {
    const { releases } = setup();
    expect(await releases.check()).toBe('latest');
  });

  it.each([
    ['a server error', (s: FakeService) => s.files.set('index.json', 500), 'Could not check official tools'],
    ['no connection', (s: FakeService) => (s.offline = true), 'Could not check official tools'],
    ['a body that is not JSON', (s: FakeService) => s.files.set('index.json', '<html>'), /JSON/],
    ['another key', (s: FakeService) => s.files.set('index.json', JSON.stringify({ payload: '', signature: 'signed by someone' })), 'Invalid official release signature'],
  ])('fails on %s and offers nothing', async (_name, fault, message) => {
    const { service, releases } = setup();
    await service.publish('1.1.0', []);
    fault(service);
    const failure = await releases.check().catch((e: unknown) => e);
    if (typeof message === 'string') expect(failure).toBe(message);
    else expect(String(failure)).toMatch(message);
    expect(releases.snapshot().update).toBeNull();
  });

  it('without a key makes no request, on demand or automatically', async () => {
    const { service, releases } = setup({ key: '' });
    await service.publish('1.1.0', []);
    expect(await releases.check()).toBe('noKey');
    releases.autoCheck();
    await settle();
    expect(service.requests).toEqual([]);
  });

  it.each([
    ['1.2.0', '1.2.0'],
    ['1.1.0', null],
  ])('loading a stored 1.1.0 looks again by itself; %s published offers %s', async (published, offered) => {
    const stored = { [CURRENT_KEY]: { manifest: { schemaVersion: 1, release: '1.1.0', packages: [] }, packages: [] } };
    const { service, releases } = setup({ stored });
    await service.publish(published, []);
    await releases.load();
    await settle();
    expect(service.requests).toEqual(['/releases/index.json']);
    expect(releases.snapshot().update?.release ?? null).toBe(offered);
  });

  it('the automatic look drops its failures', async () => {
    const { service, releases } = setup();
    service.offline = true;
    releases.autoCheck();
    await settle();
    expect(service.requests).toEqual(['/releases/index.json']);
    expect(releases.snapshot().update).toBeNull();
  });

  it('compares with the release in force when the check ends', async () => {
    const { service, releases } = setup();
    await service.publish('1.1.0', [pkg('official.json', '2.0.0')]);
    await releases.check();
    service.hold = true;
    const late = releases.check();
    await settle();
    service.hold = false;
    await releases.apply();
    service.release();
    expect(await late).toBe('latest');
    expect(releases.snapshot().update).toBeNull();
  });

  it('Close hides the offer until a check finds it again', async () => {
    const { service, releases } = setup();
    await service.publish('1.1.0', []);
    await releases.check();
    releases.dismiss();
    expect(releases.snapshot().update).toBeNull();
    await releases.check();
    expect(releases.snapshot().update?.release).toBe('1.1.0');
  });
});

describe('apply and restore', () => {
  const A = [pkg('official.json', '0.9.0'), pkg('official.extra', '1.0.0')];
  const B = [pkg('official.json', '3.0.0')];

  async function applyRelease(service: FakeService, releases: OfficialReleases, version: string, packages: Package[]) {
    await service.publish(version, packages);
    expect(await releases.check()).toBe('available');
    expect(await releases.apply()).toBe(true);
  }

  it('apply A, apply B, restore, restore: A in force both times, previous written before current', async () => {
    const { service, releases, records, writes } = setup();
    await applyRelease(service, releases, '1.1.0', A);
    expect(releases.snapshot().current?.packages).toEqual(A);
    await applyRelease(service, releases, '1.2.0', B);
    expect(writes.map(([key, value]) => [key, versionOf(value as Release | null)])).toEqual([
      [PREVIOUS_KEY, null],
      [CURRENT_KEY, '1.1.0'],
      [PREVIOUS_KEY, '1.1.0'],
      [CURRENT_KEY, '1.2.0'],
    ]);
    for (let i = 0; i < 2; i += 1) {
      await releases.restore();
      expect(versionOf(releases.snapshot().current)).toBe('1.1.0');
      expect(versionOf(records.get(PREVIOUS_KEY) as Release)).toBe('1.1.0');
    }
    expect(writes.slice(4).map(([key]) => key)).toEqual([CURRENT_KEY, CURRENT_KEY]);
  });

  it('apply A on a fresh profile, restore: built-in tools, and the automatic look offers A again', async () => {
    const { service, releases, records } = setup();
    await applyRelease(service, releases, '1.1.0', A);
    await settle();
    expect(releases.snapshot().update).toBeNull();
    await releases.restore();
    expect(releases.snapshot().current).toBeNull();
    expect(records.get(CURRENT_KEY)).toBeNull();
    await settle();
    expect(releases.snapshot().update?.release).toBe('1.1.0');
  });

  it.each([
    ['a wrong digest', (s: FakeService) => s.files.set('1.3.0/official.b.json', '{"changed":true}'), 'Tool digest mismatch'],
    ['a failed download', (s: FakeService) => s.files.set('1.3.0/official.b.json', 503), 'Tool download failed'],
    ['a text over 1 MiB', (s: FakeService) => s.files.set('1.3.0/official.b.json', ' '.repeat(1_048_577)), 'Package exceeds 1 MiB'],
  ])('one package of three with %s changes nothing', async (_name, fault, message) => {
    const { service, releases, writes } = setup();
    await applyRelease(service, releases, '1.1.0', A);
    const before = releases.snapshot().current;
    const writesBefore = writes.length;
    await service.publish('1.3.0', [pkg('official.a', '1.0.0'), pkg('official.b', '1.0.0'), pkg('official.c', '1.0.0')]);
    fault(service);
    await releases.check();
    service.requests = [];
    await expect(releases.apply()).rejects.toBe(message);
    expect(service.requests).toEqual(['/releases/1.3.0/official.a.json', '/releases/1.3.0/official.b.json']);
    expect(writes.length).toBe(writesBefore);
    expect(releases.snapshot()).toMatchObject({ current: before, applying: false, update: { release: '1.3.0' } });
  });

  it('a package whose id differs from its entry is refused', async () => {
    const { service, releases } = setup();
    await service.publish('1.1.0', [pkg('official.a', '1.0.0')], (entries) => (entries[0].version = '1.0.1'));
    await releases.check();
    await expect(releases.apply()).rejects.toBe('Tool manifest mismatch');
    expect(releases.snapshot().current).toBeNull();
  });

  it('a stored record that is not a release leaves the built-in tools and is not overwritten by loading', async () => {
    const { releases, writes } = setup({ stored: { [CURRENT_KEY]: { manifest: 'x', packages: 3 } } });
    await releases.load();
    expect(releases.snapshot().current).toBeNull();
    expect(writes).toEqual([]);
  });

  it('restore refuses a previous record it cannot read and keeps the release in force', async () => {
    const current = { manifest: { release: '1.1.0' }, packages: [] };
    const { releases, records } = setup({ stored: { [CURRENT_KEY]: current, [PREVIOUS_KEY]: { manifest: 1 } } });
    await releases.load();
    await expect(releases.restore()).rejects.toBe('The previous tools cannot be read');
    expect(records.get(CURRENT_KEY)).toEqual(current);
    expect(versionOf(releases.snapshot().current)).toBe('1.1.0');
  });
});
