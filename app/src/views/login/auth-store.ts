// The sign-in check of the desktop build: asks the program whether the user is authorised
// with the agent before any workspace opens.
import { createSignal } from 'solid-js';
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

  async function checkAuthOnStartup(): Promise<void> {
    setAuthState('checking');
    setAuthError(null);
    options.setError(null);
    options.setBusy(true);
    try {
      const answer = await authIsAuthorized();
      if (answer && answer.authenticated === true) {
        setAuthState('authenticated');
        options.onAuthSuccess();
      } else {
        setAuthState('error');
        setAuthError(AUTH_REFUSED_TEXT);
        options.setError(AUTH_REFUSED_TEXT);
      }
    } catch (e) {
      const text = authFailureText(e);
      setAuthState('error');
      setAuthError(text);
      options.setError(text);
    } finally {
      options.setBusy(false);
    }
  }

  async function retry(): Promise<void> {
    setAuthError(null);
    options.setError(null);
    await checkAuthOnStartup();
  }

  return { authState, authError, checkAuthOnStartup, retry };
}

export type AuthStore = ReturnType<typeof createAuthStore>;
