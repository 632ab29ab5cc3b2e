import { describe, expect, test } from 'vitest';
import { createRunAction } from '../src/lib/action';
import { CACHE_HINT } from '../src/lib/helpers';

const MISSING = 'ENOENT: no such file, open /home/u/.cache/dovuduvo/models.json';

function target() {
  const seen = { busy: false, label: null as string | null, error: null as string | null };
  const run = createRunAction({
    setBusy: (b) => (seen.busy = b),
    setLabel: (l) => (seen.label = l),
    setError: (e) => (seen.error = e),
  });
  return { seen, run };
}

describe('runAction', () => {
  test('is busy with its label while the action runs, and answers what the action answered', async () => {
    const { seen, run } = target();
    let release!: (v: number) => void;
    const running = run('status.saving', () => new Promise<number>((r) => (release = r)));
    expect(seen).toEqual({ busy: true, label: 'status.saving', error: null });
    release(7);
    expect(await running).toBe(7);
    expect(seen).toEqual({ busy: false, label: null, error: null });
  });

  test('a throw becomes the error text and no longer busy; the next action starts with the error cleared', async () => {
    const { seen, run } = target();
    for (const [thrown, text] of [
      [new Error('disk full'), 'disk full'],
      ['plain refusal', 'plain refusal'],
      [new Error(MISSING), `${MISSING}\n\n${CACHE_HINT}`],
    ] as const) {
      expect(await run('status.saving', async () => Promise.reject(thrown))).toBeUndefined();
      expect(seen.busy).toBe(false);
      expect(seen.label).toBeNull();
      expect(seen.error).toBe(text);
    }
    let during: string | null = 'unset';
    expect(await run(null, async () => ((during = seen.error), true))).toBe(true);
    expect(during).toBeNull();
    expect(seen.error).toBeNull();
  });

  test('a failure text of its own replaces the default one', async () => {
    let error: string | null = null;
    const run = createRunAction({ setBusy: () => undefined, setError: (e) => (error = e), failureText: (e) => `Failed: ${e}` });
    await run('x', async () => {
      throw 'gone';
    });
    expect(error).toBe('Failed: gone');
  });
});
