// The sign-in view over a stubbed program: the CLI missing (its one sentence, the command, the
// places folded), another failure (one line, the rest folded), checking again, both languages,
// and the brand painted before the check starts.
import { createComponent } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { setLanguage } from '../../lib/i18n';
import { LanguageProvider } from '../../lib/i18n/context';
import { AppStateProvider, createAppState, type AppState } from '../../root/app-state';
import { parseCliMissing } from './cli-missing';

let answers: Array<() => Promise<unknown>> = [];
const calls: string[] = [];
vi.mock('../../ipc/bridge', () => ({
  invoke: vi.fn((name: string) => {
    calls.push(name);
    const next = answers.shift();
    return next ? next() : new Promise(() => {});
  }),
}));
const { LoginView } = await import('./login-view');

// The two texts the program answers with when it finds no CLI (the sign-in manager's own, and
// the engine's as the sign-in check passes it on, with the failed step in front).
const NOT_FOUND_AUTH =
  'Velka CLI not found. Please install via:\n  npm install -g velka-cli\n\nSearch notes:\n' +
  'VELKA_BIN_PATH not set\nnot in PATH: /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n' +
  'not found: /home/someone/with/a/very/long/path/that/goes/on/and/on/.npm-global/lib/node_modules/velka-cli/bin/velka';
const NOT_FOUND_ENGINE =
  '[Step 2/3 - ensure_instance] Velka CLI not found. Please install via:\n  npm install -g velka-cli\n\nOr set VELKA_BIN_PATH environment variable.\n\n' +
  'Search notes:\nnot in PATH\nno sidecar';

function mount(language: 'en' | 'zh' = 'en') {
  localStorage.setItem('velka.language', language);
  const host = document.createElement('div');
  document.body.appendChild(host);
  let app!: AppState;
  const dispose = render(
    () =>
      createComponent(LanguageProvider, {
        get children() {
          app = createAppState(true);
          return createComponent(AppStateProvider, {
            value: app,
            get children() {
              return createComponent(LoginView, {});
            },
          });
        },
      }),
    host,
  );
  const $ = (sel: string) => host.querySelector(sel) as HTMLElement | null;
  return { host, app, $, dispose };
}

const waitFor = async (check: () => boolean) => {
  const deadline = Date.now() + 2000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 5));
  }
};

afterEach(() => {
  answers = [];
  calls.length = 0;
  localStorage.clear();
  setLanguage('en');
  document.body.innerHTML = '';
});

describe('parseCliMissing', () => {
  test.each([
    [NOT_FOUND_AUTH, 'npm install -g velka-cli', [], 3],
    [NOT_FOUND_ENGINE, 'npm install -g velka-cli', ['Or set VELKA_BIN_PATH environment variable.'], 2],
  ])('%#', (text, install, hints, places) => {
    const r = parseCliMissing(text)!;
    expect(r.install).toBe(install);
    expect(r.hints).toEqual(hints);
    expect(r.places).toHaveLength(places);
  });

  test.each([null, '', 'connection refused', '认证失败，请重试', 'The Velka CLI not found', '[Step 1/3] workspace missing'])('%s is no missing CLI', (t) =>
    expect(parseCliMissing(t)).toBeNull(),
  );
});

describe('the sign-in view', () => {
  test('the brand shows before the check starts; the check waits for start-up', async () => {
    const { $, app, dispose } = mount();
    expect($('[data-login-brand]')?.textContent).toContain('Velka');
    expect($('[data-auth="checking"]')).not.toBeNull();
    expect(calls).toEqual([]);
    answers.push(async () => ({ authenticated: true }));
    app.setStartedUp(true);
    await waitFor(() => app.view() === 'onboarding');
    expect(calls).toEqual(['auth_is_authorized']);
    dispose();
  });

  test.each([
    ['en', 'Velka CLI not found', 'Check again', 'Places searched'],
    ['zh', '未找到 Velka CLI', '重新检查', '查找过的位置'],
  ] as const)('CLI missing in %s: one sentence, the command, check again, places folded', async (lang, title, again, places) => {
    answers.push(async () => {
      throw NOT_FOUND_AUTH;
    });
    const { $, host, app, dispose } = mount(lang);
    app.setStartedUp(true);
    await waitFor(() => $('[data-auth="cli-missing"]') !== null);
    expect($('[data-auth="cli-missing"] h2')!.textContent).toBe(title);
    expect($('[data-install-command]')!.textContent).toBe('npm install -g velka-cli');
    expect($('[data-install-command]')!.className).toMatch(/font-mono/);
    expect($('[data-install-command]')!.className).toMatch(/select-all/);
    expect($('[data-check-again]')!.textContent).toBe(again);
    const details = $('[data-places]') as HTMLDetailsElement;
    expect(details.tagName).toBe('DETAILS');
    expect(details.open).toBe(false);
    expect(details.querySelector('summary')!.textContent).toBe(places);
    expect(details.querySelectorAll('li')).toHaveLength(3);
    // nothing of the program's English text outside the fold but the command itself
    const outside = host.textContent!.replace(details.textContent!, '');
    expect(outside).not.toMatch(/Search notes|Please install|PATH/);
    if (lang === 'zh') expect(outside).not.toMatch(/not found/);
    // checking again runs the whole check once more
    answers.push(async () => ({ authenticated: true }));
    $('[data-check-again]')!.click();
    await waitFor(() => app.view() === 'onboarding');
    expect(calls).toEqual(['auth_is_authorized', 'auth_is_authorized']);
    dispose();
  });

  test('another failure: its first line, the rest folded and wrapped, a retry', async () => {
    answers.push(async () => {
      throw 'agent exited during start-up\nstderr: something long\nmore';
    });
    const { $, app, dispose } = mount();
    app.setStartedUp(true);
    await waitFor(() => $('[data-auth="error"]') !== null);
    expect($('[data-auth="error"] h2')!.textContent).toBe('Authentication Failed');
    expect($('[data-auth-error]')!.textContent).toBe('agent exited during start-up');
    const details = $('[data-auth-details]') as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(details.querySelector('pre')!.textContent).toBe('stderr: something long\nmore');
    expect(details.querySelector('pre')!.className).toMatch(/whitespace-pre-wrap/);
    dispose();
  });

  test('a refusal shows its one text and no fold', async () => {
    answers.push(async () => ({ authenticated: false }));
    const { $, app, dispose } = mount();
    app.setStartedUp(true);
    await waitFor(() => $('[data-auth="error"]') !== null);
    expect($('[data-auth-error]')!.textContent).toBe('认证失败，请重试');
    expect($('[data-auth-details]')).toBeNull();
    dispose();
  });
});
