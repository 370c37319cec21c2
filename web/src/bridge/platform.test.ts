import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiFetch, clearSession, completeDeviceLogin } from './platform';
import { core, hostCommand } from './host';

// The desktop host as the page sees it: the message bridge object on the window.
function desktopHost(answer: (message: { command: string; args: Record<string, unknown> }) => unknown) {
  const messages: { command: string; args: Record<string, unknown> }[] = [];
  const postMessage = async (message: { command: string; args: Record<string, unknown> }) => {
    messages.push(message);
    return answer(message);
  };
  vi.stubGlobal('window', { webkit: { messageHandlers: { larkspan: { postMessage } } } });
  return messages;
}

describe('apiFetch', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('desktop: goes through api_request without headers; an empty body counts as none; the reply has one header', async () => {
    const messages = desktopHost(() => ({ status: 409, body: '{"revision":3}' }));
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    const reply = await apiFetch('/api/sync', { method: 'PUT', body: '', headers: { 'x-extra': '1', 'content-type': 'text/plain' } }, { apiBase: 'https://svc', publicKey: '' });
    expect(messages).toEqual([{ command: 'api_request', args: { path: '/api/sync', method: 'PUT', body: null } }]);
    expect(fetch).not.toHaveBeenCalled();
    expect([reply.status, reply.ok, [...reply.headers]]).toEqual([409, false, [['content-type', 'application/json']]]);
    expect(await reply.json()).toEqual({ revision: 3 });
  });

  it('desktop: GET by default, and a refusal by the host rejects with its message', async () => {
    const messages = desktopHost(() => Promise.reject(new Error('API operation is not allowed')));
    await expect(apiFetch('/api/account')).rejects.toBe('API operation is not allowed');
    expect(messages[0].args).toEqual({ path: '/api/account', method: 'GET', body: null });
  });

  it('web: fetches apiBase + path with credentials and the caller overriding content-type', async () => {
    const fetch = vi.fn(async () => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    await apiFetch('/api/auth/sign-out', { method: 'POST', body: '{}', headers: { 'content-type': 'text/plain', 'x-a': 'b' } }, { apiBase: 'https://svc.example', publicKey: '' });
    expect(fetch).toHaveBeenCalledWith('https://svc.example/api/auth/sign-out', {
      method: 'POST',
      body: '{}',
      headers: { 'content-type': 'text/plain', 'x-a': 'b' },
      credentials: 'include',
    });
  });

  it('device login completion and session clearing are host commands; web mode clears nothing', async () => {
    const messages = desktopHost(({ command }) => (command === 'complete_login' ? { pending: true } : null));
    expect(await completeDeviceLogin('dev-1')).toEqual({ pending: true });
    await clearSession();
    expect(messages).toEqual([
      { command: 'complete_login', args: { deviceCode: 'dev-1' } },
      { command: 'clear_session', args: {} },
    ]);
    vi.unstubAllGlobals();
    await expect(clearSession()).resolves.toBeUndefined();
  });
});

describe('host commands', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('core commands and host verbs share the bridge; verbs outside the table do not compile', async () => {
    const messages = desktopHost(({ command }) => (command === 'catalog' ? [] : true));
    expect(await core('catalog')).toEqual([]);
    expect(await hostCommand('window_is_always_on_top')).toBe(true);
    // @ts-expect-error: not a host verb
    await hostCommand('frobnicate');
    expect(messages.map((m) => m.command)).toEqual(['catalog', 'window_is_always_on_top', 'frobnicate']);
  });

  it('without the host, a host verb rejects with one message', async () => {
    await expect(hostCommand('clipboard_read_text')).rejects.toBe('Desktop host unavailable');
  });
});
