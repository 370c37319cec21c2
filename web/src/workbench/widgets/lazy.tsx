// Parts of the page that load on first use: the first script holds only what the first frame needs, and the
// rest is fetched ahead while the page is idle (see `prefetchLater`), so a first use rarely waits at all.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export type Loadable<P> = FunctionComponent<P> & { load: () => Promise<FunctionComponent<P>> };

const loaders: (() => Promise<unknown>)[] = [];

// A component drawn by `load()`'s result. Until that arrives it draws an empty box of the same class; once
// loaded, every later use draws at once. A failed load is retried on the next use.
export function lazyComponent<P extends object>(load: () => Promise<FunctionComponent<P>>, boxClass = ''): Loadable<P> {
  let loaded: FunctionComponent<P> | null = null;
  let pending: Promise<FunctionComponent<P>> | null = null;
  const fetch = () =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (error) => {
        pending = null;
        throw error;
      },
    ));
  const Lazy = ((props: P) => {
    const [, setReady] = useState(0);
    const [failure, setFailure] = useState<string | null>(null);
    useEffect(() => {
      if (!loaded) fetch().then(() => setReady(1), (e) => setFailure(String(e)));
    }, []);
    if (loaded) {
      const Shown = loaded;
      return <Shown {...props} />;
    }
    return failure ? (
      <div class="load-error" role="alert">
        {failure}
      </div>
    ) : (
      <div class={boxClass} aria-busy="true" />
    );
  }) as Loadable<P>;
  Lazy.load = fetch;
  loaders.push(fetch);
  return Lazy;
}

// Something loaded on demand elsewhere (an editor language, say) that should also be fetched ahead.
export function prefetchable(load: () => Promise<unknown>): void {
  loaders.push(load);
}

type IdleWindow = { requestIdleCallback?: (run: () => void, options?: { timeout: number }) => number };

function whenIdle(run: () => void) {
  const w = globalThis as IdleWindow;
  if (w.requestIdleCallback) w.requestIdleCallback(run, { timeout: 500 });
  else setTimeout(run, 20);
}

// After the first frame, one part per idle moment, so input stays answered while the rest arrives. Parts that
// register while the walk goes on (editor languages, once the editor has loaded) are fetched too.
export function prefetchLater(): void {
  let at = 0;
  const next = () => {
    const load = loaders[at++];
    if (!load) return;
    load().then(
      () => whenIdle(next),
      () => whenIdle(next),
    );
  };
  requestAnimationFrame(() => requestAnimationFrame(() => whenIdle(next)));
}
