// The two roads a user walks first, in the program's own WebKitGTK window under an X display
// (scripts/test runs ctest under xvfb-run), with the fake agent: the first run from sign-in
// through onboarding (a picked folder and preset) to the connected dashboard; and the session
// road: a new task, a prompt, the streamed answer, a permission answered, and a long answer
// with code and a table in Chinese, light and dark. The window is driven through its page-script
// test hook (SORVANTI_TEST_PAGE_SCRIPT: each script runs in the page and answers as JSON);
// folder pickers through the dialog hook. Screenshots of the whole screen go to the build
// folder's screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fakeAgentEntry, scratch } from './lib.mjs';
import { pastFirstRun, restyle, screenshot, skip, startWindow } from './window_lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? join(import.meta.dirname, '../../build'), 'screenshots');

// How sharp the left quarter of a screenshot is (beside a centred dialog): the spread of its
// edges, as the standard deviation of its Laplacian.
function sharpness(name) {
  const png = join(shots, name);
  const out = execFileSync('convert', [
    png, '-gravity', 'west', '-crop', '25%x100%+0+0', '+repage', '-colorspace', 'gray',
    '-define', 'convolve:scale=!', '-morphology', 'Convolve', 'Laplacian:0', '-format', '%[fx:standard_deviation]', 'info:',
  ]);
  return Number(String(out));
}

describe('the roads in the window', { skip }, () => {
  test('first run: sign-in, onboarding with a picked folder and preset, the connected dashboard', async () => {
    const dirs = scratch();
    const answerFile = join(dirs.root, 'dialog-answer.txt');
    const folder = join(dirs.root, 'Projects', 'window-first');
    mkdirSync(folder, { recursive: true });
    writeFileSync(answerFile, `${folder}\n`);
    const w = startWindow(dirs, { VELKA_BIN_PATH: fakeAgentEntry, SORVANTI_TEST_DIALOG_ANSWER_FILE: answerFile });
    try {
      // The hook answers what a script throws as its error, and values as JSON.
      await assert.rejects(w.run(`throw new Error('thrown on purpose');`), /in the page: thrown on purpose/);
      assert.deepEqual(await w.run(`return { origin: location.origin, n: [1, 2] };`), { origin: 'sorvanti://localhost', n: [1, 2] });
      await w.run(`
        await waitFor('[data-view="onboarding"]');
        await click('[data-mode-card="host"]');
        await waitFor('[data-onboarding-host]');
        await until('the allowed folders', () => $('[data-folders-allowed]'));
      `);
      screenshot('window-onboarding-en-light.png');
      const picked = await w.run(`
        await click('[data-onboarding-pick]');
        await until('the picked folder', () => $('[data-onboarding-folder]')?.value === ${JSON.stringify(folder)});
        await click('[data-preset="minimal"]');
        await click('[data-onboarding-start]');
        await waitFor('[data-view="dashboard"]');
        await waitFor('[data-connection-state="connected"]');
        return { name: $('[data-workspace-name]').textContent.trim(), done: localStorage.getItem('velka.onboardingComplete') };
      `);
      assert.deepEqual(picked, { name: 'window-first', done: '1' });
      screenshot('window-dashboard-en-light.png');
      // The same dashboard in Chinese and dark, after a reload: the workspace is still the one picked.
      assert.equal(await restyle(w, 'zh', 'dark'), 'zh-CN');
      const again = await w.run(`
        await waitFor('[data-view="dashboard"]');
        await waitFor('[data-connection-state="connected"]');
        return $('[data-workspace-name]').textContent.trim();
      `);
      assert.equal(again, 'window-first');
      screenshot('window-dashboard-zh-dark.png');
    } finally {
      await w.stop();
      dirs.remove();
    }
  });

  test('the session road: a new task, a streamed answer, a permission, a long answer in Chinese', async () => {
    const dirs = scratch();
    dirs.env.FAKE_AGENT_RECORD = join(dirs.root, 'agent.jsonl');
    const w = startWindow(dirs, { VELKA_BIN_PATH: fakeAgentEntry });
    const newTask = `
      await waitFor('[data-view="dashboard"]');
      await click('[data-tab="sessions"]');
      await click('[data-dashboard-header] [data-new-task]');
      await waitFor('[data-view="session"] [data-prompt]');
      await waitFor('[data-ready]');
    `;
    const send = (text) => `
      await type('[data-prompt]', ${JSON.stringify(text)});
      enter('[data-prompt]');
    `;
    const idle = `
      await until('the turn to end', () => $('[data-send]') && !$('[data-stop]'));
    `;
    try {
      // Straight to the dashboard: this test is about the session, not the first run.
      await pastFirstRun(w);
      const streamed = await w.run(`
        ${newTask}
        ${send('showcase')}
        await until('the answer', () => messageText().includes('The review found nothing.'));
        ${idle}
        // The title comes from the first prompt, renamed beside the turn: it may land after it.
        await until('the title from the prompt', () => $('[data-session-title]')?.textContent === 'showcase', 30000).catch(() => null);
        // The message list draws only what is in view: the tool calls come before the answer's
        // end, so they are counted with the list at its top.
        await until('the tool calls', () => {
          $('[data-message-area]').scrollTop = 0;
          return document.querySelectorAll('[data-part="tool"]').length >= 3;
        }, 30000).catch(() => null);
        return {
          title: $('[data-session-title]').textContent,
          tools: document.querySelectorAll('[data-part="tool"]').length,
          todos: document.querySelectorAll('#sidebar-progress [data-todo-status="completed"]').length,
        };
      `);
      assert.equal(streamed.title, 'showcase');
      assert.ok(streamed.tools >= 3, `tool calls: ${streamed.tools}`);
      assert.equal(streamed.todos, 3);
      screenshot('window-session-en-light.png');

      const heading = await w.run(`
        ${send('permission')}
        await waitFor('[data-permission-prompt]');
        await until('the blur behind the prompt in place', () =>
          !document.getAnimations().some((a) => a.transitionProperty === 'filter' || a.animationName === 'modal-backdrop-in'));
        return $('[data-permission-prompt] h2').textContent;
      `);
      assert.equal(heading, 'Permission Required');
      // The session behind the prompt is blurred, not only dimmed: dimming alone keeps 60 % of
      // its edges. The screen is read again until the blur is drawn (a busy window draws late).
      const sharp = sharpness('window-session-en-light.png');
      let behind;
      for (const end = Date.now() + 60_000; ; ) {
        screenshot('window-session-permission-en-light.png');
        behind = sharpness('window-session-permission-en-light.png');
        if (behind < sharp * 0.35 || Date.now() > end) break;
        await new Promise((r) => setTimeout(r, 500));
      }
      assert.ok(behind < sharp * 0.35, `the session behind the prompt is blurred: edges ${behind} against ${sharp} before`);
      await w.run(`
        await click('[data-permission="once"]');
        await until('the prompt to close', () => !$('[data-permission-prompt]'));
        await until('the outcome', () => messageText().includes('Permission outcome: proceed_once'));
        ${idle}
      `);
      const answers = readFileSync(dirs.env.FAKE_AGENT_RECORD, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
        .filter((r) => r.kind === 'answer' && r.method === 'session/request_permission')
        .map((r) => r.result?.outcome);
      assert.deepEqual(answers, [{ outcome: 'selected', optionId: 'proceed_once' }]);

      // A long answer with a heading, a table, code and a list, streamed in Chinese.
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
        '  return run_all_tests(/* parallel */ true) ? 0 : 1; // 一行很长的代码，横向滚动而不是折行显示',
        '}',
        '```',
        '',
        ...Array.from({ length: 12 }, (_, i) => `${i + 1}. 第 ${i + 1} 步：检查 \`net\` 模块的第 ${i + 1} 个用例，并记录它的输出与耗时。`),
        '',
        '全部步骤完成后重新运行。',
      ].join('\n');
      for (const theme of ['light', 'dark']) {
        assert.equal(await restyle(w, 'zh', theme), 'zh-CN');
        const shown = await w.run(`
          ${newTask}
          ${send(`scenario:steps ${JSON.stringify([{ text: answer }])}`)}
          await until('the long answer', () => messageText().includes('全部步骤完成后重新运行'));
          ${idle}
          // Its blocks are laid out a few at a time, plain text until then.
          await until('the answer laid out', () => !$('[data-pending-block]'));
          return {
            placeholder: $('[data-prompt]').getAttribute('placeholder'),
            rows: document.querySelectorAll('[data-markdown] table tbody tr').length,
            label: $('[data-markdown] .md-code-label')?.textContent,
            items: document.querySelectorAll('[data-markdown] ol li').length,
            theme: document.documentElement.getAttribute('data-theme'),
            background: getComputedStyle(document.body).backgroundColor,
          };
        `);
        const { background, ...rest } = shown;
        assert.deepEqual(rest, { placeholder: '让 Velka 帮你做点什么……', rows: 3, label: 'CPP', items: 12, theme });
        // The page's own background of that theme (the gray scale's first step).
        assert.equal(background, theme === 'dark' ? 'rgb(17, 17, 17)' : 'rgb(252, 252, 252)');
        screenshot(`window-session-zh-${theme}.png`);
        // The middle of the answer: the table and the code block.
        await w.run(`
          const t = $('[data-markdown] table');
          t.scrollIntoView({ block: 'start' });
        `);
        screenshot(`window-session-zh-${theme}-table.png`);
      }
    } finally {
      await w.stop();
      dirs.remove();
    }
  });
});
