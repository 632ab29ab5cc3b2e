// The onboarding view over a stubbed workspace store: the developer's engine card (the places
// searched, checking again with its time, the install), the welcome's host label, the theme
// row's current choice, the serve help in the details box, and the folder field that goes back
// to the default when it is cleared.
import { createComponent, createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { setLanguage } from '../../lib/i18n';
import { LanguageProvider } from '../../lib/i18n/context';
import type { ThemePreference } from '../../lib/theme';
import type { EngineDoctorReport, EngineInfo } from '../../lib/workspace-model';

vi.mock('../../ipc/bridge', () => ({ invoke: vi.fn(() => new Promise(() => {})), addListener: () => () => {}, hasBridge: () => true }));

function fakeArea(opts: { step: string; doctor?: EngineDoctorReport | null; engine?: Partial<EngineInfo> | null; baseUrl?: string }) {
  const [step, setStep] = createSignal(opts.step);
  const [doctor, setDoctor] = createSignal<EngineDoctorReport | null>(opts.doctor ?? null);
  const [checkedAt, setCheckedAt] = createSignal<number | null>(null);
  const [logs, setLogs] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);
  const [dev, setDev] = createSignal(true);
  const [theme, setTheme] = createSignal<ThemePreference>('system');
  const nextReport: { value: EngineDoctorReport | null } = { value: null };
  const ws = {
    engine: {
      engine: () => opts.engine ?? null,
      engineDoctorResult: doctor,
      engineDoctorCheckedAt: checkedAt,
      engineInstallLogs: logs,
      setEngineInstallLogs: setLogs,
      // Each check answers with the next report, as the program would after a change.
      // eslint-disable-next-line solid/reactivity -- the store's action, called from a press
      refreshEngineDoctor: vi.fn(async () => {
        if (nextReport.value) setDoctor(nextReport.value);
        setCheckedAt(Date.UTC(2026, 0, 2, 3, 4, 5));
        return doctor();
      }),
      onInstallEngine: vi.fn(async () => {
        setBusy(true);
        setLogs('installing...\nnot supported here');
        setBusy(false);
      }),
    },
    onboarding: {
      onStartHost: vi.fn(async () => {}),
      onBackToMode: vi.fn(),
      onAttachHost: vi.fn(),
    },
    registry: { workspaces: () => [] },
    settings: { authorizedDirs: () => [], addAuthorizedDir: () => false },
    switching: { pickWorkspaceFolder: async () => null },
  };
  const area = {
    workspaces: ws,
    onboardingStep: step,
    setOnboardingStep: setStep,
    mode: () => 'host',
    setMode: () => {},
    rememberModeChoice: () => false,
    setRememberModeChoice: () => {},
    prefs: { baseUrl: () => opts.baseUrl ?? '', setBaseUrl: () => {}, clientDirectory: () => '', setClientDirectory: () => {} },
  };
  const app = { desktop: true, developerMode: dev, busy, error, setError, setView: vi.fn() };
  return { area, ws, app, nextReport, setDev, theme: { preference: theme, setPreference: setTheme } };
}

let current: ReturnType<typeof fakeArea>;
vi.mock('../../root/workspace-area', () => ({ useWorkspaceArea: () => current.area }));
vi.mock('../../root/app-state', () => ({ useAppState: () => current.app }));
vi.mock('../../lib/theme-context', () => ({ useTheme: () => current.theme }));
vi.mock('../../root/navigation', () => ({ useDashboardStore: () => ({ setTab: () => {} }) }));
const { Onboarding } = await import('./onboarding');
const { localHostLabel } = await import('./host-label');

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
  setLanguage('en');
});

function mount(f: ReturnType<typeof fakeArea>, language: 'en' | 'zh' = 'en') {
  current = f;
  setLanguage(language);
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(() => createComponent(LanguageProvider, { get children() { return createComponent(Onboarding, {}); } }), host);
  return (sel: string) => host.querySelector(sel) as HTMLElement | null;
}

const NOT_FOUND: EngineDoctorReport = {
  found: false,
  supportsServe: false,
  notes: ['VELKA_BIN_PATH not set', 'not in PATH: /usr/bin:/bin'],
};

describe('the engine card', () => {
  test('shows the places searched, checks again with its time, and installs', async () => {
    const f = fakeArea({ step: 'host', doctor: NOT_FOUND });
    const $ = mount(f);
    const card = () => $('[data-engine-card]')!;
    expect(card().textContent).toContain('Velka CLI');
    expect($('[data-engine-summary]')!.textContent).toBe('Not found. Install to run Host mode.');
    expect($('[data-engine-log]')).toBeNull();

    $('[data-action="engine-search-notes"]')!.click();
    expect($('[data-engine-log]')!.textContent).toBe('VELKA_BIN_PATH not set\nnot in PATH: /usr/bin:/bin');

    // Checking again empties the log and shows the new report and when it was made.
    const calls = f.ws.engine.refreshEngineDoctor.mock.calls.length;
    f.nextReport.value = { found: true, supportsServe: true, version: '1.4.2', resolvedPath: '/opt/velka/bin/velka', notes: [] };
    $('[data-action="engine-recheck"]')!.click();
    expect(f.ws.engine.refreshEngineDoctor.mock.calls.length).toBe(calls + 1);
    expect($('[data-engine-log]')).toBeNull();
    await vi.waitFor(() => expect($('[data-engine-summary]')!.textContent).toBe('1.4.2 · /opt/velka/bin/velka'));
    const time = new Date(Date.UTC(2026, 0, 2, 3, 4, 5)).toLocaleTimeString();
    expect($('[data-engine-checked]')!.textContent).toBe(`Last checked ${time}`);
    // Found: nothing to install.
    expect($('[data-action="engine-install"]')).toBeNull();
  });

  test("the install runs the store's install and shows its log", async () => {
    const f = fakeArea({ step: 'host', doctor: NOT_FOUND });
    const $ = mount(f, 'zh');
    expect($('[data-action="engine-install"]')!.textContent).toBe('安装');
    $('[data-action="engine-install"]')!.click();
    expect(f.ws.engine.onInstallEngine).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect($('[data-engine-log]')!.textContent).toBe('installing...\nnot supported here'));
  });

  test.each([
    [{ found: true, supportsServe: true, version: null, resolvedPath: '/usr/bin/velka' }, 'Version installed · /usr/bin/velka'],
    [{ found: true, supportsServe: false, version: '0.9', resolvedPath: null }, '0.9'],
    [{ found: undefined, supportsServe: undefined }, 'Checking...'],
  ])('summary of %j', (doctor, text) => {
    const $ = mount(fakeArea({ step: 'host', doctor: doctor as EngineDoctorReport }));
    expect($('[data-engine-summary]')!.textContent).toBe(text);
  });

  test("is a developer's only", () => {
    const f = fakeArea({ step: 'host', doctor: NOT_FOUND });
    f.setDev(false);
    const $ = mount(f);
    expect($('[data-engine-card]')).toBeNull();
    f.setDev(true);
    expect($('[data-engine-card]')).not.toBeNull();
  });
});

test('the details box shows the non-blank serve help outputs, an empty line between', () => {
  const $ = mount(
    fakeArea({
      step: 'host',
      doctor: { found: true, supportsServe: true, version: '1.0', serveHelpStdout: 'Usage: velka serve\n  --port N', serveHelpStderr: '  \n' },
    }),
  );
  expect($('[data-serve-help]')!.textContent).toBe('Usage: velka serve\n  --port N');
  dispose();
  const $2 = mount(fakeArea({ step: 'host', doctor: { found: true, supportsServe: true, serveHelpStdout: 'out', serveHelpStderr: 'err' } }));
  expect($2('[data-serve-help]')!.textContent).toBe('out\n\nerr');
  expect($2('[data-doctor-details]')!.textContent).toContain('Velka runs a local server for each workspace.');
});

test('the theme row names the current choice and follows a press', () => {
  const $ = mount(fakeArea({ step: 'host' }));
  expect($('[data-theme-current]')!.textContent).toBe('Current: system');
  const dark = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Dark')!;
  dark.click();
  expect($('[data-theme-current]')!.textContent).toBe('Current: dark');
  expect(dark.getAttribute('aria-pressed')).toBe('true');
});

describe('the folder field', () => {
  const type = (input: HTMLInputElement, text: string) => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  test.each([
    ['holding the default', null],
    ['holding another folder', '~/projects/site'],
  ])('cleared while %s shows and starts with the default', async (_, first) => {
    const f = fakeArea({ step: 'host' });
    const $ = mount(f);
    const input = $('[data-onboarding-folder]') as HTMLInputElement;
    expect(input.value).toBe('~/Velka/Workspace');
    if (first) type(input, first);
    type(input, '');
    expect(input.value).toBe('~/Velka/Workspace');
    type(input, '   ');
    expect(input.value).toBe('~/Velka/Workspace');
    // The preset cards stay selectable.
    const minimal = $('[data-preset="minimal"]') as HTMLButtonElement;
    expect(minimal.disabled).toBe(false);
    minimal.click();
    $('[data-onboarding-start]')!.click();
    expect(f.ws.onboarding.onStartHost).toHaveBeenCalledWith({ folder: '~/Velka/Workspace', preset: 'minimal' });
  });
});

describe('the welcome shows a developer the local host label', () => {
  test('on the local card and at the bottom', () => {
    const f = fakeArea({ step: 'mode', engine: { hostname: '127.0.0.1', port: 41234, running: false, baseUrl: null } });
    const $ = mount(f);
    expect($('[data-mode-card="host"] [data-host-label]')!.textContent).toBe('127.0.0.1:41234');
    expect($('[data-host-label-footer]')!.textContent).toBe('127.0.0.1:41234');
    f.setDev(false);
    expect($('[data-host-label]')).toBeNull();
    expect($('[data-host-label-footer]')).toBeNull();
  });
  test('pressing the local card still chooses host mode', () => {
    const f = fakeArea({ step: 'mode' });
    const $ = mount(f);
    $('[data-mode-card="host"]')!.click();
    expect(f.area.onboardingStep()).toBe('host');
  });
  test.each([
    [{ hostname: 'localhost', port: 5000 }, 'ws://10.0.0.2:7000/acp', 'localhost:5000'],
    [{ hostname: 'localhost', port: null }, 'ws://10.0.0.2:7000/acp', '10.0.0.2:7000'],
    [null, 'https://agent.example.com/', 'agent.example.com'],
    [null, '', 'localhost:4096'],
    [null, 'not an address', 'localhost:4096'],
  ])('localHostLabel(%j, %s) is %s', (engine, url, label) => {
    expect(localHostLabel(engine as never, url)).toBe(label);
  });
});
