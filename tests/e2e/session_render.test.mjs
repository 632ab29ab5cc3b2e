// How the session screen draws a conversation, in headless chromium against `sorvanti --serve`
// with the fake agent: the minimap's markers and a jump to a far message, table columns aligned
// as written, a sub-agent's parts under its task, the empty conversation's picture, the flying
// chips, the sidebar's controls, the connection status of developer mode, and a tool call the
// agent never finished, marked so (not spinning) once its turn has ended in any way.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { agentDirs, expectNoAxeViolations, openPage, serveWithBrowser, sessionSteps, settled } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const LONG = 90_000;

const { newTask, send, waitText, waitIdle } = sessionSteps(LONG);
const steps = (list) => `scenario:steps ${JSON.stringify(list)}`;

describe('the session screen draws the conversation', () => {
  const run = serveWithBrowser(() => agentDirs({ opener: true }));

  test('the minimap marks every message, and pressing a far marker brings that message to the screen', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    // 15 turns of tall answers: 30 messages, far more than the list keeps in the page.
    for (let turn = 1; turn <= 15; turn++) {
      const answer = Array.from({ length: 6 }, (_, i) => `Answer ${turn}, paragraph ${i + 1}: enough words to fill a line of the column.`).join('\n\n');
      await send(page, steps([{ text: answer }]));
      await waitText(page, `Answer ${turn}, paragraph 6`);
      await waitIdle(page);
    }
    await page
      .waitForFunction(() => document.querySelectorAll('[data-minimap-marker]').length === 30, null, { timeout: LONG })
      .catch(async (e) => {
        const seen = await page.evaluate(() => ({
          markers: document.querySelectorAll('[data-minimap-marker]').length,
          minimap: document.querySelectorAll('[data-minimap]').length,
          rows: Array.from(document.querySelectorAll('[data-message-area] [data-message-id]')).map((r) => r.getAttribute('data-message-role')),
        }));
        throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
      });
    const layout = await page.evaluate(() => {
      const markers = Array.from(document.querySelectorAll('[data-minimap-marker]'));
      return {
        ids: markers.map((m) => m.getAttribute('data-minimap-marker')),
        tops: markers.map((m) => parseFloat(m.style.top)),
        labels: markers.slice(0, 2).map((m) => m.getAttribute('aria-label')),
        rows: document.querySelectorAll('[data-message-area] [data-message-id]').length,
      };
    });
    assert.ok(layout.rows < 30, `the list keeps only some rows in the page (${layout.rows})`);
    assert.equal(new Set(layout.ids).size, 30);
    assert.deepEqual(layout.labels, ['User message 1', 'Agent message 2']);
    // From the top of the rail down, one after another.
    assert.ok(layout.tops.every((t, i) => i === 0 || t >= layout.tops[i - 1]), `tops: ${layout.tops}`);
    assert.ok(layout.tops[29] - layout.tops[0] > 200, `the markers spread over the rail: ${layout.tops}`);
    // The reader is at the end: one of the last two messages is the active one, the first is not in
    // the page.
    const first = layout.ids[0];
    await page.waitForFunction(() => /message (29|30)$/.test(document.querySelector('[data-minimap-marker][aria-current="true"]')?.getAttribute('aria-label') ?? ''), null, {
      timeout: LONG,
    });
    assert.equal(await page.locator(`[data-message-area] [data-message-id="${first}"]`).count(), 0);

    await page.click(`[data-minimap-marker="${first}"]`);
    // The first message comes into the page and onto the screen, and stays there.
    await page.waitForFunction(
      (id) => {
        const area = document.querySelector('[data-message-area]');
        const row = area?.querySelector(`[data-message-id="${id}"]`);
        if (!row) return false;
        const a = area.getBoundingClientRect();
        const r = row.getBoundingClientRect();
        return r.bottom > a.top && r.top < a.bottom;
      },
      first,
      { timeout: LONG },
    );
    assert.match(await page.textContent(`[data-message-area] [data-message-id="${first}"]`), /Answer 1, paragraph 1/);
    assert.ok((await page.$eval('[data-message-area]', (el) => el.scrollTop)) < 400, 'the area is at its top');
    // The active marker is now one of the first messages (the one nearest the centre of the screen).
    const active = await page.$eval('[data-minimap-marker][aria-current="true"]', (m) => m.getAttribute('aria-label'));
    assert.match(active, /message [1-3]$/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('table columns are aligned as the table\'s separator row says', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    const table = ['| Left | Centre | Right | Plain |', '|:---|:---:|---:|---|', '| a | b | 1.5 | d |', '| aa | bb | 22.75 | dd |'].join('\n');
    await send(page, steps([{ text: table }]));
    await waitText(page, '22.75');
    await waitIdle(page);
    const aligns = await page.evaluate(() => {
      const row = (sel) => Array.from(document.querySelectorAll(`[data-markdown] table ${sel}`)).map((c) => getComputedStyle(c).textAlign);
      return { head: row('thead th'), body: row('tbody tr:first-child td') };
    });
    assert.deepEqual(aligns, { head: ['left', 'center', 'right', 'left'], body: ['left', 'center', 'right', 'left'] });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a sub-agent\'s text and tool call open under its task, in the order they came', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    const warnings = [];
    page.on('console', (m) => {
      if (m.type() === 'warning' || m.type() === 'error') warnings.push(m.text().slice(0, 200));
    });
    await newTask(page);
    await send(page, 'subagent');
    await waitText(page, 'The review found nothing.');
    await waitIdle(page);
    const task = page.locator('[data-part="task"]');
    assert.equal(await task.count(), 1);
    // Collapsed: the sub-agent's words are not in the answer.
    assert.doesNotMatch(await page.textContent('[data-message-area]'), /Looking at login\.cpp/);
    await task.locator('button[aria-expanded]').click();
    await page.waitForSelector('[data-part="task"] .sv-task-children', { timeout: LONG }).catch(async (e) => {
      // Whether the press reached the task's head, and what else the page said meanwhile.
      const seen = await page.evaluate(() => ({
        tasks: Array.from(document.querySelectorAll('[data-part="task"] button[aria-expanded]')).map((b) => b.getAttribute('aria-expanded')),
        error: document.querySelector('[role="alert"]')?.textContent ?? null,
        answer: document.querySelector('[data-message-area]')?.textContent?.slice(0, 300) ?? null,
      }));
      throw new Error(`${e.message}\nthe page: ${JSON.stringify(seen)}\nits warnings: ${JSON.stringify(warnings.slice(-10))}`);
    });
    const children = await page.$$eval('[data-part="task"] .sv-task-children > *', (els) =>
      els.map((e) => (e.matches('[data-part="tool"]') ? 'tool' : e.textContent.trim())),
    );
    assert.deepEqual(children, ['Looking at login.cpp', 'tool']);
    assert.equal(await page.getAttribute('[data-part="task"] button[aria-expanded]', 'aria-expanded'), 'true');
    // A second press closes it again.
    await task.locator('button[aria-expanded]').click();
    await page.waitForSelector('[data-part="task"] .sv-task-children', { state: 'detached', timeout: LONG });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the empty conversation shows the animated picture, and a still of it for a reader who asks for less motion', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await page.waitForFunction(() => document.querySelector('[data-ready] img[data-ready-picture="animated"]')?.naturalWidth === 200, null, { timeout: LONG });
    await page.screenshot({ path: join(shots, 'browser-session-ready-en-light.png') });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.waitForSelector('[data-ready] canvas[data-ready-picture="still"]', { timeout: LONG });
    assert.equal(await page.locator('[data-ready] img[data-ready-picture]').count(), 0);
    // The still holds the picture's first frame: something is drawn.
    await page.waitForFunction(
      () => {
        const c = document.querySelector('[data-ready] canvas[data-ready-picture="still"]');
        const data = c?.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        return !!data && data.some((v, i) => i % 4 === 3 && v > 0);
      },
      null,
      { timeout: LONG },
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('in the dark theme the empty conversation\'s picture is the logo alone, with no dark square around it', async () => {
    const { page, errors } = await openPage(run.browser, run.host, { theme: 'dark' });
    await newTask(page);
    const picture = '[data-ready] img[data-ready-picture="animated"]';
    await page.waitForFunction((sel) => document.querySelector(sel)?.naturalWidth === 200, picture, { timeout: LONG });
    await page.locator('[data-ready]').screenshot({ path: join(shots, 'browser-session-ready-en-dark.png') });
    // Every frame, as the page decodes it: each pixel is either see-through or the logo's own
    // colour, never an opaque near-black one (the square the logo once sat on).
    const frames = await page.evaluate(async (sel) => {
      const src = document.querySelector(sel).src;
      // The whole file, and the decoder's word that it has read it all: from a stream, or before
      // `completed`, the frame count is only of the frames read so far (one, on a busy machine).
      const decoder = new ImageDecoder({ data: await (await fetch(src)).arrayBuffer(), type: 'image/gif' });
      await decoder.completed;
      await decoder.tracks.ready;
      const count = decoder.tracks.selectedTrack.frameCount;
      const canvas = new OffscreenCanvas(200, 200);
      const g = canvas.getContext('2d');
      const found = [];
      for (let i = 0; i < count; i++) {
        const { image } = await decoder.decode({ frameIndex: i });
        g.clearRect(0, 0, 200, 200);
        g.drawImage(image, 0, 0);
        image.close();
        const d = g.getImageData(0, 0, 200, 200).data;
        let dark = 0;
        for (let p = 0; p < d.length; p += 4) if (d[p + 3] > 0 && d[p] + d[p + 1] + d[p + 2] < 60) dark++;
        found.push(dark);
      }
      return found;
    }, picture);
    assert.ok(frames.length > 1, `the picture is animated (${frames.length} frames)`);
    assert.deepEqual(frames.filter((n) => n > 0), [], `opaque near-black pixels per frame: ${frames.join(', ')}`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a new todo item, artifact and working file each fly as a chip from the answer to their sidebar section', async () => {
    // Sending a prompt empties the todo list: the list grows within the turn.
    // Todo lists that come within one frame reach the page as the last of them, so between two
    // lists the agent asks a permission: once its prompt shows, the first list has reached the
    // page too, and the test gives it.
    const entries = (list) => list.map((content) => ({ content, status: 'pending', priority: 'medium' }));
    const gate = { permission: { toolCall: { type: 'edit', title: 'Go on' }, options: [{ optionId: 'proceed_once', label: 'Allow once', kind: 'allow_once' }] } };
    const turn = (files, todos) =>
      steps([
        ...todos.map((_, i) => (i === 0 ? [{ plan: entries(todos.slice(0, 1)) }] : [gate, { plan: entries(todos.slice(0, i + 1)) }])).flat(),
        ...files.map((f, i) => ({
          tool_call: { toolCallId: `w-${f}-${i}`, title: 'Write', status: 'completed', toolName: 'write_file', args: { file_path: f } },
        })),
        { text: `Wrote ${files.join(', ')}.` },
      ]);
    for (const motion of ['no-preference', 'reduce']) {
      const { page, errors } = await openPage(run.browser, run.host);
      await page.emulateMedia({ reducedMotion: motion });
      await newTask(page);
      // Counts that start from nothing never fly.
      await send(page, turn(['first.md'], ['Read the notes']));
      await waitText(page, 'Wrote first.md.');
      await waitIdle(page);
      // Every chip put in the page, with its label and where it was sent.
      await page.evaluate(() => {
        window.__chips = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            for (const n of c.addedNodes) {
              if (n instanceof HTMLElement && n.matches('[data-flying-chip]')) window.__chips.push({ kind: n.dataset.flyingChip, label: n.textContent, el: n });
            }
          }
        }).observe(document.body, { childList: true, subtree: true });
      });
      await page.waitForSelector('[data-flights-armed]', { state: 'attached', timeout: LONG });
      await send(page, turn(['first.md', 'second.md'], ['Read the notes', 'Write the summary']));
      await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
      await page.click('[data-permission="once"]');
      await waitText(page, 'Wrote first.md, second.md.');
      await waitIdle(page);
      if (motion === 'reduce') {
        assert.deepEqual(await page.evaluate(() => window.__chips.length), 0, 'nothing flies for a reader who asks for less motion');
      } else {
        await page.waitForFunction(() => window.__chips.length === 3 && window.__chips.every((c) => !c.el.isConnected), null, { timeout: LONG });
        const chips = await page.evaluate(() =>
          window.__chips.map((c) => ({ kind: c.kind, label: c.label, moved: /translate\(.+\) scale\(0\.3\)/.test(c.el.style.transform), opacity: c.el.style.opacity })),
        );
        chips.sort((a, b) => a.kind.localeCompare(b.kind));
        assert.deepEqual(chips, [
          { kind: 'artifact', label: 'second.md', moved: true, opacity: '0' },
          { kind: 'file', label: 'File Modified', moved: true, opacity: '0' },
          { kind: 'todo', label: 'New task', moved: true, opacity: '0' },
        ]);
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('the sidebar: its New task opens a new task and sends what was typed, Recents goes back to an earlier one, a header folds its section, a folder opens in the file manager', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'first of two');
    await waitText(page, 'You said: first of two');
    await waitIdle(page);
    // A prompt typed before New task goes into the new task once it is open.
    await page.fill('[data-prompt]', 'second of two');
    await page.click('[data-session-sidebar] [data-new-task]');
    await page.waitForFunction(() => document.querySelector('[data-session-title]')?.textContent === 'second of two', null, { timeout: LONG });
    await waitText(page, 'You said: second of two');
    await waitIdle(page);
    assert.doesNotMatch(await page.textContent('[data-message-area]'), /first of two/);
    const selected = '[data-session-sidebar] [data-recent-session][aria-current="true"]';
    assert.equal(await page.getAttribute(selected, 'title'), 'second of two');
    await settled(page);
    await expectNoAxeViolations(page, 'the session screen with its sidebar');

    await page.click('[data-session-sidebar] [data-recent-session][title="first of two"]');
    await page.waitForFunction(() => document.querySelector('[data-session-title]')?.textContent === 'first of two', null, { timeout: LONG });
    await waitText(page, 'You said: first of two');
    assert.equal(await page.getAttribute(selected, 'title'), 'first of two');

    const head = '#sidebar-artifacts > button';
    assert.equal(await page.getAttribute(head, 'aria-expanded'), 'true');
    assert.match(await page.textContent('#sidebar-artifacts'), /No artifacts yet\./);
    await page.click(head);
    assert.equal(await page.getAttribute(head, 'aria-expanded'), 'false');
    assert.doesNotMatch(await page.textContent('#sidebar-artifacts'), /No artifacts yet/);
    await page.click(head);
    assert.match(await page.textContent('#sidebar-artifacts'), /No artifacts yet\./);

    const folder = await page.waitForSelector('#sidebar-context [data-folder]');
    const path = await folder.getAttribute('title');
    await folder.click();
    const opened = run.host.dirs.opened;
    const end = Date.now() + LONG;
    while (!(existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(path))) {
      if (Date.now() > end) throw new Error(`the folder ${path} was not opened`);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a tool call the agent never finished spins while its turn runs and is marked not finished once the turn ends, completed, failed or stopped', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    /** The marks of the tool rows, in order: the icon and its accessible label. */
    const marks = () =>
      page.$$eval('[data-part="tool"] [data-tool-icon]', (es) => es.map((e) => [e.getAttribute('data-tool-icon'), e.getAttribute('aria-label')]));
    const left = (id, title) => ({ tool_call: { toolCallId: id, title, status: 'in_progress', toolName: 'run_shell_command', args: { command: 'make' } } });
    const notFinished = ['unfinished', 'Not finished'];
    // [how the turn ends, its steps after the tool call, what shows once it ended]
    const endings = [
      ['completed', [{ text: 'Answered without the build.' }], 'Answered without the build.'],
      ['failed', [{ text: 'Starting the build.' }, { error: { code: -32603, message: 'Model request failed' } }], 'Model request failed'],
    ];
    for (const [i, [ending, rest, shown]] of endings.entries()) {
      await send(page, steps([left(`left-${i}`, `Build ${ending}`), ...rest]));
      await waitText(page, shown);
      await waitIdle(page);
      await page.waitForFunction((n) => document.querySelectorAll('[data-part="tool"] [data-tool-icon="unfinished"]').length === n, i + 1, { timeout: LONG });
      assert.deepEqual(await marks(), Array(i + 1).fill(notFinished), `after the ${ending} turn`);
      assert.equal(await page.locator('[data-part="tool"] .animate-spin, [data-part="tool"] .sv-shimmer').count(), 0, 'nothing spins or shimmers');
    }
    // A turn still running shows its call at work; stopped by the user, it is not finished either.
    await send(page, steps([left('left-stop', 'Build stopped'), { text: 'Building…' }, { hang: true }]));
    await waitText(page, 'Building…');
    await page.waitForSelector('[data-part="tool"] [data-tool-icon="running"]', { timeout: LONG });
    assert.deepEqual(await marks(), [notFinished, notFinished, ['running', null]]);
    await page.click('[data-stop]');
    await waitIdle(page);
    await page.waitForFunction(() => document.querySelectorAll('[data-part="tool"] [data-tool-icon="unfinished"]').length === 3, null, { timeout: LONG });
    await settled(page);
    await expectNoAxeViolations(page, 'tool calls left unfinished');
    await page.locator('[data-part="tool"]').last().screenshot({ path: join(shots, 'browser-tool-unfinished-en-light.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('in developer mode the header shows the connection status the dashboard shows', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    assert.equal(await page.locator('[data-view="session"] [data-header-status]').count(), 0);
    await page.evaluate(() => localStorage.setItem('developer-mode', 'true'));
    try {
      await page.reload();
      await page.waitForSelector('[data-dashboard-header] [data-header-status]', { timeout: LONG });
      await page.waitForFunction(() => / · /.test(document.querySelector('[data-dashboard-header] [data-header-status]')?.textContent ?? ''), null, { timeout: LONG });
      const dashboard = await page.textContent('[data-dashboard-header] [data-header-status]');
      assert.match(dashboard, /^Connected · /);
      await newTask(page);
      await page.waitForFunction(
        (text) => document.querySelector('[data-view="session"] header [data-header-status]')?.textContent === text,
        dashboard,
        { timeout: LONG },
      );
    } finally {
      await page.evaluate(() => localStorage.removeItem('developer-mode'));
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
