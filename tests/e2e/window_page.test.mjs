// The interface in the program's own WebKitGTK window under an X display (CTest runs this test
// on a display of its own): the sign-in view without a CLI, while signing in and once signed in,
// in the light and the dark theme, in English and in Chinese, checked on screenshots of the
// whole screen (kept in the build folder's screenshots/ for a person to look at).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { appProgram, fakeAgentEntry, scratch } from './lib.mjs';
import { endedWith } from './window_lib.mjs';

const binaryDir = process.env.SORVANTI_BINARY_DIR ?? join(import.meta.dirname, '../../build');
const shots = join(binaryDir, 'screenshots');
mkdirSync(shots, { recursive: true });
const skip = process.env.DISPLAY ? false : 'no X display (scripts/test runs this under xvfb-run)';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function screenshot(path) {
  execFileSync(join(binaryDir, 'sorvanti_screenshot'), [path], { env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
}

// The share of the window's pixels that have exactly this colour.
function share(png, colour, area = '1180x800+0+0') {
  const out = execFileSync('convert', [
    png, '-crop', area, '+repage', '-fill', 'black', '+opaque', colour, '-fill', 'white', '-opaque', colour,
    '-format', '%[fx:mean]', 'info:',
  ]);
  return Number(String(out));
}

function pixel(png, x, y) {
  const out = String(execFileSync('convert', [png, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']));
  const m = /\((\d+),(\d+),(\d+)/.exec(out.split('\n')[1]);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

// Screenshots until `ready` holds for one, within the deadline; fails at once when the
// program has ended.
async function waitForScreen(path, ready, window, deadlineMs = 180_000) {
  const end = Date.now() + deadlineMs;
  let last = null;
  while (Date.now() < end) {
    if (window?.gone()) throw new Error(`the program ended: ${endedWith(window.stderr())}`);
    try {
      screenshot(path);
      last = ready(path);
      if (last === true) return;
    } catch (e) {
      last = String(e);
    }
    await sleep(500);
  }
  throw new Error(`the screen did not get ready: ${last}`);
}

function startWindow(dirs, env = {}) {
  const child = spawn(appProgram, [], { env: { ...dirs.env, ASAN_OPTIONS: 'detect_leaks=0', ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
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
    gone: () => gone,
    async stop() {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 15_000);
      await exited;
      clearTimeout(t);
    },
  };
}

// The page's local storage in the window's website data folder: WebKit keeps one SQLite file
// per origin (localstorage/<origin>.localstorage), values as UTF-16 text.
function localStorageFile(dirs) {
  const stack = [join(dirs.root, 'data', 'com.sorvanti.desktop', 'webview')];
  while (stack.length) {
    const dir = stack.pop();
    if (!existsSync(dir)) continue;
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) stack.push(p);
      else if (name.endsWith('.localstorage')) return p;
    }
  }
  return null;
}

function utf16Hex(text) {
  return Buffer.from(text, 'utf16le').toString('hex');
}

function seedLocalStorage(file, entries) {
  const sql = Object.entries(entries)
    .map(([k, v]) => `INSERT OR REPLACE INTO ItemTable (key, value) VALUES ('${k}', X'${utf16Hex(v)}');`)
    .join('\n');
  // The window's web processes may still hold the file for a moment after the program ended.
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', file], { input: sql });
}

// Light and dark as the page draws them (steps of the gray and blue scales): the page, the
// box that says the CLI is missing, the name under the logo, the onboarding view's link.
const LIGHT = { bg: [252, 252, 252], box: '#f9f9f9', name: '#202020' };
const DARK = { bg: [17, 17, 17], box: '#191919', name: '#eeeeee' };
const near = (a, b) => a && a.every((v, i) => Math.abs(v - b[i]) <= 2);

describe('the interface in the window', { skip }, () => {
  test('sign-in failure without an agent: light and dark, English and Chinese', async () => {
    const dirs = scratch();
    try {
      const cases = [
        { name: 'en-light', gtk: 'Adwaita', look: LIGHT, seed: null },
        { name: 'en-dark', gtk: 'Adwaita', look: DARK, seed: { 'velka.themePref': 'dark' } },
        { name: 'zh-light', gtk: 'Adwaita', look: LIGHT, seed: { 'velka.themePref': 'light', 'velka.language': 'zh' } },
        { name: 'zh-dark', gtk: 'Adwaita', look: DARK, seed: { 'velka.themePref': 'dark', 'velka.language': 'zh' } },
      ];
      for (const c of cases) {
        if (c.seed) {
          const file = localStorageFile(dirs);
          assert.ok(file, 'the first run left its local storage behind');
          seedLocalStorage(file, c.seed);
        }
        const png = join(dirs.root, `${c.name}.png`);
        const w = startWindow(dirs, { GTK_THEME: c.gtk });
        try {
          await waitForScreen(
            png,
            (p) => {
              const bg = pixel(p, 12, 12);
              if (!near(bg, c.look.bg)) return `background ${bg}`;
              const box = share(p, c.look.box);
              return box > 0.01 ? true : `no-CLI box share ${box}`;
            },
            w,
          );
        } finally {
          await w.stop();
        }
        copyFileSync(png, join(shots, `window-login-${c.name}.png`));
      }
    } finally {
      dirs.remove();
    }
  });

  test('signing in, then signed in with the fake agent: light and dark, English and Chinese', async () => {
    const dirs = scratch();
    try {
      const cases = [
        { name: 'en-light', look: LIGHT, seed: null },
        { name: 'en-dark', look: DARK, seed: { 'velka.themePref': 'dark' } },
        { name: 'zh-light', look: LIGHT, seed: { 'velka.themePref': 'light', 'velka.language': 'zh' } },
        { name: 'zh-dark', look: DARK, seed: { 'velka.themePref': 'dark', 'velka.language': 'zh' } },
      ];
      for (const c of cases) {
        if (c.seed) {
          const file = localStorageFile(dirs);
          assert.ok(file, 'the first run left its local storage behind');
          seedLocalStorage(file, { ...c.seed, 'velka.onboardingComplete': '0' });
        }
        // The agent gets ready only once the window has been seen while it signs in, however
        // long the window takes to show.
        const mayBeReady = join(dirs.root, `agent-may-be-ready-${c.name}`);
        const w = startWindow(dirs, {
          GTK_THEME: 'Adwaita',
          VELKA_BIN_PATH: fakeAgentEntry,
          FAKE_AGENT_SCENARIO: `ready_after_file=${mayBeReady}`,
        });
        const signing = join(dirs.root, `signing-${c.name}.png`);
        const signed = join(dirs.root, `signed-${c.name}.png`);
        try {
          // signing in: the page's background, the name drawn, no box, not yet onboarding
          await waitForScreen(
            signing,
            (p) => {
              const bg = pixel(p, 12, 12);
              if (!near(bg, c.look.bg)) return `background ${bg}`;
              if (share(p, c.look.box) > 0.01) return 'a box is shown';
              if (share(p, c.look.name, '200x50+490+90') > 0.02) return 'already signed in';
              return share(p, c.look.name) > 0 ? true : 'the name is not drawn yet';
            },
            w,
          );
          writeFileSync(mayBeReady, '');
          // signed in: the onboarding view, whose header (logo, name) sits at the top of the page
          // where the sign-in screen has nothing
          await waitForScreen(
            signed,
            (p) => {
              const bg = pixel(p, 12, 12);
              if (!near(bg, c.look.bg)) return `background ${bg}`;
              return share(p, c.look.name, '200x50+490+90') > 0.02 ? true : 'no onboarding header yet';
            },
            w,
          );
        } catch (e) {
          // the last screen seen, for a person to look at
          for (const p of [signed, signing]) {
            if (existsSync(p)) {
              copyFileSync(p, join(shots, `window-failed-${c.name}.png`));
              break;
            }
          }
          throw e;
        } finally {
          await w.stop();
        }
        copyFileSync(signing, join(shots, `window-signing-in-${c.name}.png`));
        copyFileSync(signed, join(shots, `window-signed-in-${c.name}.png`));
      }
    } finally {
      dirs.remove();
    }
  });
});
