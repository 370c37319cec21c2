// The listeners of a DOM-free state holder: each is called at once with the current snapshot, then
// with every new one.
export class Listeners<S> {
  private readonly all = new Set<(s: S) => void>();

  add(listener: (s: S) => void, current: S): () => void {
    this.all.add(listener);
    listener(current);
    return () => void this.all.delete(listener);
  }

  clear(): void {
    this.all.clear();
  }

  emit(snapshot: S): void {
    for (const l of this.all) l(snapshot);
  }
}
