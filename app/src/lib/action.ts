// One user action at a time, the way the stores run them: the error line is cleared and the busy
// flag (with the action's label) set while it runs; what it throws becomes the error line's text;
// the busy flag is cleared whatever happens. The action's caller gets its answer, or undefined
// when it failed, and never sees the throw.
import { errorText, withCacheHint } from './helpers';

export interface ActionTarget {
  setBusy: (busy: boolean) => void;
  setError: (text: string | null) => void;
  /** The label of the running action, null once it ends. */
  setLabel?: (label: string | null) => void;
  /** The error line's text for what an action threw (default: its message, with the cache hint
   *  when it names a missing cache file). */
  failureText?: (e: unknown) => string;
}

export type RunAction = <T>(label: string | null, fn: () => Promise<T>) => Promise<T | undefined>;

export function failureText(e: unknown): string {
  return withCacheHint(typeof e === 'string' ? e : errorText(e));
}

export function createRunAction(target: ActionTarget): RunAction {
  const textOf = target.failureText ?? failureText;
  return async function runAction<T>(label: string | null, fn: () => Promise<T>): Promise<T | undefined> {
    target.setError(null);
    target.setBusy(true);
    target.setLabel?.(label);
    try {
      return await fn();
    } catch (e) {
      target.setError(textOf(e));
      return undefined;
    } finally {
      target.setBusy(false);
      target.setLabel?.(null);
    }
  };
}
