// Clipboard, files, URLs and windows, in both modes.
import { hostCommand, isDesktop } from './host';
import { keyFragment } from './launchKey';

export const FILE_LIMIT = 10 * 1024 * 1024;

export type OpenedFile = { name: string; content: string };
export type ServiceConfig = { apiBase: string; publicKey: string };
export type ApiOptions = { method?: string; body?: string; headers?: Record<string, string> } & RequestInit;

export async function readClipboardText(): Promise<string> {
  if (isDesktop()) return hostCommand('clipboard_read_text');
  return navigator.clipboard.readText();
}

export async function writeClipboardText(text: string): Promise<void> {
  if (isDesktop()) {
    await hostCommand('clipboard_write_text', { text });
    return;
  }
  await navigator.clipboard.writeText(text);
}

export async function readClipboardImage(): Promise<string> {
  if (!isDesktop()) throw 'Native clipboard unavailable';
  const image = await hostCommand('clipboard_read_image');
  const canvas = typeof document !== 'undefined' ? document.createElement('canvas') : null;
  const context = canvas?.getContext('2d');
  if (!canvas || !context) throw 'Image conversion unavailable';
  canvas.width = image.width;
  canvas.height = image.height;
  const bytes = Uint8ClampedArray.from(atob(image.rgba), (c) => c.charCodeAt(0));
  context.putImageData(new ImageData(bytes, image.width, image.height), 0, 0);
  return canvas.toDataURL('image/png');
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

export async function openFile(accept = '*', binary = false): Promise<OpenedFile | undefined> {
  if (isDesktop()) {
    const picked = await hostCommand('open_file');
    if (!picked) return undefined;
    const bytes = Uint8Array.from(atob(picked.base64), (c) => c.charCodeAt(0));
    if (bytes.length > FILE_LIMIT) throw 'File exceeds 10 MiB';
    return { name: picked.name, content: binary ? picked.base64 : new TextDecoder().decode(bytes) };
  }
  const file = await chooseFile(accept);
  if (!file || file.size > FILE_LIMIT) return undefined;
  const content = binary ? bytesToBase64(new Uint8Array(await file.arrayBuffer())) : await file.text();
  return { name: file.name, content };
}

function chooseFile(accept: string): Promise<File | undefined> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.addEventListener('change', () => resolve(input.files?.[0] ?? undefined));
    input.addEventListener('cancel', () => resolve(undefined));
    input.click();
  });
}

export async function saveFile(name: string, data: string | Uint8Array, mediaType = 'text/plain'): Promise<void> {
  if (isDesktop()) {
    const args = typeof data === 'string' ? { name, text: data } : { name, base64: bytesToBase64(data) };
    await hostCommand('save_file', args);
    return;
  }
  const part: BlobPart = typeof data === 'string' ? data : new Uint8Array(data);
  const url = URL.createObjectURL(new Blob([part], { type: mediaType }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function openExternal(url: string): Promise<void> {
  if (isDesktop()) {
    await hostCommand('open_external', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export async function toggleAlwaysOnTop(): Promise<void> {
  if (!isDesktop()) return;
  const pinned = await hostCommand('window_is_always_on_top');
  await hostCommand('window_set_always_on_top', { value: !pinned });
}

// In web mode the pop-out gets the launch key the way the first window did: in the fragment.
export function popOutUrl(toolId: string): string {
  return `/?tool=${encodeURIComponent(toolId)}${isDesktop() ? '' : keyFragment()}`;
}

export async function popOutTool(toolId: string): Promise<void> {
  if (isDesktop()) {
    await hostCommand('pop_out', { toolId });
    return;
  }
  window.open(popOutUrl(toolId), '_blank', 'popup,width=1100,height=800,noopener');
}

export async function applyShortcut(shortcut: string): Promise<void> {
  if (isDesktop()) await hostCommand('set_shortcut', { shortcut });
}

export async function completeDeviceLogin(deviceCode: string): Promise<{ pending: boolean }> {
  return hostCommand('complete_login', { deviceCode });
}

// Desktop: the host forgets its session file and token; the page never held them.
export async function clearSession(): Promise<void> {
  if (isDesktop()) await hostCommand('clear_session');
}

// The one way to reach the account service.
export async function apiFetch(path: string, options: ApiOptions = {}, config?: ServiceConfig): Promise<Response> {
  if (isDesktop()) {
    const body = options.body !== undefined && options.body !== null && String(options.body) !== '' ? String(options.body) : null;
    const reply = await hostCommand('api_request', {
      path,
      method: options.method ?? 'GET',
      body,
    });
    const noBody = reply.status === 204 || reply.status === 205 || reply.status === 304;
    return new Response(noBody ? null : reply.body, { status: reply.status, headers: { 'content-type': 'application/json' } });
  }
  const apiBase = config?.apiBase ?? '';
  const headers = { 'content-type': 'application/json', ...(options.headers ?? {}) };
  return fetch(apiBase + path, { ...options, headers, credentials: 'include' });
}
