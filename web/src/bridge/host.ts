// The one module that knows whether the page runs inside the desktop host or in a browser.
// The test is made afresh at every call.
import { KEY_FIELD, launchKey } from './launchKey';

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

export async function hostCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = desktopHandler();
  if (!handler) throw 'Desktop host unavailable';
  try {
    return (await handler.postMessage({ command, args })) as T;
  } catch (error) {
    throw unwrap(error);
  }
}

// Core commands (catalog, runs, packages): through the host on the desktop, over HTTP to
// `larkspan serve` in web mode, with the launch key. Failures reject with the message string.
export async function core<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (isDesktop()) return hostCommand<T>(command, args);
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
