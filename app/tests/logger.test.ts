import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, test, vi } from 'vitest';

const sent: unknown[] = [];
vi.mock('../src/ipc/bridge', () => ({
  hasBridge: () => true,
  invoke: vi.fn(async (name: string, args: unknown) => {
    sent.push([name, args]);
    return null;
  }),
}));
const { FrontendLogger, MAX_RECORDS } = await import('../src/logs/logger');

afterEach(() => {
  sent.length = 0;
  vi.restoreAllMocks();
});

const fresh = () => {
  const factory = new IDBFactory();
  return new FrontendLogger(() => factory);
};

describe('frontend logger', () => {
  test('info is stored only; warn is stored, printed and forwarded', async () => {
    const log = fresh();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    await log.info('hello', { a: 1 });
    await log.warn('careful', { b: 2 });
    expect(info).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith('[WARN]', 'careful', { b: 2 });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toEqual(['log_write_frontend', { request: { level: 'warn', message: 'careful', context: { b: 2 } } }]);
    const records = await log.query();
    expect(records.map((r) => r.message)).toEqual(['careful', 'hello']);
  });

  test('every context is redacted before it is stored or forwarded', async () => {
    const log = fresh();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await log.error('failed', new Error('boom'), { apiKey: 'sk-1', env: [{ name: 'DB_PASSWORD', value: 'hunter2' }] });
    const [record] = await log.query();
    expect(record.context).toMatchObject({
      apiKey: '[redacted]',
      env: [{ name: 'DB_PASSWORD', value: '[redacted]' }],
      error: { message: 'boom', name: 'Error' },
    });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(JSON.stringify(sent)).not.toContain('hunter2');
    expect(JSON.stringify(sent)).not.toContain('sk-1');
  });

  test('error with a plain text stores the text', async () => {
    const log = fresh();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await log.error('failed', 'plain');
    const [record] = await log.query();
    expect(record.context).toEqual({ error: 'plain' });
  });

  test('queries by level, limit and time; the newest 10,000 are kept', async () => {
    const log = fresh();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    for (let i = 0; i < 8; i++) await log.log(i % 2 ? 'error' : 'debug', `m${i}`);
    const errors = await log.query({ level: 'error', limit: 3 });
    expect(errors.map((r) => r.message)).toEqual(['m7', 'm5', 'm3']);
    expect(await log.query({ since: Date.now() + 60_000 })).toEqual([]);
    await log.clearIndexedDB();
    expect(await log.query()).toEqual([]);
    expect(MAX_RECORDS).toBe(10_000);
  });

  test('the 10,001st record removes the oldest in the same transaction', async () => {
    const log = fresh();
    await log.init();
    const db = (log as unknown as { db: IDBDatabase }).db;
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction('logs', 'readwrite');
      const store = tx.objectStore('logs');
      for (let i = 0; i < MAX_RECORDS; i++) {
        store.add({ timestamp: i, level: 'debug', message: `old${i}`, source: 'frontend' });
      }
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
    await log.debug('newest');
    const all = await log.query();
    expect(all).toHaveLength(MAX_RECORDS);
    expect(all[0].message).toBe('newest');
    expect(all.some((r) => r.message === 'old0')).toBe(false);
    expect(all.some((r) => r.message === 'old1')).toBe(true);
  }, 60_000);

  test('a database that cannot open leaves queries empty', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const log = new FrontendLogger(() => undefined);
    await log.info('x');
    expect(await log.query()).toEqual([]);
  });
});
