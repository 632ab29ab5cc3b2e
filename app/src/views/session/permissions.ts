// The permission requests the agent waits on: the pending list (each with the moment the page
// first saw it), the one shown for the selected session, and the user's reply.
import { createMemo, createSignal } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { bannerText } from '../../lib/errors';
import { permissionKey, type PermissionRecord, type PermissionResponse } from '../../lib/permission';
import type { SessionContext } from './session-state';

export function createPermissions({ opts, state, setState, now }: SessionContext) {
  const [permissionReplyBusy, setPermissionReplyBusy] = createSignal(false);
  const runReply = createRunAction({ setBusy: setPermissionReplyBusy, setError: opts.setError, failureText: bannerText });

  const activePermission = createMemo(() => {
    const id = opts.selectedSessionId();
    const list = state.pendingPermissions;
    return (id ? list.find((p) => p.sessionId === id) : list[0]) ?? null;
  });

  // When the page first saw each request, by session and request id together.
  const receivedAt = new Map<string, number>();
  async function refreshPendingPermissions() {
    const client = opts.client();
    if (!client) return;
    const list = (await client.permission.list()) ?? [];
    const pending = list
      .filter((p) => p && p.status === 'pending')
      .map((p) => {
        const key = permissionKey(p);
        let at = receivedAt.get(key);
        if (at === undefined) receivedAt.set(key, (at = now()));
        return { ...p, receivedAt: at };
      });
    setState('pendingPermissions', pending);
  }

  async function respondPermission(permission: PermissionRecord, response: PermissionResponse) {
    const client = opts.client();
    if (!client || permissionReplyBusy()) return;
    await runReply(null, async () => {
      await client.permission.respond({ permission, response });
      await refreshPendingPermissions();
    });
  }

  return { permissionReplyBusy, activePermission, refreshPendingPermissions, respondPermission };
}

export type Permissions = ReturnType<typeof createPermissions>;
