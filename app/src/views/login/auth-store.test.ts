// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';
import { createRoot } from 'solid-js';

let answer: () => Promise<unknown> = async () => ({ authenticated: true });
vi.mock('../../ipc/bridge', () => ({ invoke: vi.fn(() => answer()) }));
const { createAuthStore, AUTH_REFUSED_TEXT, CANNOT_CONNECT_TEXT } = await import('./auth-store');

function setup() {
  const seen = { error: undefined as string | null | undefined, busy: [] as boolean[], success: 0 };
  const store = createRoot(() =>
    createAuthStore({
      setError: (e) => (seen.error = e),
      setBusy: (b) => seen.busy.push(b),
      onAuthSuccess: () => seen.success++,
    }),
  );
  return { store, seen };
}

describe('sign-in state', () => {
  test('authorised: success hook once, busy on then off', async () => {
    answer = async () => ({ authenticated: true });
    const { store, seen } = setup();
    await store.checkAuthOnStartup();
    expect(store.authState()).toBe('authenticated');
    expect(seen.success).toBe(1);
    expect(seen.busy).toEqual([true, false]);
  });

  test('not authorised: the refusal text in the view and as the shared error', async () => {
    answer = async () => ({ authenticated: false });
    const { store, seen } = setup();
    await store.checkAuthOnStartup();
    expect(store.authState()).toBe('error');
    expect(store.authError()).toBe(AUTH_REFUSED_TEXT);
    expect(seen.error).toBe(AUTH_REFUSED_TEXT);
    expect(seen.success).toBe(0);
  });

  test.each([
    ['a plain text from the program is shown as it is', 'Velka CLI not found. Please install via:\n  npm install -g velka-cli', 'Velka CLI not found. Please install via:\n  npm install -g velka-cli'],
    ['an error object shows its message', new Error('boom'), 'boom'],
    ['an empty text gives the generic one', '', CANNOT_CONNECT_TEXT],
    ['anything else gives the generic one', 42, CANNOT_CONNECT_TEXT],
  ])('failure: %s', async (_name, failure, shown) => {
    answer = async () => {
      throw failure;
    };
    const { store, seen } = setup();
    await store.checkAuthOnStartup();
    expect(store.authError()).toBe(shown);
    expect(seen.error).toBe(shown);
    expect(seen.busy).toEqual([true, false]);
  });

  test('retry runs the whole check again', async () => {
    answer = async () => ({ authenticated: false });
    const { store, seen } = setup();
    await store.checkAuthOnStartup();
    answer = async () => ({ authenticated: true });
    await store.retry();
    expect(store.authState()).toBe('authenticated');
    expect(seen.success).toBe(1);
  });
});
