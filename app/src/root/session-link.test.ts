import { describe, expect, test, vi } from 'vitest';
import { createSessionLink, type LinkedSessionArea } from './session-link';

// A session area whose switch to a workspace loads that folder's list when the test lets it.
function fakeArea() {
  const loads: string[] = [];
  let finishSwitch: (ok: boolean) => void = () => undefined;
  let folder: string | null = null;
  const area: LinkedSessionArea = {
    selectedSessionId: () => null,
    setSelectedSessionId: () => undefined,
    workspace: () => (folder ? { id: folder, folder } : null),
    baseUrl: () => (folder ? 'ws://127.0.0.1:1' : null),
    useWorkspace: (ws) =>
      new Promise<void>((resolve, reject) => {
        folder = ws.folder;
        finishSwitch = (ok) => {
          if (!ok) return reject(new Error('engine gone'));
          loads.push(ws.folder);
          resolve();
        };
      }),
    store: {
      loadSessions: vi.fn(async (dir: string | null | undefined) => {
        loads.push(dir ?? '');
      }),
    },
  };
  return { area, loads, finishSwitch: (ok: boolean) => finishSwitch(ok) };
}

describe('the link between the workspace and session areas', () => {
  test('a reload asked while a connection switches the same folder reads the list once; later ones read it again', async () => {
    const { area, loads, finishSwitch } = fakeArea();
    const link = createSessionLink(area);
    const connected = link.connected!('ws://127.0.0.1:1', '/w/one', 'ws-1');
    const reload = link.loadSessions!('/w/one/');
    finishSwitch(true);
    await Promise.all([connected, reload]);
    expect(loads).toEqual(['/w/one']);

    await link.loadSessions!('/w/one');
    expect(loads).toEqual(['/w/one', '/w/one']);
  });

  test('a reload of another folder, or after a switch that failed, reads the list', async () => {
    for (const [ok, root, want] of [
      [true, '/w/two', ['/w/one', '/w/two']],
      [false, '/w/one', ['/w/one']],
    ] as const) {
      const { area, loads, finishSwitch } = fakeArea();
      const link = createSessionLink(area);
      const connected = Promise.resolve(link.connected!('ws://127.0.0.1:1', '/w/one', 'ws-1')).catch(() => undefined);
      const reload = link.loadSessions!(root);
      finishSwitch(ok);
      await Promise.all([connected, reload]);
      expect(loads).toEqual(want);
    }
  });
});
