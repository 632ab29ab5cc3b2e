// The program's own WebKitGTK window on a data disk with no room left, with the fake agent: a
// first run with room (onboarding done, Chinese and the dark theme chosen) and its end; a start
// with the data folder on a full disk (a small tmpfs, filled up, mounted over it in a mount
// namespace of the program's own; skipped where user namespaces are not allowed): the window opens
// on the dashboard in the chosen language and theme, not on the onboarding; then room is made
// (what the run left on that disk goes back to the real folder, the filler removed) and the
// program starts again: every setting the page stored is still there, and the dashboard with it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fakeAgentEntry, namespacesAllowed, onADiskOfItsOwn, scratch } from './lib.mjs';
import { LONG, restyle, skip, startWindow } from './window_lib.mjs';

const namespaces = namespacesAllowed();

/**
 * Folds the web view's local-storage write-ahead log into its database, as WebKit does when it
 * closes the database (the page gone, its web process ended): the state a window closed some time
 * ago leaves. A run ended by a signal may leave the log beside the database instead.
 */
async function foldLocalStorage(dirs) {
  const folder = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop', 'webview', 'localstorage');
  const files = readdirSync(folder).filter((f) => f.endsWith('.localstorage'));
  assert.ok(files.length > 0, `no local-storage database in ${folder}: ${readdirSync(folder)}`);
  // The window's network process may hold the database a moment after the program has ended.
  const end = Date.now() + LONG;
  for (const f of files) {
    for (;;) {
      execFileSync('sqlite3', ['-cmd', '.timeout 20000', join(folder, f)], { input: 'PRAGMA wal_checkpoint(TRUNCATE);\n' });
      if (!existsSync(join(folder, `${f}-wal`))) break;
      assert.ok(Date.now() < end, `${f}: the write-ahead log is still there`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// What the page stored, but its server's address (the fake agent's port may change between runs).
const SETTINGS = `await waitFor('[data-view="dashboard"]');
  await waitFor('[data-connection-state="connected"]');
  const kept = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== 'velka.baseUrl') kept[key] = localStorage.getItem(key);
  }
  return { lang: document.documentElement.getAttribute('lang'), dark: document.documentElement.classList.contains('dark'),
    workspace: $('[data-workspace-name]').textContent.trim(), kept };`;

describe('the window on a data disk with no room left', {
  skip: skip || (namespaces ? false : 'user namespaces are not allowed here'),
}, () => {
  test('opens where the user was, and after room is made and a restart every stored setting is there', { timeout: 6 * LONG }, async () => {
    const dirs = scratch();
    const answerFile = join(dirs.root, 'dialog-answer.txt');
    const folder = join(dirs.root, 'Projects', 'full-disk');
    mkdirSync(folder, { recursive: true });
    writeFileSync(answerFile, `${folder}\n`);
    const env = { VELKA_BIN_PATH: fakeAgentEntry, SORVANTI_TEST_DIALOG_ANSWER_FILE: answerFile };
    let w;
    try {
      // A first run with room: onboarding with a picked folder, then Chinese and the dark theme.
      w = startWindow(dirs, env);
      await w.run(`
        await waitFor('[data-view="onboarding"]');
        await click('[data-mode-card="host"]');
        await waitFor('[data-onboarding-host]');
        await click('[data-onboarding-pick]');
        await until('the picked folder', () => $('[data-onboarding-folder]')?.value === ${JSON.stringify(folder)});
        await click('[data-onboarding-start]');
        await waitFor('[data-view="dashboard"]');
      `);
      assert.equal(await restyle(w, 'zh', 'dark'), 'zh-CN');
      const before = await w.run(SETTINGS);
      assert.equal(before.kept['velka.onboardingComplete'], '1');
      assert.equal(before.kept['velka.language'], 'zh');
      assert.equal(before.workspace, 'full-disk');
      await w.stop();
      await foldLocalStorage(dirs);

      // The same folders, the data disk full: the dashboard as the user left it, not the onboarding.
      w = startWindow(dirs, env, onADiskOfItsOwn(dirs, 'full-disk', { after: 'back' }).script);
      const full = await w.run(`
        await until('a view past the sign-in', () => $('[data-view="dashboard"], [data-view="onboarding"]'));
        if ($('[data-view="onboarding"]')) throw new Error('the onboarding on a full disk: ' + document.body.innerText.slice(0, 400));
        ${SETTINGS}`);
      assert.deepEqual(full, before);
      await w.stop();
      // The copy the run worked on (in the runtime folder, the scratch folder here) is gone.
      assert.deepEqual(readdirSync(dirs.root).filter((f) => f.startsWith('sorvanti-webview-')), []);

      // Room made, a restart: the same settings, the same dashboard.
      w = startWindow(dirs, env);
      const after = await w.run(`
        await until('a view past the sign-in', () => $('[data-view="dashboard"], [data-view="onboarding"]'));
        if ($('[data-view="onboarding"]')) throw new Error('the onboarding after room was made: ' + JSON.stringify({ ...localStorage }));
        ${SETTINGS}`);
      assert.deepEqual(after, before);
    } finally {
      await w?.stop();
      dirs.remove();
    }
  });
});
