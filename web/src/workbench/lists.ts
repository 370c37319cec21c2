// The tool lists of the sidebar: official list, all tools, ordered, listed. Pure functions.
import { localise, type Locale } from '../i18n';
import type { Json } from './state';

export type Package = { definition: Definition; script: string };
export type Definition = {
  id: string;
  version: string;
  title: { en: string; 'zh-CN': string };
  icon: string;
  keywords: string[];
  initialState: { [key: string]: Json };
  ui: UiNode;
  autoRun: boolean;
  samples: { [key: string]: Json }[];
  [key: string]: unknown;
};
export type UiNode = {
  type: string;
  id?: string;
  label?: { en: string; 'zh-CN': string };
  bind?: string;
  action?: string;
  props?: { [key: string]: Json };
  children?: UiNode[];
};
export type WorkspaceDocument = {
  order: string[];
  hidden: string[];
  tools: { package: Package; deletedAt: number | null }[];
};
export type Release = { manifest: unknown; packages: Package[] };

export const FEATURED = [
  'official.unix-time', 'official.json', 'official.base64', 'official.base64-image', 'official.jwt', 'official.regex',
  'official.url', 'official.uuid', 'official.diff', 'official.yaml-json', 'official.hash', 'official.markdown',
];

export function toolKey(pkg: Package): string {
  return `${pkg.definition.id}@${pkg.definition.version}`;
}

// Featured tools first in their fixed order, then the rest of the catalog; a release replaces
// tools with the same id and appends the others.
export function officialList(catalog: Package[], release?: Release | null): Package[] {
  const featured = FEATURED.map((id) => catalog.find((p) => p.definition.id === id)).filter((p): p is Package => !!p);
  const rest = catalog.filter((p) => !FEATURED.includes(p.definition.id));
  let list = [...featured, ...rest];
  if (release && Array.isArray(release.packages)) {
    const byId = new Map(release.packages.map((p) => [p.definition.id, p]));
    list = list.map((p) => byId.get(p.definition.id) ?? p);
    const known = new Set(list.map((p) => p.definition.id));
    list.push(...release.packages.filter((p) => !known.has(p.definition.id)));
  }
  return list;
}

export function customPackages(document: WorkspaceDocument): Package[] {
  return document.tools.filter((t) => t.deletedAt === null).map((t) => t.package);
}

export function allTools(official: Package[], document: WorkspaceDocument): Package[] {
  return [...official, ...customPackages(document)];
}

// Stable sort by position in `order`; ids not in it count as 999.
export function orderedTools(tools: Package[], order: string[]): Package[] {
  const position = (id: string) => {
    const i = order.indexOf(id);
    return i < 0 ? 999 : i;
  };
  return tools
    .map((p, i) => ({ p, i, pos: position(p.definition.id) }))
    .sort((a, b) => a.pos - b.pos || a.i - b.i)
    .map((x) => x.p);
}

// The official list with the release in force, then the live custom tools, then the user's order over all.
export function composeTools(catalog: Package[], release: Release | null, document: WorkspaceDocument) {
  const official = officialList(catalog, release);
  const all = allTools(official, document);
  return { official, all, ordered: orderedTools(all, document.order) };
}

export function searchText(pkg: Package, locale: Locale): string {
  const d = pkg.definition;
  const current = localise(d.title, locale) || localise(d.title, 'en');
  return [current, d.title?.en ?? '', d.title?.['zh-CN'] ?? '', ...(d.keywords ?? [])].join(' ').toLowerCase();
}

export function listedTools(ordered: Package[], hidden: string[], search: string, locale: Locale): Package[] {
  const needle = search.toLowerCase();
  return ordered.filter(
    (p) => !hidden.includes(p.definition.id) && (needle === '' || searchText(p, locale).includes(needle)),
  );
}

export function shownTool(all: Package[], official: Package[], selectedId: string): Package | undefined {
  return all.find((p) => p.definition.id === selectedId) ?? official[0];
}

// ArrowDown/ArrowUp in the search field, wrapping; Enter takes the first listed tool.
export function moveSelection(listed: Package[], selectedId: string, key: 'ArrowDown' | 'ArrowUp' | 'Enter'): string {
  if (listed.length === 0) return selectedId;
  if (key === 'Enter') return listed[0].definition.id;
  const index = listed.findIndex((p) => p.definition.id === selectedId);
  if (index < 0) return key === 'ArrowDown' ? listed[0].definition.id : listed[listed.length - 1].definition.id;
  const next = key === 'ArrowDown' ? (index + 1) % listed.length : (index - 1 + listed.length) % listed.length;
  return listed[next].definition.id;
}

export function defaultDocument(): WorkspaceDocument {
  return { order: [], hidden: [], tools: [] };
}
