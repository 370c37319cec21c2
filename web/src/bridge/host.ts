// The one module that knows whether the page runs inside the desktop host or in a browser.
// The test is made afresh at every call.
import { KEY_FIELD, launchKey } from './launchKey';
import { workerCall } from './webCore';

type MessageHandler = { postMessage(message: unknown): Promise<unknown> };

function desktopHandler(): MessageHandler | undefined {
  const w = (globalThis as { window?: { webkit?: { messageHandlers?: { larkspan?: MessageHandler } } } }).window;
  return w?.webkit?.messageHandlers?.larkspan;
}

export function isDesktop(): boolean {
  return desktopHandler() !== undefined;
}

// WebKit rejects with an Error wrapping the host's message; callers get the plain string.
function unwrap(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return String(error);
}

// The host's commands, one entry each (their arguments and reply), as host/bridge.cpp lists them. Anything the
// page asks of the host outside core commands is named here, so a misspelt verb fails to compile.
export type HostCommands = {
  api_request: { args: { path: string; method: string; body: string | null }; reply: { status: number; body: string } };
  clear_session: { args: Record<string, never>; reply: unknown };
  clipboard_read_image: { args: Record<string, never>; reply: { width: number; height: number; rgba: string } };
  clipboard_read_text: { args: Record<string, never>; reply: string };
  clipboard_write_text: { args: { text: string }; reply: unknown };
  complete_login: { args: { deviceCode: string }; reply: { pending: boolean } };
  open_external: { args: { url: string }; reply: unknown };
  open_file: { args: Record<string, never>; reply: { name: string; base64: string } | null };
  pop_out: { args: { toolId: string }; reply: unknown };
  save_file: { args: { name: string; text: string } | { name: string; base64: string }; reply: unknown };
  set_shortcut: { args: { shortcut: string }; reply: unknown };
  window_is_always_on_top: { args: Record<string, never>; reply: boolean };
  window_set_always_on_top: { args: { value: boolean }; reply: unknown };
  window_start_drag: { args: { x: number; y: number; button: number }; reply: unknown };
};
export type HostVerb = keyof HostCommands;

async function post<T>(command: string, args: Record<string, unknown>): Promise<T> {
  const handler = desktopHandler();
  if (!handler) throw 'Desktop host unavailable';
  try {
    return (await handler.postMessage({ command, args })) as T;
  } catch (error) {
    throw unwrap(error);
  }
}

export function hostCommand<V extends HostVerb>(command: V, ...args: {} extends HostCommands[V]['args'] ? [HostCommands[V]['args']?] : [HostCommands[V]['args']]): Promise<HostCommands[V]['reply']> {
  return post(command, args[0] ?? {});
}

// Core commands (catalog, runs, packages): through the host on the desktop, over HTTP to
// `larkspan serve` in web mode, with the launch key. Failures reject with the message string.
// Runs go through a worker in web mode (webCore.ts); `signal` lets it drop a reply nobody waits for.
export async function core<T = unknown>(command: string, args: Record<string, unknown> = {}, signal?: AbortSignal): Promise<T> {
  if (isDesktop()) return post<T>(command, args);
  const direct = () => fetchCore<T>(command, args);
  return (command === 'run_tool' && workerCall(command, args, launchKey() || null, direct, signal)) || direct();
}

async function fetchCore<T>(command: string, args: Record<string, unknown>): Promise<T> {
  const headers: Record<string, string> = { 'content-type': 'application/json' };
  const key = launchKey();
  if (key) headers[KEY_FIELD] = key;
  let response: Response;
  try {
    response = await fetch(`/core/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      credentials: 'omit',
    });
  } catch (error) {
    throw unwrap(error);
  }
  let reply: { value?: T; error?: string };
  try {
    reply = await response.json();
  } catch {
    throw `Core command failed (${response.status})`;
  }
  if (typeof reply.error === 'string') throw reply.error;
  return reply.value as T;
}
