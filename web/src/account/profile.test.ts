import { describe, expect, it } from 'vitest';
import type { Api, ApiReply, Store } from './service';
import { loadProfile, signOut } from './profile';

const ADA = { id: 'u1', name: 'Ada', email: 'ada@example.com' };
const OLD = { id: 'u0', name: 'Old', email: 'old@example.com' };

function reply(status: number, body: string): ApiReply {
  return { status, ok: status >= 200 && status < 300, text: async () => body };
}

function memoryStore(initial: Record<string, unknown>, failWrites = false) {
  const records = new Map(Object.entries(initial));
  const store: Store = {
    read: async (key, fallback) => (records.get(key) ?? fallback) as typeof fallback,
    write: async (key, value) => {
      if (failWrites) throw new Error('quota');
      records.set(key, value);
    },
  };
  return { store, records };
}

describe('profile loading', () => {
  it.each<[string, Api, boolean, unknown, unknown]>([
    ['a session', async () => reply(200, JSON.stringify({ session: { id: 's' }, user: ADA })), false, ADA, ADA],
    ['no session (null)', async () => reply(200, 'null'), false, null, null],
    ['a session without user', async () => reply(200, '{"session":null}'), false, null, null],
    ['a refused check', async () => reply(401, '{"message":"no"}'), false, null, null],
    // The check cannot be made, or its answer cannot be kept: the last stored profile stands.
    ['no connection (offline restart)', async () => Promise.reject(new TypeError('Failed to fetch')), false, OLD, OLD],
    ['a reply that is not JSON', async () => reply(200, '<html>'), false, OLD, OLD],
    ['a user without id', async () => reply(200, '{"user":{"name":"x"}}'), false, OLD, OLD],
    ['a failing store write', async () => reply(200, JSON.stringify({ user: ADA })), true, OLD, OLD],
  ])('%s', async (_, api, failWrites, user, stored) => {
    const { store, records } = memoryStore({ 'profile.last': OLD }, failWrites);
    const loaded = await loadProfile({ api, store });
    expect(loaded.user).toEqual(user);
    expect(records.get('profile.last')).toEqual(stored);
  });

  it('asks GET /api/auth/get-session', async () => {
    const paths: [string, string | undefined][] = [];
    await loadProfile({ api: async (path, r) => (paths.push([path, r?.method]), reply(200, 'null')), store: memoryStore({}).store });
    expect(paths).toEqual([['/api/auth/get-session', undefined]]);
  });

  it('offers the live guest tools for merging to a signed-in user only, at every loading', async () => {
    const live = { definition: { id: 'user.live' }, script: '' };
    const guest = { revision: 0, dirty: false, document: { order: [], hidden: [], tools: [{ package: live, deletedAt: null }, { package: { definition: { id: 'user.gone' } }, deletedAt: 5 }] } };
    const { store } = memoryStore({ 'library.guest': guest });
    const signedIn: Api = async () => reply(200, JSON.stringify({ user: ADA }));
    expect((await loadProfile({ api: signedIn, store })).guestTools).toEqual([live]);
    expect((await loadProfile({ api: signedIn, store })).guestTools).toEqual([live]);
    expect((await loadProfile({ api: async () => reply(200, 'null'), store })).guestTools).toEqual([]);
  });
});

describe('sign-out', () => {
  it.each([
    ['answered', async () => reply(200, '{}')],
    ['failing', async () => Promise.reject('Backend unavailable')],
  ])('posts "{}" and then clears the host session, the request %s', async (_, answer) => {
    const steps: string[] = [];
    const api: Api = async (path, r) => {
      steps.push(`${r?.method} ${path} ${r?.body}`);
      return answer();
    };
    await signOut({ api, clearSession: async () => void steps.push('clear_session') });
    expect(steps).toEqual(['POST /api/auth/sign-out {}', 'clear_session']);
  });
});
