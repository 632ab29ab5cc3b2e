// What the workspace actions show while they run and when they fail: the busy flag with the
// running action's label, and the error line, which remembers the last failure's text so a
// message that comes after it can add its cause.
import { createSignal } from 'solid-js';
import { createRunAction } from '../../lib/action';
import type { WorkspaceDeps } from '../../lib/workspace-model';

export function createWorkspaceFeedback(deps: Pick<WorkspaceDeps, 'setBusy' | 'setError'>) {
  const [busyLabel, setBusyLabel] = createSignal<string | null>(null);
  let lastErrorText: string | null = null;
  const setError = (text: string | null) => {
    if (text) lastErrorText = text;
    deps.setError(text);
  };
  return {
    busyLabel,
    setError,
    /** A fixed failure text followed by the reason of the last failure, so the cause stays visible. */
    withCause: (text: string) => (lastErrorText ? `${text}: ${lastErrorText}` : text),
    forgetCause: () => void (lastErrorText = null),
    runAction: createRunAction({ setBusy: deps.setBusy, setLabel: setBusyLabel, setError }),
    /** The running action moves on to another step: busy under the new label. */
    relabel(label: string) {
      deps.setBusy(true);
      setBusyLabel(label);
    },
  };
}

export type WorkspaceFeedback = ReturnType<typeof createWorkspaceFeedback>;
