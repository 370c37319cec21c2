// What the shell wrote into the page for its first render (common/boot_data.cpp; the desktop host and web mode's
// server both write it): the catalog and the service configuration, so the first frame needs no round trip.
// Anything missing or malformed is left to the core calls the page makes without it.
import type { ServiceConfig } from './bridge';
import type { Package } from './workbench/lists';

export type BootData = { catalog: Package[] | null; config: ServiceConfig | null };

export const BOOT_DATA_ID = 'larkspan-boot';

export function parseBootData(text: string | null | undefined): BootData {
  const none: BootData = { catalog: null, config: null };
  if (!text) return none;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return none;
  }
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return none;
  const { catalog, config } = data as { catalog?: unknown; config?: unknown };
  const packages = Array.isArray(catalog) && catalog.every((p) => typeof p?.definition?.id === 'string') ? (catalog as Package[]) : null;
  const c = config as Partial<ServiceConfig> | undefined;
  const service = typeof c === 'object' && c !== null && typeof c.apiBase === 'string' && typeof c.publicKey === 'string' ? { apiBase: c.apiBase, publicKey: c.publicKey } : null;
  return { catalog: packages, config: service };
}

export function readBootData(): BootData {
  return parseBootData(typeof document === 'undefined' ? null : document.getElementById(BOOT_DATA_ID)?.textContent);
}
