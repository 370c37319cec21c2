// Workspace records: the guest's under "library.guest", each account's under "library.<user id>".
import { defaultDocument, type WorkspaceDocument } from '../workbench/lists';
import { isObject } from './service';

export type WorkspaceRecord = { revision: number; document: WorkspaceDocument; dirty: boolean; [key: string]: unknown };

// The service's copy of a document: {revision, document} and whatever else it sent.
export type ServiceCopy = { revision: number; document: WorkspaceDocument; [key: string]: unknown };

export const GUEST_KEY = 'library.guest';

export function recordKey(userId: string | null): string {
  return userId === null ? GUEST_KEY : `library.${userId}`;
}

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

function isDocument(value: unknown): value is WorkspaceDocument {
  if (!isObject(value)) return false;
  const texts = (x: unknown) => Array.isArray(x) && x.every((s) => typeof s === 'string');
  const entry = (x: unknown) => isObject(x) && isObject(x.package) && (x.deletedAt === null || typeof x.deletedAt === 'number');
  return texts(value.order) && texts(value.hidden) && Array.isArray(value.tools) && value.tools.every(entry);
}

// Service replies are checked where they enter: a wrong shape is a failed sync, never a stored record.
export function parseServiceCopy(value: unknown): ServiceCopy {
  if (!isObject(value) || !Number.isInteger(value.revision) || !isDocument(value.document)) throw new Error('Invalid sync reply');
  return value as ServiceCopy;
}

// A successful push answers with the new revision; a document in it is not needed.
export function parsePushReply(value: unknown): { revision: number; [key: string]: unknown } {
  if (!isObject(value) || !Number.isInteger(value.revision)) throw new Error('Invalid sync reply');
  return value as { revision: number };
}
