// The session road as a user walks it, in headless chromium against `sorvanti --serve` with the
// fake agent: a new task, a streamed answer (text, reasoning, tool calls, the todo list), the
// three permission answers, a question (and one left open by Stop), an interrupted turn, the model choice, renaming and
// exporting; the same texts in Chinese; and screenshots of the screen.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { agentDirs, agentRecords as records, expectNoAxeViolations, openPage, pressWhileScrolling, serveWithBrowser, sessionSteps, settled } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const LONG = 90_000;
const { newTask, send, waitText, waitIdle, until } = sessionSteps(LONG);

/** The replies the agent received to its permission requests, in order. */
const permissionAnswers = (host) =>
  records(host)
    .filter((r) => r.kind === 'answer' && r.method === 'session/request_permission')
    .map((r) => r.result?.outcome);

const messageText = (page) => page.textContent('[data-message-area]');

/** Waits until the agent's list of models has come in: until then the label names the model by
 *  its id made readable, and the picker has no entries. */
async function modelsKnown(page) {
  await page.waitForFunction(() => document.querySelector('[data-model-button]')?.textContent === 'Velka Pro', null, { timeout: LONG });
}

/** Samples the message area once per drawn frame from now on (a task queued by each animation
 *  frame runs once that frame is drawn): how many message rows have text drawn inside the area's
 *  window (text that is neither hidden nor in a part the browser skips drawing), how far the
 *  window is from the end of the list, the window's height, and whether the view has moved since
 *  the browser last reported its scroll. `frameSamples` waits for more
 *  frames, stops the sampling and answers the samples. */
async function sampleFrames(page) {
  await page.evaluate(() => {
    const samples = [];
    window.__frameSamples = samples;
    window.__frameSampling = true;
    const drawn = { contentVisibilityAuto: true, visibilityProperty: true, opacityProperty: true };
    // Where the browser last reported the area's scroll: the list puts in the rows of a new
    // position when it is reported, which is before the next frame is drawn.
    let reported = 0;
    document.addEventListener('scroll', (e) => {
      if (e.target instanceof Element && e.target.matches('[data-message-area]')) reported = e.target.scrollTop;
    }, { capture: true, passive: true });
    const read = () => {
      const area = document.querySelector('[data-message-area]');
      if (!area) return;
      const box = area.getBoundingClientRect();
      let shown = 0;
      for (const row of area.querySelectorAll('[data-message-id]')) {
        const r = row.getBoundingClientRect();
        if (r.bottom <= box.top || r.top >= box.bottom) continue;
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (n.data.trim() === '' || !n.parentElement.checkVisibility(drawn)) continue;
          const range = document.createRange();
          range.selectNodeContents(n);
          const t = range.getBoundingClientRect();
          if (t.height > 0 && t.bottom > box.top && t.top < box.bottom) {
            shown++;
            break;
          }
        }
      }
      const toEnd = area.scrollHeight - area.scrollTop - area.clientHeight;
      const moved = area.scrollTop !== reported;
      samples.push({ at: Math.round(performance.now()), shown, top: area.scrollTop, toEnd, view: area.clientHeight, moved });
    };
    const frame = () => {
      setTimeout(read, 0);
      if (window.__frameSampling) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

async function frameSamples(page, moreFrames) {
  const count = await page.evaluate(() => window.__frameSamples.length);
  await page.waitForFunction((n) => window.__frameSamples.length >= n, count + moreFrames, { timeout: LONG });
  return page.evaluate(() => {
    window.__frameSampling = false;
    return window.__frameSamples;
  });
}

describe('the session road', () => {
  const run = serveWithBrowser();

  test('a new task streams text, reasoning, tool calls and the todo list; the title comes from the prompt', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'showcase');
    await waitText(page, 'The review found nothing.');
    await waitIdle(page);
    const text = await messageText(page);
    assert.match(text, /Here is a /);
    assert.equal(await page.locator('[data-part="tool"]').count() >= 3, true);
    assert.equal(await page.locator('[data-tool-icon="failed"]').count(), 1, 'the failed tool call shows its mark');
    assert.equal(await page.locator('[data-part="task"]').count(), 1, 'the sub-agent is one group');
    assert.equal(await page.locator('#sidebar-progress [data-todo-status="completed"]').count(), 3);
    assert.equal(await page.textContent('[data-session-title]'), 'showcase');
    assert.equal(await page.locator('[data-response-divider]').count(), 1);
    await page.screenshot({ path: join(shots, 'browser-session-en-light.png') });
    // The tool rows, the failed mark, the sub-agent's group opened and the progress dots. The
    // group is opened by a press made just after a scroll of the messages: it reaches its row.
    await page.setViewportSize({ width: 1280, height: 480 });
    await page.$eval('[data-part="task"] button', (b) => b.scrollIntoView({ block: 'center' }));
    await pressWhileScrolling(page, '[data-message-list]', '[data-part="task"] button');
    await page.waitForSelector('[data-part="task"] .sv-task-children [data-part]');
    await settled(page);
    await expectNoAxeViolations(page, 'a streamed answer with tools, a task group and the progress');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a short turn\'s answer stays drawn at the end of the message area at every frame', async () => {
    // Turns that stream in well under a second, one after another in a new session: a turn of
    // every kind of part, a one-line answer, and a text, a tool call and a text taller than the
    // screen. The frames are sampled from the first prompt to a second after the last turn's end,
    // by which time the rows are measured and the list has settled. The reader never scrolls, so
    // every frame shows the end of the list. What a frame shows depends on how the updates of a
    // turn fall into frames, so the road is walked three times.
    const tall = Array.from({ length: 80 }, (_, i) => `Line ${i + 1} of a paragraph taller than the screen.`).join('\n');
    const prompts = [
      'showcase',
      'hello',
      `scenario:steps ${JSON.stringify([
        { text: 'First words of the answer.' },
        { tool_call: { toolCallId: 'call-tall', title: 'Read a file', status: 'completed', toolName: 'read_file' } },
        { text: tall },
      ])}`,
    ];
    const faults = [];
    for (let round = 1; round <= 3; round++) {
      const { page, errors } = await openPage(run.browser, run.host);
      await newTask(page);
      await sampleFrames(page);
      for (const prompt of prompts) {
        await send(page, prompt);
        await waitIdle(page);
      }
      const samples = await frameSamples(page, 60);
      const first = samples.findIndex((s) => s.shown > 0);
      const around = (at) => JSON.stringify(samples.slice(Math.max(0, at - 2), at + 6));
      // A sample is read in a task after its frame, and reading forces a layout: rows an update
      // added since then are in it before the next frame keeps the bottom. So one sample a screen
      // or more from the end can be a state no frame painted; two in a row are a view left there.
      // Likewise a sample without a row drawn while a move of the view is not yet reported to the
      // list: the list puts the rows in before the next frame.
      const empty = (s) => s && s.shown === 0;
      const blank = samples.findIndex((s, i) => i > first && empty(s) && (!s.moved || empty(samples[i + 1])));
      const far = (s) => s && s.toEnd >= s.view;
      const away = samples.findIndex((s, i) => far(s) && far(samples[i + 1]));
      if (first < 0) faults.push(`round ${round}: no message row was drawn in ${samples.length} frames`);
      if (first >= 0 && blank >= 0) faults.push(`round ${round}: a frame without a message row drawn: ${around(blank)}`);
      if (away >= 0) faults.push(`round ${round}: a frame a screen or more away from the end: ${around(away)}`);
      if (samples.at(-1).toEnd > 1) faults.push(`round ${round}: the list settled away from its end: ${around(samples.length - 1)}`);
      assert.match(await messageText(page), /Line 80 of a paragraph/);
      assert.deepEqual(errors, []);
      await page.close();
    }
    assert.deepEqual(faults, []);
  });

  test('a long answer\'s blocks keep one distance apart across its pages, and no rule of its Markdown looks at a block\'s siblings', async () => {
    // More blocks than two pages hold (the answer's blocks are kept in pages of 64, a full page
    // off screen is skipped by the browser): the distance between blocks is the same inside a
    // page and across pages, the first block starts at the answer's top. A rule with a sibling
    // combinator on the blocks or pages would have the browser check every block of a long
    // answer again each time a block is put in among them.
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    const paragraphs = Array.from({ length: 150 }, (_, i) => `Paragraph ${i + 1} of a long answer, **one block** each.`);
    await send(page, `scenario:steps ${JSON.stringify([{ text: paragraphs.join('\n\n') }])}`);
    await waitText(page, 'Paragraph 150 of a long answer');
    await waitIdle(page);
    await page.waitForFunction(() => document.querySelector('[data-pending-block]') === null, null, { timeout: LONG });
    const layout = await page.evaluate(() => {
      const body = document.querySelector('[data-markdown]');
      const blocks = Array.from(body.querySelectorAll('.md-block'));
      const boxes = blocks.map((b) => b.getBoundingClientRect());
      return {
        pages: body.querySelectorAll('.md-page').length,
        texts: blocks.map((b) => b.textContent.trim()),
        gaps: boxes.slice(1).map((b, i) => Math.round((b.top - boxes[i].bottom) * 10) / 10),
        lead: Math.round((boxes[0].top - body.getBoundingClientRect().top) * 10) / 10,
      };
    });
    assert.ok(layout.pages >= 3, `pages: ${layout.pages}`);
    assert.deepEqual(layout.texts, paragraphs.map((p) => p.replace(/\*\*/g, '')));
    assert.equal(layout.lead, 0);
    assert.deepEqual([...new Set(layout.gaps)], [12], `gaps between blocks: ${JSON.stringify(layout.gaps)}`);
    const siblingRules = await page.evaluate(() => {
      const found = [];
      const walk = (rules) => {
        for (const rule of Array.from(rules)) {
          if (rule.cssRules) walk(rule.cssRules);
          const selectors = rule.selectorText ? rule.selectorText.split(',') : [];
          for (const sel of selectors) if (/\.md-(block|page|open)/.test(sel) && /[+~]/.test(sel)) found.push(sel.trim());
        }
      };
      for (const sheet of Array.from(document.styleSheets)) walk(sheet.cssRules);
      return found;
    });
    assert.deepEqual(siblingRules, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Once, Always and Deny answer the agent with the options its request offers', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    const cases = [
      ['once', 'Permission outcome: proceed_once'],
      ['always', 'Permission outcome: proceed_always'],
      ['reject', 'Permission outcome: cancel'],
    ];
    for (const [button, outcome] of cases) {
      await send(page, 'permission');
      await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
      assert.equal(await page.textContent('[data-permission-prompt] h2'), 'Permission Required');
      if (button === 'once') await page.screenshot({ path: join(shots, 'browser-session-permission-en-light.png') });
      await page.click(`[data-permission="${button}"]`);
      await page.waitForSelector('[data-permission-prompt]', { state: 'detached', timeout: LONG });
      await waitText(page, outcome);
      await waitIdle(page);
    }
    // A request without a rejecting option: Deny is the cancelled outcome, and the agent goes on.
    await send(page, 'scenario:permission no_reject=1');
    await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
    await page.click('[data-permission="reject"]');
    await waitText(page, 'Permission outcome: cancelled');
    await waitIdle(page);
    assert.deepEqual(permissionAnswers(run.host).slice(-4), [
      { outcome: 'selected', optionId: 'proceed_once' },
      { outcome: 'selected', optionId: 'proceed_always' },
      { outcome: 'selected', optionId: 'cancel' },
      { outcome: 'cancelled' },
    ]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a question is answered step by step and then shown as answered', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'questions');
    await page.waitForSelector('[data-part="question"]', { timeout: LONG });
    assert.equal(await page.textContent('[data-question-counter]'), '问题 1/2');
    await settled(page);
    await expectNoAxeViolations(page, 'a question block');
    await page.click('[data-option="Release"]');
    await page.click('[data-question-next]');
    assert.equal(await page.textContent('[data-question-counter]'), '问题 2/2');
    await page.click('[data-option="Unit tests"]');
    await page.fill('[data-question-custom]', 'fuzzing');
    assert.equal(await page.textContent('[data-question-next]'), '✓ 提交答案');
    await page.click('[data-question-next]');
    await waitText(page, 'Answers:');
    await page.waitForSelector('[data-part="question-answered"]', { timeout: LONG });
    const answered = await page.textContent('[data-part="question-answered"]');
    assert.match(answered, /Release/);
    assert.match(answered, /Unit tests, fuzzing/);
    await waitIdle(page);
    await settled(page);
    await expectNoAxeViolations(page, 'the answered questions');

    // A question left open by Stop stays drawn, dimmed, and out of reach of the pointer and of
    // the keyboard: no control of it takes the focus, its field takes no typing.
    await send(page, 'questions');
    await page.waitForSelector('[data-part="question"]', { timeout: LONG });
    await page.click('[data-stop]');
    await waitIdle(page);
    const block = '[data-part="question"]';
    // The controls of the block that take the focus (Tab would stop on each of them).
    const focusable = (sel) =>
      [...document.querySelectorAll(`${sel} button, ${sel} input`)]
        .filter((c) => {
          c.focus();
          return document.activeElement === c;
        })
        .map((c) => c.outerHTML.slice(0, 80));
    await page
      .waitForFunction(
        (sel) =>
          [...document.querySelectorAll(`${sel} button, ${sel} input`)].every((c) => {
            c.focus();
            return document.activeElement !== c;
          }),
        block,
        { timeout: LONG },
      )
      .catch(async () => assert.fail(`controls of the stopped question take the focus: ${JSON.stringify(await page.evaluate(focusable, block))}`));
    await page.focus('[data-question-custom]');
    await page.keyboard.type('goes nowhere');
    assert.equal(await page.inputValue('[data-question-custom]'), '', 'the field took no typing');
    await page.click('[data-option="Debug"]', { force: true });
    assert.equal(await page.$(`${block} .sv-option-on`), null, 'a press chose nothing');
    await settled(page);
    await expectNoAxeViolations(page, 'a question left open by Stop');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the stop button interrupts a running turn', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'scenario:slow count=300 interval=50');
    await waitText(page, 'chunk 3 ');
    await page.click('[data-stop]');
    await waitIdle(page);
    const text = await messageText(page);
    assert.ok(!text.includes('chunk 300 '), 'the turn stopped early');
    assert.ok(records(run.host).some((r) => r.kind === 'turn_cancelled'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the model picker changes the session\'s model; rename and export through the slash commands', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'hello');
    await waitText(page, 'You said: hello');
    await waitIdle(page);
    await modelsKnown(page);
    await page.click('[data-model-button]');
    await page.waitForSelector('[data-model-picker]');
    await page.click('[data-model-id="velka-flash"]');
    await page.waitForSelector('[data-model-picker]', { state: 'detached' });
    assert.equal(await page.textContent('[data-model-button]'), 'Velka Flash');
    const setModel = await until(() => records(run.host).filter((r) => r.kind === 'recv' && r.text.includes('session/set_model')).at(-1));
    assert.match(setModel.text, /"modelId":"velka-flash"/);

    await page.fill('[data-prompt]', '/');
    await page.waitForSelector('[data-command="help"]');
    await expectNoAxeViolations(page, 'the command menu');
    await page.fill('[data-prompt]', '/ren');
    await page.waitForSelector('[data-command="rename"]');
    await page.press('[data-prompt]', 'Enter');
    await page.waitForSelector('[data-rename-dialog]');
    await settled(page);
    await expectNoAxeViolations(page, 'the rename dialog');
    await page.fill('[data-rename-input]', 'My Report: Q1/Q2!');
    await page.click('[data-rename-save]');
    await page.waitForSelector('[data-rename-dialog]', { state: 'detached' });
    await page.waitForFunction(() => document.querySelector('[data-session-title]')?.textContent === 'My Report: Q1/Q2!');

    await page.fill('[data-prompt]', '/export');
    const download = page.waitForEvent('download');
    await page.press('[data-prompt]', 'Enter');
    const file = await download;
    assert.equal(file.suggestedFilename(), 'session-my-report-q1-q2.json');
    const exported = JSON.parse(readFileSync(await file.path(), 'utf8'));
    assert.deepEqual(Object.keys(exported), ['session', 'messages', 'todos', 'exportedAt', 'source']);
    assert.equal(exported.session.title, 'My Report: Q1/Q2!');
    assert.equal(exported.source, 'sorvanti');
    await page.waitForFunction(() => document.querySelector('[data-notice]')?.textContent === 'Exported session-my-report-q1-q2.json');

    // The agent's command picked from the menu is sent by its own name, with what was typed after
    // the letters that found it; the composer says when its menu is open.
    assert.equal(await page.getAttribute('[data-prompt-combobox]', 'aria-expanded'), 'false');
    await page.fill('[data-prompt]', '/re the parser');
    await page.waitForSelector('[data-command="review"]', { timeout: LONG });
    assert.deepEqual(await page.$$eval('[data-command]', (es) => es.map((e) => e.getAttribute('data-command'))), ['rename', 'review']);
    assert.equal(await page.getAttribute('[data-prompt-combobox]', 'aria-expanded'), 'true');
    await expectNoAxeViolations(page, 'the command menu of two commands');
    await page.press('[data-prompt]', 'ArrowDown');
    await page.waitForSelector('[data-command="review"][aria-selected="true"]');
    await page.press('[data-prompt]', 'Enter');
    await waitText(page, 'You said: /review the parser');
    await waitIdle(page);
    const prompts = records(run.host).filter((r) => r.kind === 'recv' && r.text.includes('session/prompt'));
    assert.match(prompts.at(-1).text, /"text":"\/review the parser"/);
    assert.equal(await page.getAttribute('[data-prompt-combobox]', 'aria-expanded'), 'false');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('in Chinese: the same road with the Chinese texts, and a long answer with code and a table', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, errors } = await openPage(run.browser, run.host, { lang: 'zh', theme });
      await newTask(page);
      assert.equal(await page.getAttribute('[data-prompt]', 'placeholder'), '让 Velka 帮你做点什么……');
      const answer = [
        '## 构建结果',
        '',
        '下面是**测试**的汇总，以及一个 [链接](https://example.org/docs)。',
        '',
        '| 模块 | 状态 | 耗时 |',
        '|---|---|---|',
        '| core | 通过 | 1.2 s |',
        '| net | 失败 | 3.4 s |',
        '| ui | 通过 | 0.8 s |',
        '',
        '```cpp',
        'int main() {',
        '  return run_all_tests(/* parallel */ true) ? 0 : 1; // a long line that scrolls sideways instead of wrapping around',
        '}',
        '```',
        '',
        '1. 修复 `net` 模块',
        '2. 重新运行',
        '',
        '<img src="https://attacker.example/x.png"> ![图](https://attacker.example/leak.png)',
      ].join('\n');
      await send(page, `scenario:steps ${JSON.stringify([{ text: answer }])}`);
      await waitText(page, '重新运行');
      await waitIdle(page);
      assert.equal(await page.locator('[data-message-area] img').count(), 0, 'no picture of the answer is loaded');
      assert.equal(await page.locator('[data-markdown] table tbody tr').count(), 3);
      assert.equal(await page.textContent('[data-markdown] .md-code-label'), 'CPP');
      assert.match(await messageText(page), /回答已完成/);
      await page.screenshot({ path: join(shots, `browser-session-zh-${theme}.png`) });
      await send(page, 'permission');
      await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
      assert.equal(await page.textContent('[data-permission-prompt] h2'), '需要授权');
      assert.equal(await page.textContent('[data-permission="once"]'), '允许一次');
      await page.screenshot({ path: join(shots, `browser-session-permission-zh-${theme}.png`) });
      await page.click('[data-permission="once"]');
      await waitText(page, 'Permission outcome: proceed_once');
      await waitIdle(page);
      await page.setViewportSize({ width: 800, height: 600 });
      await page.screenshot({ path: join(shots, `browser-session-zh-${theme}-800.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

describe('the session road when the agent refuses', () => {
  const run = serveWithBrowser(() => agentDirs({ scenario: 'session/set_model=fail' }));

  test('a refused model change puts the agent\'s model back on the label and shows why', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await newTask(page);
    await send(page, 'hello');
    await waitIdle(page);
    await modelsKnown(page);
    await page.click('[data-model-button]');
    await page.click('[data-model-id="velka-flash"]');
    await page.waitForSelector('[data-notice]', { timeout: LONG });
    assert.match(await page.textContent('[data-notice]'), /set_model failed/);
    assert.equal(await page.textContent('[data-model-button]'), 'Velka Pro');
    // The agent takes no choice of sub-agent, so the menu offers none, and Enter on "/agent"
    // neither sends it nor answers with the program's refusal.
    await page.fill('[data-prompt]', '/ag');
    await page.waitForSelector('[data-command-menu]', { timeout: LONG });
    assert.equal(await page.$('[data-command="agent"]'), null);
    assert.match(await page.textContent('[data-command-menu]'), /No commands found\./);
    await page.fill('[data-prompt]', '/agent explorer');
    await page.press('[data-prompt]', 'Enter');
    assert.equal(await page.inputValue('[data-prompt]'), '/agent explorer');
    assert.doesNotMatch(await page.evaluate(() => document.querySelector('[data-notice]')?.textContent ?? ''), /config key/);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
