// The sign-in check of the desktop build: asks the program whether the user is authorised
// with the agent before any workspace opens.
import { batch, createSignal } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { authIsAuthorized } from '../../ipc/ipc-api';

export type AuthState = 'idle' | 'checking' | 'authenticated' | 'error';

export const AUTH_REFUSED_TEXT = '认证失败，请重试';
export const CANNOT_CONNECT_TEXT = '无法连接到服务器';

export interface AuthStoreOptions {
  setError: (text: string | null) => void;
  setBusy: (busy: boolean) => void;
  onAuthSuccess: () => void;
}

/** The text shown for a failed check: the failure's own text (the program's failures are
 *  plain texts, such as the missing agent with its install hint), else the generic one. */
export function authFailureText(failure: unknown): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === 'object' && failure !== null) {
    const m = (failure as { message?: unknown }).message;
    if (typeof m === 'string' && m !== '') return m;
  }
  if (typeof failure === 'string' && failure.trim() !== '') return failure;
  return CANNOT_CONNECT_TEXT;
}

export function createAuthStore(options: AuthStoreOptions) {
  const [authState, setAuthState] = createSignal<AuthState>('idle');
  const [authError, setAuthError] = createSignal<string | null>(null);
  // A failed check shows its text twice: on the sign-in screen and on the app's error line.
  const runCheck = createRunAction({
    setBusy: options.setBusy,
    setError: (text) =>
      batch(() => {
        if (text !== null) setAuthState('error');
        setAuthError(text);
        options.setError(text);
      }),
    failureText: authFailureText,
  });

  async function checkAuthOnStartup(): Promise<void> {
    setAuthState('checking');
    await runCheck(null, async () => {
      const answer = await authIsAuthorized();
      if (!answer || answer.authenticated !== true) throw AUTH_REFUSED_TEXT;
      setAuthState('authenticated');
      options.onAuthSuccess();
    });
  }

  async function retry(): Promise<void> {
    setAuthError(null);
    options.setError(null);
    await checkAuthOnStartup();
  }

  return { authState, authError, checkAuthOnStartup, retry };
}

export type AuthStore = ReturnType<typeof createAuthStore>;
