// Two copies of the program on one machine, each with a home of its own (`sorvanti --serve` with
// the fake agent, headless chromium): the engine hands out its agents' ports from one range, so
// once program A's workspace agent is stopped, program B's agent can take its port. A's page then
// says that its agent has stopped, at once, for a new task, a prompt and a session opened from the
// dashboard, and its status card stops saying Connected; nothing of A (its folder, its prompt)
// reaches B's agent.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { agentDirs, appProgram, callCommand, dashboardShown, openPage, serveWithBrowser, sessionSteps, startServe, whereThePageIs } from './lib.mjs';

const T = 90_000;
const FIRST_PORT = 52146;
const RAISED = 40;
const { newTask, send, waitText, waitIdle } = sessionSteps(T);

/** Listens on `port` of 127.0.0.1: the server, or null when the port is taken. */
const hold = (port) =>
  new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
const release = (servers) => Promise.all(servers.map((s) => new Promise((r) => s.close(r))));

/** Polls `check` (async) until it answers true; fails naming `what` and `last()` otherwise. */
async function eventually(what, check, last = async () => null) {
  const end = Date.now() + T;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`${what}: ${JSON.stringify(await last())}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('a stopped agent\'s port, taken by another program\'s agent', () => {
  const run = serveWithBrowser();

  test('A\'s new task, prompt and session opened say its agent stopped, and B\'s agent hears nothing of A', async () => {
    const a = run.host;
    // A's agent starts above the ports the other programs of a parallel suite take: the lower
    // ones are held while it starts.
    const low = [];
    for (let p = FIRST_PORT; p < FIRST_PORT + RAISED; p++) {
      const s = await hold(p);
      if (s) low.push(s);
    }
    const { page } = await openPage(run.browser, a);
    await newTask(page);
    await release(low);
    await send(page, 'hello from A');
    await waitText(page, 'You said: hello from A');
    await waitIdle(page);
    const sessionId = await page.getAttribute('[data-session-title]', 'data-session-id');
    const { activeId, workspaces } = await callCommand(a, 'workspace_bootstrap');
    const folder = workspaces.find((w) => w.id === activeId).path;
    const port = (await callCommand(a, 'engine_workspace_info', { workspaceId: activeId })).port;

    // A's agent is stopped (not from A's page), and B's agent starts on its port: every free
    // port below it is held meanwhile, as the port itself from when it comes free. Other
    // programs of a parallel suite start agents in the same range and can take the port in the
    // moment between its release and B's start: B's agent is then stopped and started again.
    await callCommand(a, 'engine_workspace_stop', { workspaceId: activeId });
    const below = [];
    const b = await startServe([], agentDirs(), appProgram);
    try {
      const bFolder = mkdtempSync(join(tmpdir(), 'sorvanti-ws-b-'));
      const bRegistry = await callCommand(b, 'workspace_create', { folderPath: bFolder, name: 'b', preset: 'starter' });
      const bStart = { request: { workspaceId: bRegistry.activeId, workspacePath: bFolder, mode: 'local' } };
      const taken = [];
      for (let attempt = 0; ; attempt++) {
        let own = null;
        await eventually(`port ${port} free after the stop`, async () => (own = await hold(port)) !== null);
        for (let p = FIRST_PORT; p < port; p++) {
          const s = await hold(p);
          if (s) below.push(s);
        }
        await release([own]);
        const bAgent = await callCommand(b, 'engine_workspace_start', bStart);
        await release(below.splice(0));
        if (bAgent.port === port) break;
        taken.push(bAgent.port);
        assert.ok(attempt < 20, `B's agent never took port ${port} (it took ${taken.join(', ')})`);
        await callCommand(b, 'engine_workspace_stop', { workspaceId: bRegistry.activeId });
      }

      // The prompt in A's open session.
      await send(page, 'private words from A');
      await page.waitForSelector('[data-send-error]', { timeout: T });
      const notSent = await page.textContent('[data-send-error]');
      assert.ok(
        notSent.trim().startsWith('Not sent: the agent of this workspace has stopped. Start it again, then send your prompt: it is still in the box.'),
        notSent,
      );
      assert.equal(await page.inputValue('[data-prompt]'), 'private words from A');

      // On the dashboard: the card does not say Connected; a new task is refused at once.
      await page.click('[data-back]');
      await dashboardShown(page, a, T);
      await eventually(
        'the status card while the agent is stopped',
        async () => (await page.getAttribute('[data-connection-state]', 'data-connection-state')) !== 'connected',
        () => whereThePageIs(page),
      );
      await page.click('[data-tab="sessions"]');
      const pressed = Date.now();
      await page.click('[data-dashboard-header] [data-new-task]');
      await page.waitForSelector('[data-error-banner] [data-action="banner-start-agent"]', { timeout: T });
      assert.ok(Date.now() - pressed < 8000, `the refusal came after ${Date.now() - pressed} ms`);
      assert.equal(
        (await page.innerText('[data-error-banner]')).split('\n')[0],
        'No task was started: the agent of this workspace has stopped. Start it again, then start your task once more.',
      );

      // The session opened from the home tab's list.
      await page.click('[data-tab="home"]');
      await page.click(`[data-session-row="${sessionId}"]`);
      await page.waitForFunction(
        () => (document.querySelector('[data-error-banner]')?.innerText ?? '').startsWith('The session was not opened: the agent of this workspace has stopped.'),
        null,
        { timeout: T },
      );

      // B's agent was never asked for anything of A's.
      const bRecord = readFileSync(b.dirs.env.FAKE_AGENT_RECORD, 'utf8');
      assert.ok(!bRecord.includes('private words from A'), 'A\'s prompt reached B\'s agent');
      assert.ok(!bRecord.includes(folder), 'A\'s folder reached B\'s agent');
      const asked = bRecord
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
        .filter((r) => r.kind === 'recv')
        .map((r) => JSON.parse(r.text))
        .filter((m) => m.method === 'session/new' || m.method === 'session/load');
      assert.deepEqual([...new Set(asked.map((m) => m.params.cwd))], [bFolder], 'only B\'s folder had sessions at B\'s agent');

      // Started again (on another port), A's agent serves A's session again.
      await page.click('[data-action="banner-start-agent"]');
      await page.waitForSelector('[data-error-banner]', { state: 'detached', timeout: T });
      await page.click(`[data-session-row="${sessionId}"]`);
      await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: T });
      await send(page, 'back at my own agent');
      await waitText(page, 'You said: back at my own agent');
      assert.ok(!readFileSync(b.dirs.env.FAKE_AGENT_RECORD, 'utf8').includes('back at my own agent'));
    } finally {
      await release(below);
      await b.stop();
    }
  });
});
