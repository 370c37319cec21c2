import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountDialogModel, type DialogDeps } from './dialog';
import type { ApiReply } from './service';

function reply(status: number, body: unknown): ApiReply {
  return { status, ok: status >= 200 && status < 300, text: async () => (typeof body === 'string' ? body : JSON.stringify(body)) };
}

type Answer = () => Promise<ApiReply>;
const METHODS = { google: false, github: true, emailVerification: false };

// A dialog over a service whose answers are given per path; every request and callback is recorded.
function setup(answers: Record<string, Answer> = {}, extra: Partial<DialogDeps> = {}) {
  const requests: { path: string; method?: string; body?: Record<string, unknown> }[] = [];
  const events: string[] = [];
  const logins: string[] = [];
  const routes: Record<string, Answer> = { '/api/auth/providers': async () => reply(200, METHODS), ...answers };
  const model = new AccountDialogModel({
    api: async (path, r) => {
      requests.push({ path, method: r?.method, body: r?.body ? JSON.parse(r.body) : undefined });
      const answer = routes[path];
      if (!answer) throw new Error(`unexpected ${path}`);
      return answer();
    },
    openExternal: async (url) => void events.push(`open ${url}`),
    completeLogin: async (code) => {
      logins.push(code);
      return { pending: true };
    },
    navigate: (url) => void events.push(`navigate ${url}`),
    pageUrl: 'http://127.0.0.1:4000/?style=moorframe',
    pageOrigin: 'http://127.0.0.1:4000',
    onSignedIn: () => void events.push('signed in'),
    ...extra,
  });
  return { model, requests, events, logins };
}

describe('account dialog: sign-in methods', () => {
  it.each<[string, Answer, object]>([
    ['no emailEnabled counts e-mail as on', async () => reply(200, METHODS), { loaded: true, unavailable: false, methods: { ...METHODS, emailEnabled: true } }],
    ['emailEnabled false is kept', async () => reply(200, { ...METHODS, emailEnabled: false }), { loaded: true, methods: { ...METHODS, emailEnabled: false } }],
    ['no google is a failure', async () => reply(200, { github: true, emailVerification: false, emailEnabled: true }), { loaded: false, unavailable: true }],
    ['a flag of the wrong type is a failure', async () => reply(200, { ...METHODS, emailEnabled: 'yes' }), { loaded: false, unavailable: true }],
    ['a reply that is not JSON', async () => reply(200, '<html>'), { loaded: false, unavailable: true }],
    ['a refused request', async () => reply(503, { message: 'down' }), { loaded: false, unavailable: true }],
    ['no connection', async () => Promise.reject(new TypeError('Failed to fetch')), { loaded: false, unavailable: true }],
  ])('%s', async (_, providers, expected) => {
    const { model } = setup({ '/api/auth/providers': providers });
    expect(model.snapshot().methods).toEqual({ google: false, github: false, emailVerification: false, emailEnabled: false });
    await model.open();
    expect(model.snapshot()).toMatchObject(expected);
  });
});

describe('account dialog: e-mail form', () => {
  async function signUp(name: string, methods: object, answer: Answer = async () => reply(200, { user: {} })) {
    const t = setup({ '/api/auth/providers': async () => reply(200, methods), '/api/auth/sign-up/email': answer });
    await t.model.open();
    t.model.toggleMode();
    t.model.setField('name', name);
    t.model.setField('email', 'ada.l@example.com');
    t.model.setField('password', 'correct horse');
    await t.model.submit();
    return t;
  }

  it.each([
    ['', 'ada.l'],
    ['Ada', 'Ada'],
  ])('sign-up with name %j sends name %j', async (name, sent) => {
    const { requests } = await signUp(name, METHODS);
    expect(requests.at(-1)).toEqual({ path: '/api/auth/sign-up/email', method: 'POST', body: { email: 'ada.l@example.com', password: 'correct horse', name: sent } });
  });

  it.each([
    [true, { key: 'verifyEmail' }, []],
    [false, null, ['signed in']],
  ])('sign-up with emailVerification %s: message %j, events %j', async (verification, message, events) => {
    const t = await signUp('', { ...METHODS, emailVerification: verification });
    expect(t.model.snapshot()).toMatchObject({ message, busy: false });
    expect(t.model.isOpen).toBe(true);
    expect(t.events).toEqual(events);
  });

  it('sign-in posts e-mail and password and reports the completed sign-in', async () => {
    const { model, requests, events } = setup({ '/api/auth/sign-in/email': async () => reply(200, { redirect: false }) });
    await model.open();
    model.setField('email', 'ada@example.com');
    model.setField('password', 'secret123');
    await model.submit();
    expect(requests.at(-1)?.body).toEqual({ email: 'ada@example.com', password: 'secret123' });
    expect(events).toEqual(['signed in']);
  });

  it.each<[string, Answer, object]>([
    ['the reply message', async () => reply(401, { message: 'Invalid email or password', error: 'x' }), { text: 'Invalid email or password' }],
    ['else its error', async () => reply(400, { error: 'USER_EXISTS' }), { text: 'USER_EXISTS' }],
    ['else "Error"', async () => reply(500, '<html>'), { key: 'error' }],
    ['a 2xx reply with a field of the wrong type', async () => reply(200, { url: 5 }), { key: 'error' }],
    ['a request that cannot be made: its own message', async () => Promise.reject('Backend unavailable'), { text: 'Backend unavailable' }],
  ])('a failed sign-in shows %s and clears busy', async (_, answer, message) => {
    const { model, events } = setup({ '/api/auth/sign-in/email': answer });
    await model.open();
    const busy: boolean[] = [];
    model.subscribe((s) => busy.push(s.busy));
    await model.submit();
    expect(model.snapshot()).toMatchObject({ message, busy: false });
    expect(busy).toContain(true);
    expect(events).toEqual([]);
  });

  it('provider sign-in sends the page address as callback and sends the page to the reply url', async () => {
    const { model, requests, events } = setup({ '/api/auth/sign-in/social': async () => reply(200, { url: 'https://github.com/login/oauth', redirect: true }) });
    await model.providerSignIn('github');
    expect(requests.at(-1)?.body).toEqual({ provider: 'github', callbackURL: 'http://127.0.0.1:4000/?style=moorframe' });
    expect(events).toEqual(['navigate https://github.com/login/oauth']);
  });

  it('"Forgot password?" prompts for the address first, then asks for a reset to the page origin', async () => {
    const { model, requests } = setup({ '/api/auth/request-password-reset': async () => reply(200, { status: true }) });
    await model.resetPassword();
    expect(model.snapshot().message).toEqual({ key: 'email' });
    expect(requests).toEqual([]);
    model.setField('email', 'ada@example.com');
    await model.resetPassword();
    expect(requests).toEqual([{ path: '/api/auth/request-password-reset', method: 'POST', body: { email: 'ada@example.com', redirectTo: 'http://127.0.0.1:4000/reset-password' } }]);
    expect(model.snapshot().message).toEqual({ key: 'resetSent' });
  });
});

describe('account dialog: device sign-in', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const CODE = { user_code: 'WXYZ-1234', device_code: 'dev-1', verification_uri: 'https://svc/device', verification_uri_complete: 'https://svc/device?user_code=WXYZ-1234', expires_in: 6, interval: 3 };
  const deviceCode = (body: object) => ({ '/api/auth/device/code': async () => reply(200, body) });

  it('interval 3 and expires_in 6 polls twice, then ends silently with the code on show', async () => {
    const { model, requests, events, logins } = setup(deviceCode(CODE));
    const flow = model.deviceSignIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests[0]).toEqual({ path: '/api/auth/device/code', method: 'POST', body: { client_id: 'larkspan-desktop' } });
    expect(model.snapshot()).toMatchObject({ userCode: 'WXYZ-1234', busy: true });
    expect(events).toEqual(['open https://svc/device?user_code=WXYZ-1234']);
    await vi.advanceTimersByTimeAsync(2999);
    expect(logins).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(logins).toEqual(['dev-1']);
    await vi.advanceTimersByTimeAsync(3000);
    await flow;
    await vi.advanceTimersByTimeAsync(30000);
    expect(logins).toEqual(['dev-1', 'dev-1']);
    expect(model.snapshot()).toMatchObject({ userCode: 'WXYZ-1234', busy: false, message: null });
  });

  it('closing the dialog during the wait stops the polling', async () => {
    const { model, logins } = setup(deviceCode({ ...CODE, expires_in: 600 }));
    void model.deviceSignIn();
    await vi.advanceTimersByTimeAsync(3000);
    expect(logins).toHaveLength(1);
    model.close();
    await vi.advanceTimersByTimeAsync(60000);
    expect(logins).toHaveLength(1);
  });

  it('an approval reports the completed sign-in and ends the polling', async () => {
    let polls = 0;
    const { model, events } = setup(deviceCode({ ...CODE, interval: undefined, expires_in: 600 }), {
      completeLogin: async () => ({ pending: ++polls < 2 }),
    });
    void model.deviceSignIn();
    await vi.advanceTimersByTimeAsync(10000);
    expect(polls).toBe(2);
    await vi.advanceTimersByTimeAsync(60000);
    expect(polls).toBe(2);
    expect(events.filter((e) => e === 'signed in')).toHaveLength(1);
    expect(model.snapshot().busy).toBe(false);
  });

  it("a failing completion shows the host's text and ends the flow", async () => {
    const { model } = setup(deviceCode(CODE), { completeLogin: async () => Promise.reject('Authorization denied') });
    const flow = model.deviceSignIn();
    await vi.advanceTimersByTimeAsync(3000);
    await flow;
    expect(model.snapshot()).toMatchObject({ message: { text: 'Authorization denied' }, busy: false });
  });

  it.each([
    ['no device_code', { ...CODE, device_code: undefined }],
    ['expires_in 0', { ...CODE, expires_in: 0 }],
    ['no verification_uri', { ...CODE, verification_uri: undefined }],
  ])('an incomplete code reply (%s) stops without a message', async (_, body) => {
    const { model, events, logins } = setup(deviceCode(body));
    await model.deviceSignIn();
    await vi.advanceTimersByTimeAsync(10000);
    expect(model.snapshot()).toMatchObject({ busy: false, message: null, userCode: null });
    expect(events).toEqual([]);
    expect(logins).toEqual([]);
  });
});
