// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { busyHint, connectionCard, headerStatus, newTaskDisabled, newTaskOffTitle } from '../src/lib/header';

const t = (key: string) => `<${key}>`;

describe('dashboard header', () => {
  test.each([
    // demoMode, hasClient, busy, busyLabel, disabled
    [false, false, false, null, true],
    [true, false, false, null, false],
    [false, true, false, null, false],
    [false, true, true, 'status.running', false],
    [false, true, true, 'status.connecting', true],
    [false, true, true, 'status.starting_engine', true],
    [false, true, true, 'status.disconnecting', true],
    [false, true, true, 'status.creating_task', true],
    [false, true, true, null, true],
    [false, true, false, 'status.connecting', false],
  ] as const)('demo %s, client %s, busy %s with %s: disabled %s', (demoMode, hasClient, busy, busyLabel, want) => {
    expect(newTaskDisabled({ demoMode, hasClient, busy, busyLabel })).toBe(want);
  });

  test.each([
    // hasClient, busy, busyLabel, the title of New task and Run
    [false, false, null, '<status.disconnected>'],
    [true, true, 'status.creating_task', '<status.creating_task>'],
    [false, true, 'status.connecting', '<status.connecting>'],
    [true, true, null, 'Busy'],
    [true, false, null, undefined],
  ] as const)('client %s, busy %s with %s: New task is titled %s', (hasClient, busy, busyLabel, want) => {
    const s = { demoMode: false, hasClient, busy, busyLabel };
    expect(newTaskOffTitle(s, busyHint(busy, busyLabel, t), t)).toBe(want);
  });

  test.each([
    // connected, mode, activeType, starting, busy, busyLabel, shown mode, shown state
    [false, null, null, true, false, null, null, 'connecting'],
    [false, null, 'local', true, false, null, 'host', 'connecting'],
    [false, null, 'remote', false, true, 'status.connecting', 'client', 'connecting'],
    [false, 'host', 'local', false, true, 'status.connecting_workspace', 'host', 'connecting'],
    [false, 'host', 'local', false, true, 'status.starting_engine', 'host', 'connecting'],
    [false, 'host', 'local', false, true, 'status.creating_task', 'host', 'disconnected'],
    [false, 'host', 'local', false, false, null, 'host', 'disconnected'],
    [false, null, null, false, false, null, null, 'disconnected'],
    [true, 'client', 'local', true, true, 'status.connecting', 'client', 'connected'],
  ] as const)('card: connected %s, mode %s, workspace %s, starting %s, busy %s with %s: %s, %s', (connected, mode, activeType, starting, busy, busyLabel, wantMode, state) => {
    expect(connectionCard({ connected, mode, activeType, starting, busy, busyLabel })).toEqual({ mode: wantMode, state });
  });

  test('the busy hint is the label text while busy with a label', () => {
    expect(busyHint(true, 'status.creating_task', t)).toBe('<status.creating_task>');
    expect(busyHint(true, null, t)).toBeNull();
    expect(busyHint(false, 'status.creating_task', t)).toBeNull();
  });

  test('the status names the version and the live stream', () => {
    expect(headerStatus({ hasClient: false, version: 'velka', live: true }, t)).toBe('<status.disconnected>');
    expect(headerStatus({ hasClient: true, version: null, live: false }, t)).toBe('<status.disconnected>');
    expect(headerStatus({ hasClient: true, version: 'velka', live: false }, t)).toBe('<status.connected> · velka');
    expect(headerStatus({ hasClient: true, version: 'velka', live: true }, t)).toBe('<status.connected> · velka · <status.live>');
  });
});
