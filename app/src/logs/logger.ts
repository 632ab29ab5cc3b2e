// The interface's own log: every record goes to the IndexedDB database "VelkaLogs" (the newest
// 10,000 kept); warnings and errors are also printed and, with the program behind the page,
// forwarded to its log file. Every context passes through the redaction of secrets first.
import { invoke } from '../ipc/bridge';
import { isDesktop, redact } from '../lib/helpers';

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error';
export interface LogRecord {
  id?: number;
  timestamp: number;
  level: LogLevel;
  message: string;
  context?: unknown;
  source: 'frontend';
}
export interface QueryOptions {
  level?: LogLevel;
  limit?: number;
  since?: number;
}

export const DB_NAME = 'VelkaLogs';
export const STORE = 'logs';
export const MAX_RECORDS = 10_000;

const requestDone = <T>(req: IDBRequest<T>) =>
  new Promise<T>((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });

export class FrontendLogger {
  private db: IDBDatabase | null = null;
  private opening: Promise<void> | null = null;

  constructor(private readonly factory: () => IDBFactory | undefined = () => globalThis.indexedDB) {}

  init(): Promise<void> {
    if (this.opening) return this.opening;
    this.opening = new Promise<void>((resolve, reject) => {
      const idb = this.factory();
      if (!idb) {
        reject(new Error('IndexedDB is not available'));
        return;
      }
      const req = idb.open(DB_NAME, 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(STORE)) {
          const store = db.createObjectStore(STORE, { keyPath: 'id', autoIncrement: true });
          store.createIndex('timestamp', 'timestamp');
          store.createIndex('level', 'level');
        }
      };
      req.onsuccess = () => {
        this.db = req.result;
        resolve();
      };
      req.onerror = () => reject(req.error);
    }).catch((e) => {
      console.error('Failed to open IndexedDB:', e);
      throw e;
    });
    return this.opening;
  }

  trace(message: string, context?: unknown) {
    return this.log('trace', message, context);
  }
  debug(message: string, context?: unknown) {
    return this.log('debug', message, context);
  }
  info(message: string, context?: unknown) {
    return this.log('info', message, context);
  }
  warn(message: string, context?: unknown) {
    return this.log('warn', message, context);
  }
  error(message: string, error?: unknown, context?: unknown) {
    const base = typeof context === 'object' && context !== null ? { ...(context as object) } : {};
    const err =
      error instanceof Error ? { message: error.message, stack: error.stack, name: error.name } : String(error);
    return this.log('error', message, { ...base, error: err });
  }

  async log(level: LogLevel, message: string, context?: unknown): Promise<void> {
    const record: LogRecord = {
      timestamp: Date.now(),
      level,
      message,
      context: context === undefined ? undefined : redact(context),
      source: 'frontend',
    };
    if (level === 'warn' || level === 'error') {
      console[level](`[${level.toUpperCase()}]`, message, record.context ?? '');
    }
    try {
      await this.init();
      await this.saveToIndexedDB(record);
    } catch (e) {
      console.error('Failed to save log to IndexedDB:', e);
    }
    if ((level === 'warn' || level === 'error') && isDesktop()) void this.syncToBackend(record);
  }

  saveToIndexedDB(record: LogRecord): Promise<void> {
    const db = this.db;
    if (!db) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const tx = db.transaction(STORE, 'readwrite');
      const store = tx.objectStore(STORE);
      const add = store.add(record);
      add.onsuccess = () => resolve();
      add.onerror = () => reject(add.error);
      const count = store.count();
      count.onsuccess = () => {
        let excess = count.result - MAX_RECORDS;
        if (excess <= 0) return;
        const cursor = store.index('timestamp').openCursor();
        cursor.onsuccess = () => {
          const c = cursor.result;
          if (!c || excess <= 0) return;
          c.delete();
          excess--;
          c.continue();
        };
      };
    });
  }

  async syncToBackend(record: LogRecord): Promise<void> {
    try {
      await invoke('log_write_frontend', {
        request: { level: record.level, message: record.message, context: record.context },
      });
    } catch (e) {
      console.error('Failed to sync log to backend:', e);
    }
  }

  async query(options: QueryOptions = {}): Promise<LogRecord[]> {
    try {
      await this.init();
    } catch {
      return [];
    }
    const db = this.db;
    if (!db) return [];
    return new Promise<LogRecord[]>((resolve, reject) => {
      const tx = db.transaction(STORE, 'readonly');
      const store = tx.objectStore(STORE);
      const source = options.level
        ? store.index('level').openCursor(IDBKeyRange.only(options.level), 'prev')
        : store.index('timestamp').openCursor(null, 'prev');
      const out: LogRecord[] = [];
      source.onsuccess = () => {
        const c = source.result;
        if (!c) return resolve(out);
        const r = c.value as LogRecord;
        if (options.since === undefined || r.timestamp >= options.since) out.push(r);
        if (options.limit !== undefined && out.length >= options.limit) return resolve(out);
        c.continue();
      };
      source.onerror = () => reject(source.error);
    });
  }

  async clearIndexedDB(): Promise<void> {
    try {
      await this.init();
    } catch {
      return;
    }
    const db = this.db;
    if (!db) return;
    const tx = db.transaction(STORE, 'readwrite');
    await requestDone(tx.objectStore(STORE).clear());
  }
}

export const logger = new FrontendLogger();

if (typeof window !== 'undefined') {
  logger.init().catch((e) => console.error('Failed to initialize logger:', e));
}
