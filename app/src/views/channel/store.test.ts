// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createRoot } from 'solid-js';
import { CANNED_REPLY, createChannelStore } from './store';

let clock = 1_000;
beforeEach(() => {
  vi.useFakeTimers();
  clock = 1_000;
});
afterEach(() => vi.useRealTimers());

const make = () => createRoot(() => createChannelStore({ now: () => clock }));

describe('channel store', () => {
  test('three sample channels, nothing selected', () => {
    const s = make();
    expect(s.channels().map((c) => [c.id, c.icon, c.unreadCount, c.lastMessage])).toEqual([
      ['1', '📱', 0, undefined],
      ['2', '💼', 3, '新消息'],
      ['3', '💬', 1, '你好'],
    ]);
    expect(s.activeMessages()).toEqual([]);
  });

  test('a reply a second later; a channel left meanwhile counts it unread', () => {
    const s = make();
    s.selectChannel('2');
    s.sendMessage('2', 'hi');
    expect(s.channels()[1].lastMessage).toBe('hi');
    expect(s.activeMessages().map((m) => m.sender.type)).toEqual(['user']);
    s.selectChannel('1');
    clock = 1_500;
    vi.advanceTimersByTime(999);
    expect(s.messages()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.channels()[1].unreadCount).toBe(4);
    expect(s.channels()[1].lastMessage).toBe('hi');
    const reply = s.messages()[1];
    expect(reply).toMatchObject({ id: 'msg-1500-assistant', content: CANNED_REPLY, sender: { type: 'assistant', agentId: 'agent-1' } });
  });

  test('the selected channel does not count its own reply; selecting does not reset the count', () => {
    const s = make();
    s.selectChannel('3');
    s.sendMessage('3', 'x');
    vi.advanceTimersByTime(1000);
    expect(s.channels()[2].unreadCount).toBe(1);
    expect(s.activeMessages()).toHaveLength(2);
  });

  test('completing the wizard adds the channel with no unread and selects it', () => {
    const s = make();
    s.openWizard();
    clock = 7;
    s.completeWizard('officehub', 'ws-2');
    const added = s.channels()[3];
    expect(added).toMatchObject({ id: 'channel-7', name: 'OfficeHub', platform: 'officehub', icon: '💼', unreadCount: 0 });
    expect(s.wizardOpen()).toBe(false);
    expect(s.selectedChannelId()).toBe('channel-7');
    expect(s.activeMessages()).toEqual([]);
  });

  test('removing the selected channel clears the selection', () => {
    const s = make();
    s.selectChannel('1');
    s.removeChannel('1');
    expect(s.selectedChannelId()).toBeNull();
    expect(s.channels().map((c) => c.id)).toEqual(['2', '3']);
  });
});
