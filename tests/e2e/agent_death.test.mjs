// The workspace's agent ends while the user works, in headless chromium against
// `sorvanti --serve` with the fake agent: a turn the agent ends with its error, and the agent
// killed (SIGKILL) in the middle of a turn and between turns. A failed turn says so and why,
// keeps what was streamed and has no completion divider; the status card stops saying
// Connected; the next prompt of the same session and a new task's first prompt start the agent
// again through the program's finder (VELKA_BIN_PATH here, with no `velka` on PATH) and are
// answered; nothing typed is lost. An agent lost, or started again, while the page's event
// stream was cut is shown so once the stream is back. An agent that cannot be started again (its
// CLI gone): the prompt not sent is said in the interface language, without the session's id,
// with why the start failed, each time it is sent again; once the CLI is back, the composer's
// Start the agent brings the agent back, and so does the prompt sent again.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  agentDirs,
  agentRecords as records,
  dashboardShown,
  expectNoAxeViolations,
  fakeAgentEntry,
  newestLogTail,
  openPage,
  reloadSettled,
  removableCliDirs,
  serveWithBrowser,
  sessionSteps,
  settled,
} from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });

// A new agent starts after each kill: on a busy machine with the sanitizer build, minutes.
const LONG = 180_000;
const { newTask, send, waitText, waitIdle, until } = sessionSteps(LONG);

/** The pids of the agents started in server mode, in order. */
const agentPids = (host) => records(host).filter((r) => r.kind === 'start' && r.args?.acp).map((r) => r.pid);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** The agent that ran the last turn. */
const turnAgent = (host) => records(host).filter((r) => r.kind === 'turn').at(-1)?.pid;

/** Kills the agent that ran the last turn with SIGKILL and waits until it is gone. */
async function killAgent(host) {
  const pid = await until(() => turnAgent(host), 'an agent that ran a turn');
  process.kill(pid, 'SIGKILL');
  await until(() => !alive(pid), `agent ${pid} gone`);
  return pid;
}

/** The program's last log lines that match `pattern`, shortened, for a failure's message. */
const programLines = (host, pattern, count) =>
  newestLogTail(host.dirs.root, 400_000)
    .replace(/\x1b\[[0-9;]*m/g, '')
    .split('\n')
    .filter((l) => pattern.test(l))
    .slice(-count)
    .map((l) => l.slice(0, 220));

/** Waits for the answer to `prompt`; if none comes, says what the page and the program showed. */
async function answered(page, host, prompt) {
  try {
    await waitText(page, `You said: ${prompt}`);
  } catch (e) {
    const composer = await page.inputValue('[data-prompt]').catch(() => '?');
    const sendError = await page.textContent('[data-send-error]', { timeout: 1000 }).catch(() => null);
    const program = programLines(host, /ERROR|WARN|Using the workspace|Starting the Velka CLI|Connecting new session|Found available port/, 6);
    throw new Error([`"${prompt}" not answered (${e.message}); composer: ${JSON.stringify(composer)}; send error: ${JSON.stringify(sendError)}`, ...program].join('\n'));
  }
}

/** Opens the page and loads it again once `prepare(page)` has run, then waits until the page's own
 *  start is over: a connect that comes after a test killed the agent starts the agent again. */
async function openSettled(run, prepare = async () => {}) {
  const opened = await openPage(run.browser, run.host);
  await prepare(opened.page);
  await reloadSettled(opened.page, LONG);
  await dashboardShown(opened.page, run.host);
  await opened.page.waitForSelector('[data-engine-toggle]:not([disabled])', { timeout: LONG });
  return opened;
}

/** What the page logs of the agent and of its event stream, gathered as it comes. */
function agentLog(page) {
  const lines = [];
  page.on('console', (m) => {
    if (/SessionArea|Event stream|\[workspace\]/.test(m.text())) lines.push(m.text().slice(0, 220));
  });
  return lines;
}

/** Waits for the status card to say the agent is not connected; if it does not, says what the
 *  page logged of the agent and its event stream, and what the program logged. */
async function disconnectedShown(page, host, pageLog) {
  try {
    await page.waitForSelector('[data-status-card] [data-connection-state="disconnected"]', { timeout: LONG });
  } catch (e) {
    const card = await page.textContent('[data-status-card]', { timeout: 1000 }).catch(() => '?');
    const program = programLines(host, /ERROR|WARN|Starting the Velka CLI|Velka CLI started/, 8);
    throw new Error([`the status card still says ${JSON.stringify(card)} (${e.message}); the page logged:`, ...pageLog.slice(-12), 'the program logged:', ...program].join('\n'));
  }
}

/** The failed answers: their reason, their text and whether a completion divider follows them. */
const failedRows = (page) =>
  page.$$eval('[data-turn-failed]', (rows) =>
    rows.map((r) => ({
      reason: r.querySelector('[data-failure-reason]')?.textContent ?? null,
      text: r.textContent,
      divider: r.querySelector('[data-response-divider]') !== null,
    })),
  );

describe('the agent ends while the user works', () => {
  // No `velka` of the fake agent on PATH: a start that looked only there would fail.
  const run = serveWithBrowser(() => agentDirs({ onlyByBinPath: true }));

  test('a turn the agent ends with its error shows as failed, with the error and what was streamed', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'hello');
    await waitText(page, 'You said: hello');
    await waitIdle(page);
    assert.equal(await page.locator('[data-response-divider]').count(), 1);

    await send(page, 'error');
    await page.waitForSelector('[data-turn-failed] [data-failure-reason]', { timeout: LONG });
    await waitIdle(page);
    const failed = await failedRows(page);
    assert.equal(failed.length, 1);
    assert.equal(failed[0].reason, 'Model request failed');
    assert.match(failed[0].text, /Starting\.\.\./, 'the streamed text is kept');
    assert.match(failed[0].text, /Response failed/);
    assert.equal(failed[0].divider, false, 'no completion divider under a failed answer');
    assert.equal(await page.locator('[data-response-divider]').count(), 1, 'the completed answer keeps its divider');

    // The agent goes on serving: the next prompt is answered.
    await send(page, 'after the error');
    await waitText(page, 'You said: after the error');
    await waitIdle(page);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the agent killed mid-turn and between turns: the turn fails, the next prompts start it again and are answered', async () => {
    let pageLog;
    const { page, errors } = await openSettled(run, async (p) => {
      pageLog = agentLog(p);
    });
    await newTask(page);
    await send(page, 'scenario:slow count=400 interval=50');
    await waitText(page, 'chunk 3 ');
    const first = await killAgent(run.host);

    // The running turn fails with its reason and keeps what came; no divider claims completion.
    await page.waitForSelector('[data-turn-failed] [data-failure-reason]', { timeout: LONG });
    await waitIdle(page);
    const [failed] = await failedRows(page);
    assert.equal(failed.reason, 'The agent ended before the answer was complete');
    assert.match(failed.text, /chunk 1 chunk 2 chunk 3 /);
    assert.equal(failed.divider, false);
    assert.equal(await page.locator('[data-response-divider]').count(), 0);

    // The next prompt of the same session is answered by a new agent, found again through
    // VELKA_BIN_PATH; the box is empty once it is sent and no error stands beside it.
    await send(page, 'after the crash');
    await answered(page, run.host, 'after the crash');
    await waitIdle(page);
    assert.equal(await page.inputValue('[data-prompt]'), '');
    assert.equal(await page.locator('[data-send-error]').count(), 0);
    const second = turnAgent(run.host);
    assert.ok(second && second !== first && alive(second), 'a new agent answers');
    assert.ok(agentPids(run.host).includes(second));
    assert.equal((await failedRows(page)).length, 1, 'the answered turn is not failed');

    // Killed between turns: the status card stops saying Connected.
    await killAgent(run.host);
    await page.click('[data-back]');
    await disconnectedShown(page, run.host, pageLog);

    // A new task opens on a new agent, and its first prompt goes into the new session and is
    // answered.
    await newTask(page);
    await send(page, 'first of a new task');
    await waitText(page, 'You said: first of a new task');
    await waitIdle(page);
    const text = await page.textContent('[data-message-area]');
    assert.ok(!text.includes('chunk 1 '), 'the prompt ran in the new session, not the old one');
    assert.equal(await page.inputValue('[data-prompt]'), '');
    await page.click('[data-back]');
    await page.waitForSelector('[data-status-card] [data-connection-state="connected"]', { timeout: LONG });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the agent lost, then started again, while the event stream was held and cut: the status card follows once it is back', async () => {
    // The page's event stream goes through a relay that can hold back what the program sends and
    // be cut, as the program cuts a stream that falls too far behind: what was sent in between
    // never reaches the page.
    const relays = [];
    let holding = null;
    const held = [];
    let pageLog;
    const { page, errors } = await openSettled(run, async (p) => {
      pageLog = agentLog(p);
      await p.routeWebSocket(/\/__events/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((m) => (holding === ws ? held.push(String(m)) : ws.send(m)));
        relays.push(ws);
      });
    });
    await newTask(page);
    await send(page, 'before the cut');
    await answered(page, run.host, 'before the cut');
    await waitIdle(page);

    /** Cuts the held stream once the program has sent `event` into it, and waits until the page,
     *  still in its session, has opened its stream again. */
    async function cutAfter(event) {
      await until(() => held.some((m) => m.includes(event)), `the program to send ${event}`);
      const resumed = pageLog.filter((l) => l.includes('Event stream resumed')).length;
      await holding.close({ code: 1011, reason: 'cut' });
      await until(() => pageLog.filter((l) => l.includes('Event stream resumed')).length > resumed, 'the page to see its stream resumed');
      assert.equal(await page.getAttribute('[data-view]', 'data-view'), 'session');
    }

    // The agent ends, and the page misses the program's word of it.
    holding = relays.at(-1);
    await killAgent(run.host);
    await cutAfter('server.disconnected');
    await page.click('[data-back]');
    await disconnectedShown(page, run.host, pageLog);

    // A new task starts an agent again, and the page misses the program's word of that too.
    holding = relays.at(-1);
    held.length = 0;
    await newTask(page);
    await send(page, 'while the stream is held');
    await cutAfter('server.connected');
    await answered(page, run.host, 'while the stream is held');
    await page.click('[data-back]');
    await page.waitForSelector('[data-status-card] [data-connection-state="connected"]', { timeout: LONG });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('a prompt not sent because the agent cannot be started again', () => {
  let cli;
  const run = serveWithBrowser(() => {
    const dirs = removableCliDirs();
    cli = dirs.cli;
    return dirs;
  });
  const TEXTS = {
    en: {
      stopped: 'Not sent: the agent of this workspace has stopped. Start it again, then send your prompt: it is still in the box.',
      why: 'Why it could not be started again',
      start: 'Start the agent',
      again: 'The agent is running again. Send your prompt.',
    },
    zh: {
      stopped: '未发送：此工作区的智能体已停止。请重新启动它，然后再发送；您的提示仍在输入框中。',
      why: '无法重新启动的原因',
      start: '启动智能体',
      again: '智能体已重新运行。请发送您的提示。',
    },
  };
  const failure = (page) =>
    page.$eval('[data-send-error]', (e) => ({
      text: e.querySelector('p')?.textContent ?? '',
      all: e.textContent,
      detail: e.querySelector('[data-send-error-detail]') !== null,
      action: e.querySelector('[data-send-error-action]')?.textContent ?? null,
    }));

  for (const [lang, theme] of [['en', 'light'], ['zh', 'dark']]) {
    test(`${lang}: the prompt stays in the box, the reason is said without the session's id, and Start the agent brings it back`, async () => {
      const texts = TEXTS[lang];
      const { page, errors } = await openPage(run.browser, run.host, { lang, theme });
      await newTask(page);
      await send(page, 'hello');
      await waitText(page, 'You said: hello');
      await waitIdle(page);
      try {
        rmSync(cli);
        await killAgent(run.host);

        // The agent cannot be started again: why is behind its summary.
        await send(page, 'kept prompt');
        await page.waitForSelector('[data-send-error]', { timeout: LONG });
        let f = await failure(page);
        assert.equal(f.text, texts.stopped, `the failure as shown: ${f.all}`);
        assert.doesNotMatch(f.all, /sess-/, 'no internal session id');
        assert.equal(f.detail, true, `the failure as shown: ${f.all}`);
        assert.equal(f.action, texts.start);
        assert.equal(await page.inputValue('[data-prompt]'), 'kept prompt');
        await page.click('[data-send-error-detail] summary');
        assert.equal(await page.textContent('[data-send-error-detail] summary'), texts.why);
        await page.waitForSelector('[data-send-error-detail] pre', { state: 'visible' });
        assert.match(await page.textContent('[data-send-error-detail] pre'), /Velka CLI not found/);
        await settled(page);
        await expectNoAxeViolations(page, `a prompt not sent, ${lang}`);
        await page.screenshot({ path: join(shots, `browser-agent-stopped-${lang}-${theme}.png`) });
        await page.setViewportSize({ width: 800, height: 600 });
        await page.screenshot({ path: join(shots, `browser-agent-stopped-${lang}-${theme}-800.png`) });
        await page.setViewportSize({ width: 1180, height: 820 });

        // The same prompt sent again: the program tries the agent again, and says why again.
        await page.$eval('[data-send-error]', (e) => e.setAttribute('data-seen', ''));
        await page.press('[data-prompt]', 'Enter');
        await page.waitForSelector('[data-send-error]:not([data-seen]) [data-send-error-detail]', { timeout: LONG });
        f = await failure(page);
        assert.equal(f.text, texts.stopped, `the failure as shown: ${f.all}`);
        assert.equal(f.action, texts.start);
        assert.equal(await page.inputValue('[data-prompt]'), 'kept prompt');

        if (lang === 'en') {
          // Pressed while the CLI is still gone: the start fails and says why; nothing is lost.
          await page.click('[data-send-error-action]');
          await page.waitForFunction(() => /Velka CLI was not found/.test(document.querySelector('[data-session-error]')?.textContent ?? ''), null, { timeout: LONG });
          await page.waitForSelector('[data-send-error-action]:not([disabled])', { timeout: LONG });
          assert.equal(await page.inputValue('[data-prompt]'), 'kept prompt');
        }
      } finally {
        symlinkSync(fakeAgentEntry, cli);
      }
      if (lang === 'en') {
        // With the CLI back, Start the agent starts it; the prompt in the box is then answered.
        await page.click('[data-send-error-action]');
        await page.waitForSelector('[data-send-error]', { state: 'detached', timeout: LONG });
        await page.waitForFunction((t) => document.querySelector('[data-notice]')?.textContent === t, texts.again, { timeout: LONG });
        assert.equal(await page.inputValue('[data-prompt]'), 'kept prompt');
      }
      // (In Chinese the prompt is just sent again: the program starts the agent for it.)
      await page.press('[data-prompt]', 'Enter');
      await waitText(page, 'You said: kept prompt');
      await waitIdle(page);
      assert.equal(await page.locator('[data-send-error]').count(), 0);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
