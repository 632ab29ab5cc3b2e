import { afterEach, describe, expect, test } from 'vitest';
import { createRoot } from 'solid-js';
import { deepMerge, Persist, persistedStore } from '../src/lib/persist';
import { createPlatform } from '../src/lib/platform';
import { UI_DEFAULTS } from '../src/lib/local-context';

afterEach(() => localStorage.clear());

const waitFor = async (check: () => boolean) => {
  const deadline = Date.now() + 2000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 5));
  }
};

describe('deepMerge', () => {
  test.each([
    [{ a: 1 }, undefined, { a: 1 }],
    [{ a: 1 }, null, null],
    [[1], [2, 3], [2, 3]],
    [[1], { x: 1 }, [1]],
    [{ a: 1, b: { c: 2, d: 3 } }, { b: { c: 5 }, e: 9 }, { a: 1, b: { c: 5, d: 3 }, e: 9 }],
    [{ a: 1 }, 'text', { a: 1 }],
    [5, 'x', 'x'],
  ])('%j over %j', (base, value, out) => expect(deepMerge(base, value)).toEqual(out));
});

describe('persisted records', () => {
  const load = (platform = createPlatform(false)) =>
    createRoot(() => persistedStore(Persist.global('local.ui', ['velka.ui']), { ...UI_DEFAULTS }, platform));

  test('a stored record is normalised in key order and written back', () => {
    localStorage.setItem('velka.global.dat:local.ui', JSON.stringify({ view: 'dashboard', extra: 1 }));
    const r = load();
    expect(localStorage.getItem('velka.global.dat:local.ui')).toBe(
      '{"view":"dashboard","tab":"home","demoMode":false,"demoSequence":"cold-open","extra":1}',
    );
    expect(r.value.view).toBe('dashboard');
    expect(r.ready()).toBe(true);
  });

  test('nothing stored: defaults, nothing written', () => {
    const r = load();
    expect(r.value).toEqual(UI_DEFAULTS);
    expect(localStorage.length).toBe(0);
  });

  test('a browser moves the plain legacy key', () => {
    localStorage.setItem('velka.ui', JSON.stringify({ tab: 'skills' }));
    const r = load();
    expect(localStorage.getItem('velka.ui')).toBeNull();
    expect(JSON.parse(localStorage.getItem('velka.global.dat:local.ui')!).tab).toBe('skills');
    expect(r.value.tab).toBe('skills');
  });

  test('the desktop build moves the legacy record of default.dat, asynchronously', async () => {
    localStorage.setItem('default.dat:velka.ui', JSON.stringify({ view: 'session' }));
    localStorage.setItem('velka.ui', JSON.stringify({ view: 'channel' }));
    const r = load(createPlatform(true));
    expect(r.ready()).toBe(false);
    await waitFor(r.ready);
    expect(r.value.view).toBe('session');
    expect(localStorage.getItem('default.dat:velka.ui')).toBeNull();
    expect(localStorage.getItem('velka.ui')).not.toBeNull();
  });

  test('a write before the pending load wins, and every write stores the whole value', async () => {
    localStorage.setItem('velka.global.dat:local.ui', JSON.stringify({ view: 'dashboard' }));
    const r = load(createPlatform(true));
    r.set('tab', 'logs');
    await waitFor(r.ready);
    expect(r.value.view).toBe('onboarding');
    expect(JSON.parse(localStorage.getItem('velka.global.dat:local.ui')!)).toEqual({ ...UI_DEFAULTS, tab: 'logs' });
  });

  test('a record that is not JSON is left as it is', () => {
    localStorage.setItem('velka.global.dat:local.ui', '{broken');
    const r = load();
    expect(localStorage.getItem('velka.global.dat:local.ui')).toBe('{broken');
    expect(r.value).toEqual(UI_DEFAULTS);
  });
});

describe('platform storage', () => {
  test('a named store prefixes its keys; an unnamed one does not', () => {
    const p = createPlatform(false);
    p.storage('velka.global.dat').setItem('local.ui', 'x');
    expect(localStorage.getItem('velka.global.dat:local.ui')).toBe('x');
    p.storage().setItem('plain', 'y');
    expect(localStorage.getItem('plain')).toBe('y');
    expect(p.platform).toBe('web');
    expect(createPlatform(true).platform).toBe('desktop');
  });
});
