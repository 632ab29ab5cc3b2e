// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';

const invoke = vi.fn<(...args: unknown[]) => Promise<null>>(async () => null);
vi.mock('../src/ipc/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), hasBridge: () => true }));

const { chooseAnswer } = await import('../src/lib/permission');
const { createClient, CANCELLED_OPTION } = await import('../src/lib/client');

const offered = [
  { optionId: 'proceed_once', metadata: { kind: 'allow_once' } },
  { optionId: 'proceed_always', kind: 'allow_always' },
  { optionId: 'cancel', metadata: { kind: 'reject_once' } },
];

describe('answering a permission request', () => {
  test.each([
    ['once', offered, { optionId: 'proceed_once' }],
    ['always', offered, { optionId: 'proceed_always' }],
    ['reject', offered, { optionId: 'cancel' }],
    ['reject', offered.slice(0, 2), { cancelled: true }],
    ['always', offered.slice(0, 1), { optionId: 'proceed_once' }],
    ['once', [{ optionId: 'x', metadata: { kind: 'reject_always' } }], null],
  ] as const)('%s with %j sends %j', (response, options, want) => {
    expect(chooseAnswer({ options: [...options] }, response)).toEqual(want);
  });

  test('the facade sends the offered ids with the session and request id; Deny sends a command too', async () => {
    const client = createClient();
    const permission = { id: '1', sessionId: 'B', status: 'pending', options: offered };
    await client.permission.respond({ permission, response: 'once' });
    await client.permission.respond({ permission, response: 'always' });
    await client.permission.respond({ permission, response: 'reject' });
    await client.permission.respond({ permission: { ...permission, options: offered.slice(0, 2) }, response: 'reject' });
    expect(invoke.mock.calls).toEqual([
      ['velka_permission_respond', { requestId: '1', optionId: 'proceed_once', sessionId: 'B' }],
      ['velka_permission_respond', { requestId: '1', optionId: 'proceed_always', sessionId: 'B' }],
      ['velka_permission_respond', { requestId: '1', optionId: 'cancel', sessionId: 'B' }],
      ['velka_permission_respond', { requestId: '1', optionId: CANCELLED_OPTION, sessionId: 'B' }],
    ]);
  });

  test('a prompt of two parts sends their texts joined by a line feed, and files null', async () => {
    invoke.mockClear();
    await createClient().session.prompt({ sessionId: 'S', parts: [{ text: 'A' }, { text: 'B' }] });
    expect(invoke.mock.calls[0]).toEqual(['velka_prompt', { sessionId: 'S', text: 'A\nB', files: null }]);
  });
});
