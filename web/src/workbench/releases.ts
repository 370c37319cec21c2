// Official releases: look for a newer signed release, apply it, go back to the previous one. No DOM: the
// workbench passes the API client, the store and the core, and reads snapshots.
import { type Api, type ApiReply, type Store, isObject, messageOf } from '../account/service';
import type { CoreCall } from '../bridge/runClient';
import type { Package, Release } from './lists';
import { Listeners } from '../listeners';

export const CURRENT_KEY = 'release.current';
export const PREVIOUS_KEY = 'release.previous';
export const BUILT_IN_VERSION = '1.0.0';
const PACKAGE_LIMIT = 1_048_576;

export type ManifestEntry = { id: string; version: string; sha256: string; key: string };
export type Manifest = { schemaVersion: number; release: string; packages: ManifestEntry[] };

export type ReleaseDeps = {
  api: Api;
  store: Store;
  core: CoreCall;
  // The verification key of the configuration, which arrives after the screen starts; empty turns releases off.
  key(): string;
};

export type ReleaseSnapshot = {
  current: Release | null;
  update: Manifest | null;
  applying: boolean;
};

// Part by part, numerically: "1.10.0" is newer than "1.9.9" and "01.0.0" equals "1.0.0".
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < 3; i += 1) {
    const d = Number(pa[i]) - Number(pb[i]);
    if (d !== 0 && !Number.isNaN(d)) return d;
  }
  return 0;
}

export function releaseVersion(release: Release | null): string {
  const manifest = release?.manifest;
  return isObject(manifest) && typeof manifest.release === 'string' ? manifest.release : BUILT_IN_VERSION;
}

// A stored record that is not a release is not laid over the catalog; it stays in the store untouched.
export function storedRelease(value: unknown): Release | null {
  if (!isObject(value) || !isObject(value.manifest) || typeof value.manifest.release !== 'string' || !Array.isArray(value.packages)) return null;
  const isPackage = (p: unknown) => isObject(p) && isObject(p.definition) && typeof p.definition.id === 'string';
  return value.packages.every(isPackage) ? { manifest: value.manifest, packages: value.packages as Package[] } : null;
}

async function get(api: Api, path: string, failure: string): Promise<ApiReply> {
  try {
    return await api(path);
  } catch {
    throw failure;
  }
}

// The verified manifest, or null when no release is published.
export async function fetchRelease(deps: ReleaseDeps): Promise<Manifest | null> {
  const key = deps.key();
  if (!key) throw 'No verification key configured';
  const reply = await get(deps.api, '/releases/index.json', 'Could not check official tools');
  if (reply.status === 404) return null;
  if (!reply.ok) throw 'Could not check official tools';
  let envelope: unknown;
  try {
    envelope = JSON.parse(await reply.text());
  } catch (error) {
    throw messageOf(error);
  }
  return deps.core<Manifest>('verify_release', { envelope, key });
}

// One package after the other; the first failure ends the download and nothing is kept. The core checks
// each text's digest, shape and identity before it is handed back as a package.
export async function downloadRelease(manifest: Manifest, deps: ReleaseDeps): Promise<Package[]> {
  const packages: Package[] = [];
  for (const entry of manifest.packages) {
    const reply = await get(deps.api, `/releases/${entry.key}`, 'Tool download failed');
    if (!reply.ok) throw 'Tool download failed';
    const text = await reply.text();
    // Refused here too, so an oversized body never crosses the bridge.
    if (text.length > PACKAGE_LIMIT) throw 'Package exceeds 1 MiB';
    packages.push(await deps.core<Package>('check_release_package', { entry, text }));
  }
  return packages;
}

export type CheckOutcome = 'noKey' | 'latest' | 'available';

export class OfficialReleases {
  private current: Release | null = null;
  private update: Manifest | null = null;
  private applying = false;
  private listeners = new Listeners<ReleaseSnapshot>();

  constructor(private readonly deps: ReleaseDeps) {}

  snapshot(): ReleaseSnapshot {
    return { current: this.current, update: this.update, applying: this.applying };
  }

  subscribe(listener: (s: ReleaseSnapshot) => void): () => void {
    return this.listeners.add(listener, this.snapshot());
  }

  private emit() {
    this.listeners.emit(this.snapshot());
  }

  // A new release in force may make an offered one old, or an older one (after a restore) worth offering.
  private setCurrent(release: Release | null) {
    const changed = releaseVersion(release) !== releaseVersion(this.current);
    this.current = release;
    this.emit();
    if (changed) this.autoCheck();
  }

  // Start-up: the release in force from the store; a failed read leaves the built-in tools.
  async load(): Promise<void> {
    let stored: unknown;
    try {
      stored = await this.deps.store.read<unknown>(CURRENT_KEY, null);
    } catch {
      return;
    }
    const release = storedRelease(stored);
    if (release) this.setCurrent(release);
  }

  // Compared with the release in force when the check ends, not when it started.
  async check(): Promise<CheckOutcome> {
    if (!this.deps.key()) return 'noKey';
    const manifest = await fetchRelease(this.deps);
    if (!manifest || compareVersions(manifest.release, releaseVersion(this.current)) <= 0) return 'latest';
    this.update = manifest;
    this.emit();
    return 'available';
  }

  // At start and whenever the release in force changes; its failures are nobody's business.
  autoCheck() {
    if (this.deps.key()) this.check().catch(() => {});
  }

  dismiss() {
    this.update = null;
    this.emit();
  }

  // "release.previous" is written before "release.current"; a failure stores nothing and keeps the offer.
  // Resolves true once the release is in force, false when there was nothing to apply.
  async apply(): Promise<boolean> {
    const manifest = this.update;
    if (!manifest || this.applying) return false;
    this.applying = true;
    this.emit();
    try {
      const packages = await downloadRelease(manifest, this.deps);
      const applied: Release = { manifest, packages };
      const [before, previous] = await Promise.all([
        this.deps.store.read<unknown>(CURRENT_KEY, null),
        this.deps.store.read<unknown>(PREVIOUS_KEY, null),
      ]);
      await this.deps.store.write(PREVIOUS_KEY, before);
      try {
        await this.deps.store.write(CURRENT_KEY, applied);
      } catch (error) {
        await this.deps.store.write(PREVIOUS_KEY, previous).catch(() => {});
        throw error;
      }
      if (this.update && compareVersions(this.update.release, manifest.release) <= 0) this.update = null;
      this.applying = false;
      this.setCurrent(applied);
      return true;
    } finally {
      if (this.applying) {
        this.applying = false;
        this.emit();
      }
    }
  }

  // "release.previous" is left as it is, so restoring twice gives the same release twice.
  async restore(): Promise<void> {
    const stored = await this.deps.store.read<unknown>(PREVIOUS_KEY, null);
    const previous = storedRelease(stored);
    if (stored !== null && !previous) throw 'The previous tools cannot be read';
    await this.deps.store.write(CURRENT_KEY, previous);
    this.setCurrent(previous);
  }
}
