// Start-up milestones for the desktop host's timeline. The host registers the "larkspanTrace"
// handler only when it was started with LARKSPAN_TRACE, so this costs nothing otherwise.
// Imported first by main.tsx: module scripts run before DOMContentLoaded and before the first render.

type TraceHandler = { postMessage(message: string): void };

export function traceStartUp(): void {
  const w = globalThis as { webkit?: { messageHandlers?: { larkspanTrace?: TraceHandler } } };
  const handler = w.webkit?.messageHandlers?.larkspanTrace;
  if (!handler) return;
  const post = (what: string) => handler.postMessage(what);
  document.addEventListener('DOMContentLoaded', () => post('page: DOM content loaded'));
  const seen = () => {
    if (!document.querySelector('nav .tool-row')) return false;
    post('page: workbench rendered');
    requestAnimationFrame(() => requestAnimationFrame(() => post('page: workbench drawn')));
    return true;
  };
  const observer = new MutationObserver(() => {
    if (seen()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
}
