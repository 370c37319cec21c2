// What the account modules need from the outside: the API client, the store and a clock with timers.
// Injected, so the state machines run in node under fake timers.

// The part of an HTTP reply the account modules read; a browser Response is one.
export type ApiReply = { status: number; ok: boolean; text(): Promise<string> };
export type ApiRequest = { method?: string; body?: string };
export type Api = (path: string, request?: ApiRequest) => Promise<ApiReply>;

export type Store = {
  read<T>(key: string, fallback: T): Promise<T>;
  write(key: string, value: unknown): Promise<void>;
};

export type Clock = {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

// Looked up at each call, so fake timers installed after construction still apply.
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The body as JSON; throws when it is not JSON.
export async function replyJson(reply: ApiReply): Promise<unknown> {
  return JSON.parse(await reply.text());
}
