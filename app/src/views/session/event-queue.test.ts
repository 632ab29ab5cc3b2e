// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { createEventBus } from './event-bus';
import { EventQueue, type SessionEvent } from './event-queue';

function harness() {
  const bus = createEventBus<SessionEvent>();
  const seen: { key: string; event: SessionEvent }[] = [];
  bus.listen(({ name, details }) => seen.push({ key: name, event: details }));
  let pending: (() => void) | null = null;
  let requests = 0;
  const q = new EventQueue(bus, {
    request: (cb) => {
      pending = cb;
      return ++requests;
    },
    cancel: () => {
      pending = null;
    },
  });
  const frame = () => {
    const cb = pending;
    pending = null;
    cb?.();
  };
  return { bus, q, seen, frame, requests: () => requests };
}

const status = (sid: string, type: string) => ({ type: 'session:status', directory: '/w', sessionId: sid, status: { type } });
const textDelta = (sid: string, delta: string) => ({
  type: 'message:part:updated',
  directory: '/w',
  sessionId: sid,
  properties: { part: { id: 'p1', messageId: 'm1', sessionId: sid, type: 'text', text: 'x' }, delta },
});

describe('the session event queue', () => {
  test('a newer status of a session replaces a queued one and takes the place where it arrived', () => {
    const h = harness();
    h.q.ingest(status('S', 'running'));
    h.q.ingest(textDelta('S', 'a'));
    h.q.ingest(status('S', 'idle'));
    expect(h.requests()).toBe(1);
    h.frame();
    expect(h.seen.map((s) => s.event.type)).toEqual(['message.part.updated', 'session.status']);
    expect((h.seen[1].event.status as { type: string }).type).toBe('idle');
  });

  test('every text delta of a frame is delivered, in order', () => {
    const h = harness();
    for (let i = 0; i < 10; i++) h.q.ingest(textDelta('S', String(i)));
    h.frame();
    expect(h.seen.map((s) => s.event.properties!.delta)).toEqual(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9']);
  });

  test('a whole-part update (reasoning with a delta included) replaces the queued one of the same part', () => {
    const h = harness();
    const reasoning = (text: string) => ({
      type: 'message:part:updated',
      sessionId: 'S',
      properties: { part: { id: 'r', messageId: 'm', sessionId: 'S', type: 'reasoning', text }, delta: text },
    });
    h.q.ingest(reasoning('a'));
    h.q.ingest(reasoning('ab'));
    h.frame();
    expect(h.seen).toHaveLength(1);
    expect(h.seen[0].event.properties).toMatchObject({ part: { text: 'ab' } });
  });

  test.each([
    ['top-level session id', { type: 'session:status', sessionId: 'S', directory: '/d' }, 'S'],
    ['the part\'s session', { type: 'message:part:updated', properties: { part: { id: 'p', messageId: 'm', sessionId: 'S', type: 'tool' } } }, 'S'],
    ['the permission\'s session', { type: 'permission:asked', directory: '/d', properties: { permission: { sessionId: 'S' } } }, 'S'],
    ['the folder without a session', { type: 'permission:asked', directory: '/d', properties: { permission: {} } }, '/d'],
    ['"global" without either', { type: 'todo:updated', properties: {} }, 'global'],
  ])('routes by %s', (_name, payload, key) => {
    const h = harness();
    h.q.ingest(payload);
    h.frame();
    expect(h.seen[0].key).toBe(key);
  });

  test('every colon of a type becomes a full stop, in a copy', () => {
    const h = harness();
    const payload = { type: 'a:b:c', sessionId: 'S' };
    h.q.ingest(payload);
    h.frame();
    expect(h.seen[0].event.type).toBe('a.b.c');
    expect(payload.type).toBe('a:b:c');
  });

  test('malformed payloads are dropped; a wrapped payload is unwrapped', () => {
    const h = harness();
    h.q.ingest(null);
    h.q.ingest('text');
    h.q.ingest({ directory: '/d' });
    h.q.ingest({ payload: { type: 'session:status', properties: { sessionId: 'W' } } });
    h.frame();
    expect(h.seen.map((s) => s.key)).toEqual(['W']);
  });

  test('keyed handlers hear only their key, after the all-event handlers', () => {
    const h = harness();
    const order: string[] = [];
    h.bus.listen(() => order.push('all'));
    h.bus.on('S', () => order.push('S'));
    h.bus.on('T', () => order.push('T'));
    h.q.ingest(status('S', 'running'));
    h.frame();
    expect(order).toEqual(['all', 'S']);
  });
});
