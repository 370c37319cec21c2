// The signed-in profile: loaded at start and after every completed sign-in; forgotten at sign-out.
import { customPackages, type Package } from '../workbench/lists';
import { type Api, type Store, isObject, replyJson } from './service';
import { GUEST_KEY, normaliseRecord } from './workspace';

export type Profile = { id: string; name: string; email: string; [key: string]: unknown };

export const PROFILE_KEY = 'profile.last';

// The `user` of a session, kept whole; throws when it is not one.
export function parseProfile(value: unknown): Profile {
  if (!isObject(value) || typeof value.id !== 'string' || value.id === '') throw new Error('Invalid profile');
  return { ...value, id: value.id, name: typeof value.name === 'string' ? value.name : '', email: typeof value.email === 'string' ? value.email : '' };
}

function sessionUser(reply: unknown): Profile | null {
  if (reply === null) return null;
  if (!isObject(reply)) throw new Error('Invalid session reply');
  return reply.user === undefined || reply.user === null ? null : parseProfile(reply.user);
}

export type LoadedProfile = { user: Profile | null; guestTools: Package[] };

// When the session cannot be checked (offline, service unreachable), the last stored profile stands, so a
// device that goes offline keeps its account and that account's workspace.
export async function loadProfile(deps: { api: Api; store: Store }): Promise<LoadedProfile> {
  let user: Profile | null;
  try {
    const reply = await deps.api('/api/auth/get-session');
    user = reply.ok ? sessionUser(await replyJson(reply)) : null;
    await deps.store.write(PROFILE_KEY, user);
  } catch {
    user = await lastProfile(deps.store);
  }
  return { user, guestTools: user ? await guestTools(deps.store) : [] };
}

async function lastProfile(store: Store): Promise<Profile | null> {
  try {
    const stored = await store.read<unknown>(PROFILE_KEY, null);
    return stored === null ? null : parseProfile(stored);
  } catch {
    return null;
  }
}

// Offered for merging at every profile loading while the guest record holds live custom tools.
async function guestTools(store: Store): Promise<Package[]> {
  try {
    return customPackages(normaliseRecord(await store.read<unknown>(GUEST_KEY, null)).document);
  } catch {
    return [];
  }
}

// The outcome is not reported: the workbench signs out locally whatever happens here.
export async function signOut(deps: { api: Api; clearSession?: () => Promise<unknown> }): Promise<void> {
  try {
    await deps.api('/api/auth/sign-out', { method: 'POST', body: '{}' });
  } catch {
    // A failed request still ends the session on this device.
  }
  try {
    await deps.clearSession?.();
  } catch {
    // Nothing to show either.
  }
}
