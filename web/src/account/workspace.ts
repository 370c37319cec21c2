// The workspace record of the guest (sync and accounts plug in later).
import { defaultDocument, type WorkspaceDocument } from '../workbench/lists';
import { read } from './store';

export type WorkspaceRecord = { revision: number; document: WorkspaceDocument; dirty: boolean; [key: string]: unknown };

export function defaultRecord(): WorkspaceRecord {
  return { revision: 0, document: defaultDocument(), dirty: false };
}

// A stored document with missing or mistyped fields falls back field by field.
export function normaliseRecord(value: unknown): WorkspaceRecord {
  const record = defaultRecord();
  if (!value || typeof value !== 'object') return record;
  const v = value as Record<string, unknown>;
  const doc = (v.document ?? {}) as Record<string, unknown>;
  const strings = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === 'string') : []);
  return {
    ...v,
    revision: typeof v.revision === 'number' ? v.revision : 0,
    dirty: v.dirty === true,
    document: {
      order: strings(doc.order),
      hidden: strings(doc.hidden),
      tools: Array.isArray(doc.tools) ? (doc.tools as WorkspaceDocument['tools']) : [],
    },
  };
}

export async function loadGuestRecord(): Promise<WorkspaceRecord> {
  return normaliseRecord(await read<unknown>('library.guest', null));
}
