// The tool controller: the shown tool's state, the state memory, run scheduling and host actions.
// No DOM: the view subscribes to snapshots and calls edit/press.
import type { StringKey } from '../i18n';
import type { RunResult } from '../bridge/runClient';
import { toolKey, type Package } from './lists';
import { applyPatch, copyText, deepCopy, displayText, invalidPathMessage, isBindingName, writePath, type Json, type State } from './state';
import { Listeners } from '../listeners';
import { JsonSizes, outputKeys, stateForRun } from './runState';

export type ControllerDeps = {
  run(pkg: Package, state: State, action: string, signal: AbortSignal): Promise<RunResult>;
  readClipboardText(): Promise<string>;
  writeClipboardText(text: string): Promise<void>;
  readClipboardImage(): Promise<string | undefined>;
  openFile(accept: string, binary: boolean): Promise<{ name: string; content: string } | undefined>;
  saveFile(name: string, data: Uint8Array, mediaType: string): Promise<void>;
};

export type Snapshot = {
  pkg: Package | null;
  state: State;
  error: string | null;
  notice: StringKey | null;
  working: boolean;
  // The message of the last failed run while the outputs still show an earlier run's results.
  stale: string | null;
};

export const FIRST_RUN_DELAY = 100;
export const EDIT_DELAY = 150;
export const WORKING_DELAY = 400;
// A notice is a passing confirmation; left up it would describe something long done, or another tool.
export const NOTICE_DURATION = 4000;

function message(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export class ToolController {
  private pkg: Package | null = null;
  private state: State = {};
  private memory = new Map<string, State>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: AbortController | null = null;
  private error: string | null = null;
  private notice: StringKey | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private stale: string | null = null;
  private working = false;
  // An edit whose value is taken only when something needs it: turning a large editor document into a
  // string can cost more than a keystroke may, and most keystrokes are followed by another one.
  private pending: { path: string; read: () => Json } | null = null;
  private listeners = new Listeners<Snapshot>();
  // What each run is sent of the state (runState.ts): the outputs of each package, and value sizes.
  private outputs = new WeakMap<Package, Set<string>>();
  private sizes = new JsonSizes();

  constructor(private deps: ControllerDeps) {}

  subscribe(listener: (s: Snapshot) => void): () => void {
    return this.listeners.add(listener, this.snapshot());
  }

  snapshot(): Snapshot {
    return { pkg: this.pkg, state: this.state, error: this.error, notice: this.notice, working: this.working, stale: this.stale };
  }

  private emit() {
    this.listeners.emit(this.snapshot());
  }

  private key(): string {
    return this.pkg ? toolKey(this.pkg) : '';
  }

  private store(state: State) {
    this.state = state;
    if (this.pkg) this.memory.set(this.key(), state);
  }

  private setNotice(notice: StringKey | null) {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.notice = notice;
    if (notice === null) return;
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = null;
      this.notice = null;
      this.emit();
    }, NOTICE_DURATION);
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private abortInFlight() {
    this.inFlight?.abort();
    this.inFlight = null;
  }

  show(pkg: Package) {
    this.settle();
    this.clearTimer();
    this.abortInFlight();
    this.pkg = pkg;
    this.store(this.memory.get(this.key()) ?? deepCopy(pkg.definition.initialState ?? {}));
    this.error = null;
    this.stale = null;
    // "Copied" speaks of the tool that was shown; workbench notices ("Tool imported") outlive the selection they cause.
    if (this.notice === 'copied') this.setNotice(null);
    this.working = false;
    if (pkg.definition.autoRun !== false) this.schedule(FIRST_RUN_DELAY, 'change');
    this.emit();
  }

  edit(path: string, value: Json, action = 'change') {
    this.supersede(path);
    let next: State;
    try {
      next = writePath(this.state, path, value);
    } catch (error) {
      this.error = message(error);
      this.emit();
      return;
    }
    this.store(next);
    this.edited(action);
  }

  // Like edit, with the value read later (at the latest when the run it schedules starts).
  editLater(path: string, read: () => Json, action = 'change') {
    this.supersede(path);
    if (!isBindingName(path)) {
      this.error = invalidPathMessage(path);
      this.emit();
      return;
    }
    this.pending = { path, read };
    this.edited(action);
  }

  // An edit makes the run in flight stale and schedules the next one.
  private edited(action: string) {
    this.abortInFlight();
    this.working = false;
    this.schedule(EDIT_DELAY, action);
    this.emit();
  }

  // A new value for the pending edit's path replaces it; any other path comes after it.
  private supersede(path: string) {
    if (this.pending?.path === path) this.pending = null;
    else this.settle();
  }

  private settle() {
    const pending = this.pending;
    if (!pending) return;
    this.pending = null;
    try {
      this.store(writePath(this.state, pending.path, pending.read()));
    } catch (error) {
      this.error = message(error);
    }
  }

  private schedule(delay: number, action: string) {
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.settle();
      this.runNow(this.state, action);
    }, delay);
  }

  cancel() {
    this.abortInFlight();
    this.working = false;
    this.emit();
  }

  // Failures of the workbench's own buttons show in the same status bar.
  showError(error: unknown) {
    this.error = message(error);
    this.emit();
  }

  // Notices of the workbench's own actions ("Saved", "Tool imported") take the place of an earlier error.
  showNotice(notice: StringKey) {
    this.error = null;
    this.setNotice(notice);
    this.emit();
  }

  dismissNotice() {
    this.setNotice(null);
    this.emit();
  }

  forgetAll() {
    this.settle();
    this.memory.clear();
    if (this.pkg) this.memory.set(this.key(), this.state);
    this.setNotice(null);
    this.emit();
  }

  dispose() {
    this.clearTimer();
    this.abortInFlight();
    this.setNotice(null);
    this.listeners.clear();
  }

  private sent(pkg: Package, state: State): State {
    let outputs = this.outputs.get(pkg);
    if (!outputs) this.outputs.set(pkg, (outputs = outputKeys(pkg.definition.ui)));
    return stateForRun(state, outputs, this.sizes);
  }

  private runNow(state: State, action: string, copyOutput = false) {
    const pkg = this.pkg;
    if (!pkg) return;
    this.clearTimer();
    this.abortInFlight();
    const controller = new AbortController();
    this.inFlight = controller;
    const key = this.key();
    // Nothing the view shows changes when a run starts from a quiet state: no render then, so the page is
    // free when the answer comes (the settled edit reaches the view with the result).
    const shown = this.working || this.error !== null;
    this.working = false;
    this.error = null;
    const workingTimer = setTimeout(() => {
      if (!controller.signal.aborted) {
        this.working = true;
        this.emit();
      }
    }, WORKING_DELAY);
    if (shown) this.emit();
    this.deps
      .run(pkg, this.sent(pkg, state), action, controller.signal)
      .then(
        async (result) => {
          if (controller.signal.aborted || this.key() !== key) return;
          let next: State;
          try {
            next = applyPatch(state, result.patch ?? {});
          } catch (error) {
            this.error = this.stale = message(error);
            return;
          }
          this.store(next);
          this.stale = null;
          if (typeof result.error === 'string') this.error = this.stale = result.error;
          if (copyOutput && Object.prototype.hasOwnProperty.call(result.patch ?? {}, 'output')) {
            try {
              await this.deps.writeClipboardText(displayText(result.patch.output));
            } catch (error) {
              this.error = message(error);
            }
          }
        },
        (error) => {
          if (!controller.signal.aborted) this.error = this.stale = message(error);
        },
      )
      .finally(() => {
        clearTimeout(workingTimer);
        if (!controller.signal.aborted) this.working = false;
        if (this.inFlight === controller) this.inFlight = null;
        this.emit();
      });
  }

  press(name: string) {
    if (!name.startsWith('host.')) {
      this.settle();
      this.clearTimer();
      this.runNow(this.state, name);
      return;
    }
    const rest = name.slice('host.'.length);
    const dot = rest.indexOf('.');
    const verb = dot < 0 ? rest : rest.slice(0, dot);
    const bind = dot < 0 || dot === rest.length - 1 ? 'input' : rest.slice(dot + 1);
    this.host(verb, bind).catch((error) => {
      this.error = message(error);
      this.emit();
    });
  }

  private topLevel(bind: string): Json | undefined {
    return Object.prototype.hasOwnProperty.call(this.state, bind) ? this.state[bind] : undefined;
  }

  private async host(verb: string, bind: string) {
    const pkg = this.pkg;
    if (!pkg) return;
    // Even sample and clear take a waiting edit first, so the editor that holds it sees its text replaced.
    this.settle();
    switch (verb) {
      case 'sample': {
        const state = deepCopy(pkg.definition.initialState ?? {});
        const sample = pkg.definition.samples?.[0];
        if (sample) for (const k of Object.keys(sample)) state[k] = deepCopy(sample[k]);
        this.store(state);
        this.runNow(this.state, 'change');
        return;
      }
      case 'clear':
        this.clearTimer();
        this.abortInFlight();
        this.store(deepCopy(pkg.definition.initialState ?? {}));
        this.error = null;
        this.stale = null;
        this.working = false;
        this.emit();
        return;
      case 'empty':
        this.edit(bind, '', 'change');
        return;
      case 'copy':
        await this.deps.writeClipboardText(copyText(this.topLevel(bind)));
        this.setNotice('copied');
        this.emit();
        return;
      case 'paste':
      case 'quick': {
        const text = await this.deps.readClipboardText();
        if (this.pkg !== pkg) return;
        this.supersede(bind);
        this.store(writePath(this.state, bind, text));
        this.runNow(this.state, 'change', verb === 'quick');
        return;
      }
      case 'use':
        this.edit('input', displayText(this.topLevel(bind)), 'change');
        return;
      case 'image': {
        const file = await this.deps.openFile('image/*', true);
        if (!file || this.pkg !== pkg) return;
        const dot = file.name.lastIndexOf('.');
        let ext = dot < 0 ? '' : file.name.slice(dot + 1).toLowerCase();
        if (ext === 'jpg') ext = 'jpeg';
        this.edit(bind, `data:image/${ext};base64,${file.content}`, 'image');
        return;
      }
      case 'binary': {
        const file = await this.deps.openFile('*', true);
        if (!file || this.pkg !== pkg) return;
        this.edit(bind, file.content, bind);
        return;
      }
      case 'pasteImage': {
        const url = await this.deps.readClipboardImage();
        if (!url || this.pkg !== pkg) return;
        this.edit(bind, url, 'image');
        return;
      }
      case 'saveImage': {
        const text = displayText(this.topLevel(bind));
        if (!text) return;
        const subtype = /^data:image\/([^;]+);/.exec(text)?.[1] ?? 'png';
        const comma = text.indexOf(',');
        const binary = atob(comma < 0 ? '' : text.slice(comma + 1));
        const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
        const semicolon = text.indexOf(';');
        const mediaType = text.startsWith('data:') && semicolon > 5 ? text.slice(5, semicolon) : 'application/octet-stream';
        await this.deps.saveFile(`image.${subtype}`, bytes, mediaType);
        return;
      }
      default:
        return;
    }
  }
}
