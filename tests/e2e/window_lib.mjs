// Driving the program's own WebKitGTK window in tests: the window started with its page-script
// hook (SORVANTI_TEST_PAGE_SCRIPT: each script runs in the page and answers as JSON), helpers every
// script gets, a reload into another language and theme, and screenshots of the whole screen into
// the build folder's screenshots/ for a person to look at.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { appProgram } from './lib.mjs';

const binaryDir = process.env.SORVANTI_BINARY_DIR ?? join(import.meta.dirname, '../../build');
const shots = join(binaryDir, 'screenshots');
mkdirSync(shots, { recursive: true });
export const skip = process.env.DISPLAY ? false : 'no X display (scripts/test runs this under xvfb-run)';
// The window under the sanitizers on a loaded machine: starts and agent answers are slow.
export const LONG = 180_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first line of a sanitizer's report: the address sanitizer's, or the undefined-behaviour
// sanitizer's "<file>:<line>:<column>: runtime error: ...".
const SANITIZER_REPORT = /^(==\d+==ERROR: |\S+: runtime error: )/m;

/** What to say of a program that ended: a sanitizer's report whole, from its first line (its
 *  stacks are what tell the fault), else the end of what the program wrote. */
export function endedWith(stderr) {
  const report = stderr.search(SANITIZER_REPORT);
  return report >= 0 ? stderr.slice(report, report + 20_000) : stderr.slice(-2000);
}

export function screenshot(name) {
  execFileSync(join(binaryDir, 'sorvanti_screenshot'), [join(shots, name)], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  });
}

// Helpers every script gets: waiting with a deadline, clicks, typing into a text field.
export const PRELUDE = `
const until = async (what, fn, ms = ${LONG}) => {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try { v = fn(); } catch { v = null; }
    if (v) return v;
    if (Date.now() > end) throw new Error('not in time: ' + what + '; the page shows: ' + document.body.innerText.slice(0, 1500));
    await new Promise((r) => setTimeout(r, 100));
  }
};
const $ = (sel) => document.querySelector(sel);
const waitFor = (sel, ms) => until(sel, () => $(sel), ms);
const click = async (sel, ms) => { const e = await until(sel + ' (enabled)', () => { const x = $(sel); return x && !x.disabled ? x : null; }, ms); e.click(); };
const type = async (sel, text) => {
  const e = await waitFor(sel);
  const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, text);
  e.dispatchEvent(new Event('input', { bubbles: true }));
};
const enter = (sel) => $(sel).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
const messageText = () => $('[data-message-area]')?.textContent ?? '';
`;

// The program (or `program`, a script that runs it) with the page-script hook.
export function startWindow(dirs, env = {}, program = appProgram) {
  const hook = join(dirs.root, 'page-script.js');
  const child = spawn(program, [], {
    env: { ...dirs.env, ASAN_OPTIONS: 'detect_leaks=0', GTK_THEME: 'Adwaita', SORVANTI_TEST_PAGE_SCRIPT: hook, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let gone = false;
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      gone = true;
      resolve({ code, signal });
    }),
  );
  return {
    stderr: () => stderr,
    // Runs `body` in the page as an async function's body; answers its value, throws what it threw.
    async run(body, timeout = LONG + 30_000) {
      const out = `${hook}.out`;
      if (existsSync(out)) unlinkSync(out);
      writeFileSync(`${hook}.tmp`, PRELUDE + body);
      renameSync(`${hook}.tmp`, hook);
      const end = Date.now() + timeout;
      while (!existsSync(out)) {
        if (gone) throw new Error(`the program ended: ${endedWith(stderr)}`);
        if (Date.now() > end) throw new Error(`the page did not answer in time: ${body.slice(0, 200)}`);
        await sleep(100);
      }
      const answer = JSON.parse(readFileSync(out, 'utf8'));
      unlinkSync(out);
      if ('error' in answer) throw new Error(`in the page: ${answer.error}`);
      return answer.ok;
    },
    async stop() {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 15_000);
      await exited;
      clearTimeout(t);
    },
  };
}

// Sets the stored language and theme and reloads the page; resolves once the new page is up.
export async function restyle(w, lang, theme) {
  await w.run(`
    localStorage.setItem('velka.language', ${JSON.stringify(lang)});
    localStorage.setItem('velka.themePref', ${JSON.stringify(theme)});
    window.__reloaded = true;
    setTimeout(() => location.reload(), 50);
  `);
  // The hook may pick this up in the old document just before the reload replaces it: the
  // script then ends unanswered ("no longer reachable") and runs again in the new page.
  for (let attempt = 1; ; attempt++) {
    try {
      return await w.run(`await until('the reloaded page', () => !window.__reloaded && $('[data-view]'));
        return document.documentElement.getAttribute('lang');`);
    } catch (e) {
      if (attempt === 5 || !/no longer reachable/.test(String(e.message))) throw e;
    }
  }
}

// Straight to the dashboard, in English and the light theme: the first run marked done and the
// page reloaded.
export async function pastFirstRun(w) {
  await w.run(`
    await waitFor('[data-view]');
    localStorage.setItem('velka.onboardingComplete', '1');
  `);
  return restyle(w, 'en', 'light');
}
