// The account dialog's state and requests, without DOM: sign-in methods, e-mail sign-in and sign-up,
// provider sign-in and password reset (browser), and the device authorization flow (desktop).
import type { StringKey } from '../i18n';
import { type Api, type ApiReply, type Clock, isObject, messageOf, replyJson, systemClock } from './service';
import { Listeners } from '../listeners';

export type Methods = { google: boolean; github: boolean; emailVerification: boolean; emailEnabled: boolean };

export type AuthReply = {
  message?: string;
  error?: string;
  url?: string;
  user_code?: string;
  device_code?: string;
  verification_uri?: string;
  verification_uri_complete?: string;
  expires_in?: number;
  interval?: number;
  [key: string]: unknown;
};

// A key of the string tables, or a text that came from the service or the host as it is.
export type DialogMessage = { key: StringKey } | { text: string };

export type Mode = 'signIn' | 'signUp';
export type Field = 'name' | 'email' | 'password';

export type DialogSnapshot = {
  mode: Mode;
  name: string;
  email: string;
  password: string;
  busy: boolean;
  message: DialogMessage | null;
  loaded: boolean;
  // The methods could not be fetched: the dialog shows only that.
  unavailable: boolean;
  methods: Methods;
  userCode: string | null;
};

export type DialogDeps = {
  api: Api;
  openExternal(url: string): Promise<void>;
  completeLogin(deviceCode: string): Promise<{ pending: boolean }>;
  // The whole page goes to a provider's sign-in page.
  navigate(url: string): void;
  pageUrl: string;
  pageOrigin: string;
  onSignedIn(): void;
  clock?: Clock;
};

export const CLIENT_ID = 'larkspan-desktop';
const DEFAULT_INTERVAL = 5;

// Throws unless the reply is a sign-in methods object; `emailEnabled` may be missing and then counts as on.
export function parseMethods(value: unknown): Methods {
  if (!isObject(value)) throw new Error('Invalid providers reply');
  const { google, github, emailVerification, emailEnabled = true } = value;
  for (const flag of [google, github, emailVerification, emailEnabled]) if (typeof flag !== 'boolean') throw new Error('Invalid providers reply');
  return { google, github, emailVerification, emailEnabled } as Methods;
}

const TEXT_FIELDS = ['message', 'error', 'url', 'user_code', 'device_code', 'verification_uri', 'verification_uri_complete'];
const NUMBER_FIELDS = ['expires_in', 'interval'];

export function parseAuthReply(value: unknown): AuthReply {
  if (!isObject(value)) throw new Error('Invalid reply');
  for (const f of TEXT_FIELDS) if (value[f] !== undefined && typeof value[f] !== 'string') throw new Error('Invalid reply');
  for (const f of NUMBER_FIELDS) if (value[f] !== undefined && typeof value[f] !== 'number') throw new Error('Invalid reply');
  return value as AuthReply;
}

export class AccountDialogModel {
  private readonly clock: Clock;
  private closed = false;
  private state: DialogSnapshot = {
    mode: 'signIn',
    name: '',
    email: '',
    password: '',
    busy: false,
    message: null,
    loaded: false,
    unavailable: false,
    methods: { google: false, github: false, emailVerification: false, emailEnabled: false },
    userCode: null,
  };
  private listeners = new Listeners<DialogSnapshot>();

  constructor(private readonly deps: DialogDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  snapshot(): DialogSnapshot {
    return this.state;
  }

  subscribe(listener: (s: DialogSnapshot) => void): () => void {
    return this.listeners.add(listener, this.state);
  }

  private set(change: Partial<DialogSnapshot>) {
    this.state = { ...this.state, ...change };
    this.listeners.emit(this.state);
  }

  get isOpen(): boolean {
    return !this.closed;
  }

  async open(): Promise<void> {
    let methods: Methods;
    try {
      const reply = await this.deps.api('/api/auth/providers');
      if (!reply.ok) throw new Error(`Providers failed (${reply.status})`);
      methods = parseMethods(await replyJson(reply));
    } catch {
      if (!this.closed) this.set({ unavailable: true });
      return;
    }
    if (!this.closed) this.set({ loaded: true, methods });
  }

  // Discards the fields; a device flow stops after the wait in progress.
  close() {
    this.closed = true;
    this.listeners.clear();
  }

  setField(field: Field, value: string) {
    this.set({ [field]: value });
  }

  toggleMode() {
    this.set({ mode: this.state.mode === 'signIn' ? 'signUp' : 'signIn' });
  }

  // Every POST of the dialog. Yields the reply, or nothing after putting the failure in the message line.
  private async authRequest(path: string, body: Record<string, unknown>): Promise<AuthReply | undefined> {
    this.set({ busy: true, message: null });
    try {
      let reply: ApiReply;
      try {
        reply = await this.deps.api(`/api/auth/${path}`, { method: 'POST', body: JSON.stringify(body) });
      } catch (error) {
        this.set({ message: { text: messageOf(error) } });
        return undefined;
      }
      let parsed: AuthReply | null;
      try {
        parsed = parseAuthReply(await replyJson(reply));
      } catch {
        parsed = null;
      }
      if (!reply.ok) {
        const text = parsed?.message || parsed?.error;
        this.set({ message: text ? { text } : { key: 'error' } });
        return undefined;
      }
      if (!parsed) {
        this.set({ message: { key: 'error' } });
        return undefined;
      }
      return parsed;
    } finally {
      this.set({ busy: false });
    }
  }

  // The platform's form validation has checked the fields before this runs.
  async submit(): Promise<void> {
    if (this.state.busy) return;
    const { mode, email, password, name } = this.state;
    if (mode === 'signIn') {
      if (await this.authRequest('sign-in/email', { email, password })) this.deps.onSignedIn();
      return;
    }
    const reply = await this.authRequest('sign-up/email', { email, password, name: name || email.split('@')[0] });
    if (!reply) return;
    if (this.state.methods.emailVerification) this.set({ message: { key: 'verifyEmail' } });
    else this.deps.onSignedIn();
  }

  // When the provider sends the browser back, the page starts again and finds the new session.
  async providerSignIn(provider: 'google' | 'github'): Promise<void> {
    if (this.state.busy) return;
    const reply = await this.authRequest('sign-in/social', { provider, callbackURL: this.deps.pageUrl });
    if (reply?.url) this.deps.navigate(reply.url);
  }

  async resetPassword(): Promise<void> {
    const email = this.state.email;
    if (email === '') {
      this.set({ message: { key: 'email' } });
      return;
    }
    const reply = await this.authRequest('request-password-reset', { email, redirectTo: `${this.deps.pageOrigin}/reset-password` });
    if (reply) this.set({ message: { key: 'resetSent' } });
  }

  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => this.clock.setTimeout(resolve, ms));
  }

  // Desktop: the host holds the session; the page only learns that the device was approved.
  async deviceSignIn(): Promise<void> {
    if (this.state.busy) return;
    const code = await this.authRequest('device/code', { client_id: CLIENT_ID });
    if (!code || !code.user_code || !code.device_code || !code.verification_uri || !code.expires_in || this.closed) return;
    const deviceCode = code.device_code;
    this.set({ userCode: code.user_code, busy: true });
    this.deps.openExternal(code.verification_uri_complete || code.verification_uri).catch((error) => this.set({ message: { text: messageOf(error) } }));
    const deadline = this.clock.now() + code.expires_in * 1000;
    const interval = (code.interval !== undefined && code.interval > 0 ? code.interval : DEFAULT_INTERVAL) * 1000;
    try {
      while (!this.closed && this.clock.now() < deadline) {
        await this.wait(interval);
        if (this.closed) return;
        let status: { pending: boolean };
        try {
          status = await this.deps.completeLogin(deviceCode);
        } catch (error) {
          this.set({ message: { text: messageOf(error) } });
          return;
        }
        // The host holds the new session even when the dialog was closed during the call.
        if (isObject(status) && status.pending === false) {
          this.deps.onSignedIn();
          return;
        }
      }
    } finally {
      this.set({ busy: false });
    }
  }
}
