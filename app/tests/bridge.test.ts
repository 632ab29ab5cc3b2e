import { afterEach, describe, expect, test, vi } from 'vitest';

// The bridge over --serve, with the program's answers played by a stubbed fetch.
describe('bridge answers', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  test('bytes travel as base64 and arrive as a Uint8Array; values arrive unchanged', async () => {
    window.location.hash = '#token=00ff';
    const answers: Record<string, unknown> = {
      'plugin:fs|read_file': { ok: true, bytes: 'AGhp/w==' },
      'plugin:app|version': { ok: true, value: '1.2.3' },
    };
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => new Response(JSON.stringify(answers[decodeURIComponent(url.split('/').pop()!)]))),
    );
    const { invoke } = await import('../src/ipc/bridge');
    const { readFile } = await import('../src/ipc/plugins/fs');
    const bytes = await readFile('/home/u/note.txt');
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([0, 104, 105, 255]);
    expect(await invoke('plugin:app|version')).toBe('1.2.3');
  });
});

describe('event stream', () => {
  test('reconnects after the program closes it, and then has the page load its state afresh', async () => {
    vi.resetModules();
    vi.useFakeTimers();
    window.location.hash = '#token=00ff';
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      static OPEN = 1;
      readyState = 0;
      onopen: (() => void) | null = null;
      onmessage: ((m: { data: string }) => void) | null = null;
      onclose: (() => void) | null = null;
      constructor(readonly url: string) {
        sockets.push(this);
      }
      open() {
        this.readyState = 1;
        this.onopen?.();
      }
      drop() {
        this.readyState = 3;
        this.onclose?.();
      }
    }
    vi.stubGlobal('WebSocket', FakeSocket);
    const bridge = await import('../src/ipc/bridge');
    const resumed = vi.fn();
    bridge.setOnEventsResumed(resumed);
    const got: unknown[] = [];
    await bridge.listen('e', (m) => got.push(m.payload));
    expect(sockets).toHaveLength(1);
    sockets[0].open();
    sockets[0].onmessage?.({ data: JSON.stringify({ event: 'e', payload: 1 }) });
    expect(resumed).not.toHaveBeenCalled();
    // The program drops the stream; the bridge opens another one after a short wait.
    sockets[0].drop();
    await vi.advanceTimersByTimeAsync(300);
    expect(sockets).toHaveLength(2);
    expect(sockets[1].url).toContain('/__events?token=00ff');
    sockets[1].open();
    expect(resumed).toHaveBeenCalledTimes(1);
    sockets[1].onmessage?.({ data: JSON.stringify({ event: 'e', payload: 2 }) });
    expect(got).toEqual([1, 2]);
    vi.useRealTimers();
  });
});
