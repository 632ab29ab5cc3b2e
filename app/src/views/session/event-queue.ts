// The session events of the program on their way to the page's stores: renamed ("session:status"
// becomes "session.status"), routed to a session id (else the workspace folder, else "global"),
// queued, and emitted once per animation frame in one reactive batch. Within a frame a newer
// status, todo list or whole-part update replaces a queued one of the same kind; text deltas
// are all delivered, in order.
import { batch } from 'solid-js';
import { logger } from '../../logs/logger';
import type { EventBus } from './event-bus';
import { jsonField } from './session-state';

export interface SessionEvent {
  type: string;
  directory?: string;
  sessionId?: string;
  status?: unknown;
  properties?: Record<string, unknown>;
  [key: string]: unknown;
}

export const SESSION_EVENT_NAMES = ['message:part:updated', 'todo:updated', 'session:status', 'permission:asked'] as const;

interface Entry {
  directory: string;
  payload: SessionEvent;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function renameEvent(event: SessionEvent): SessionEvent {
  if (typeof event.type === 'string' && event.type.includes(':')) {
    return { ...event, type: event.type.split(':').join('.') };
  }
  return event;
}

export function routingKeyOf(payload: Record<string, unknown>, event: SessionEvent): { key: string; fromSession: boolean } {
  const p = event.properties ?? {};
  const candidates = [payload.sessionId, p.sessionId, jsonField(p.part, 'sessionId'), jsonField(p.permission, 'sessionId')];
  for (const c of candidates) if (nonEmpty(c)) return { key: c, fromSession: true };
  return { key: typeof payload.directory === 'string' ? payload.directory : 'global', fromSession: false };
}

export function coalesceKeyOf(event: SessionEvent, key: string): string | null {
  const p = event.properties ?? {};
  const sid = typeof p.sessionId === 'string' ? p.sessionId : '';
  switch (event.type) {
    case 'session.status':
      return `session.status:${key}:${sid}`;
    case 'todo.updated':
      return `todo.updated:${key}:${sid}`;
    case 'message.part.updated': {
      if (jsonField(p.part, 'type') === 'text' && typeof p.delta === 'string' && p.delta !== '') return null;
      return `message.part.updated:${key}:${jsonField(p.part, 'messageId')}:${jsonField(p.part, 'id')}`;
    }
    default:
      return null;
  }
}

export interface FrameScheduler {
  request(cb: () => void): number;
  cancel(handle: number): void;
}

const browserFrames: FrameScheduler = {
  request: (cb) => requestAnimationFrame(cb),
  cancel: (h) => cancelAnimationFrame(h),
};

export class EventQueue {
  private queue: (Entry | undefined)[] = [];
  private index = new Map<string, number>();
  private frame: number | null = null;

  constructor(
    private readonly bus: EventBus<SessionEvent>,
    private readonly frames: FrameScheduler = browserFrames,
  ) {}

  ingest(payload: unknown): void {
    if (!payload || typeof payload !== 'object') {
      logger.warn('Invalid payload received', { payload });
      return;
    }
    const outer = payload as Record<string, unknown>;
    let event = (outer.payload ?? outer) as SessionEvent;
    if (!event || typeof event !== 'object' || !event.type) {
      logger.warn('Event has no type', { event });
      return;
    }
    event = renameEvent(event);
    const route = routingKeyOf(outer, event);
    if (!route.fromSession) {
      logger.debug('No sessionId found, falling back to directory', { type: event.type, directory: route.key });
    }
    const part = event.properties?.part;
    if (event.type === 'message.part.updated' && jsonField(part, 'type') === 'tool') {
      logger.debug('Tool part event', {
        routingKey: route.key,
        toolName: jsonField(jsonField(part, 'payload'), 'tool'),
        status: jsonField(jsonField(part, 'state'), 'status'),
        partId: jsonField(part, 'id'),
      });
    }
    const ck = coalesceKeyOf(event, route.key);
    if (ck !== null) {
      const at = this.index.get(ck);
      if (at !== undefined) this.queue[at] = undefined;
      this.index.set(ck, this.queue.length);
    }
    this.queue.push({ directory: route.key, payload: event });
    if (this.frame === null) this.frame = this.frames.request(() => this.flush());
  }

  flush(): void {
    if (this.frame !== null) {
      this.frames.cancel(this.frame);
      this.frame = null;
    }
    const taken = this.queue;
    this.queue = [];
    this.index.clear();
    if (taken.length === 0) return;
    const started = performance.now();
    batch(() => {
      for (const entry of taken) {
        if (!entry) continue;
        this.bus.emit(entry.directory, entry.payload);
      }
    });
    const duration = performance.now() - started;
    if (duration > 16) logger.debug('RAF Flush complete', { eventCount: taken.length, duration });
  }

  /** Queued entries, blanked ones included (tests). */
  get length(): number {
    return this.queue.length;
  }
}
