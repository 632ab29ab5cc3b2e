// The session store's faults as a user meets them, over `sorvanti --serve` with the fake agent in
// headless chromium. A data disk with no room left (a small tmpfs, filled up, mounted over the
// data folder in a mount namespace of the program's own; skipped where user namespaces are not
// allowed): the page opens, and opens again on a reload, on the dashboard, never on a sign-in
// failure; the save banner takes a row of its own, so that New task, the workspace switcher and
// the session's back button are each pressed with it shown (at 800x600 and wide) and do what they
// do. A journal damaged in its middle (a segment the program left behind, one byte changed) with
// a later segment intact: the page says once, in both languages, which history was set aside and
// where it is kept, and the turn that ended in the later segment is shown; the notice is told
// again after a restart until it is dismissed, and dismissed, it stays away after a reload
// and a restart. A data disk with room for a few turns but not for the whole store file (a large
// store from a run with room, then the data folder on a small tmpfs): the store cannot fold its
// journal into the file, nor starts to (it writes nothing of a file it has no room for, and the
// disk's free room is never taken), ten turns end with no save banner, the calendar's writes go
// through, and after a kill -9, room made and a restart, all ten answers are there. A program on
// such a disk, stopped, leaves nothing running.
// Screenshots in both themes and languages.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, statfsSync, statSync, watch, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  agentDirs,
  appProgram,
  callCommand,
  dashboardShown,
  expectNoAxeViolations,
  launchBrowser,
  namespacesAllowed,
  newestLogTail,
  onADiskOfItsOwn,
  openPage,
  reloadSettled,
  sessionSteps,
  settled,
  startServe,
  viewShown,
} from './lib.mjs';

const namespaces = namespacesAllowed();

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
// Waits on a machine loaded far past its cores.
const T = 120_000;
const { newTask, send, waitText, waitIdle, until } = sessionSteps(T);
const SIZES = [
  { width: 800, height: 600 },
  { width: 1400, height: 900 },
];

/** The program's data folder under a scratch folder. */
const dataFolder = (dirs) => join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');

/** Ends a program as a crash or a kill does: nothing is folded, the journal stays. */
async function kill(host) {
  host.child.kill('SIGKILL');
  await host.exited;
}

/** Ends a program the ordinary way, keeping its folders. */
async function stop(host) {
  host.child.kill('SIGTERM');
  await host.exited;
}

/**
 * A program whose data disk has only `room` left, run as onADiskOfItsOwn does; once it has ended
 * (`killOnASmallDisk`), what its disk held is in the stage folder.
 */
const onASmallDisk = (dirs, room) => onADiskOfItsOwn(dirs, 'small-disk', { room, after: 'stage' });

const pidOnASmallDisk = (stage) => Number(readFileSync(`${stage}.pid`, 'utf8').trim());

/** Kills the program of onASmallDisk as a crash does, and waits until its disk is copied out. */
async function killOnASmallDisk(host, stage) {
  process.kill(pidOnASmallDisk(stage), 'SIGKILL');
  await host.exited;
}

/** The log of the program of onASmallDisk, read on its disk through its own view of the files. */
const logOnASmallDisk = (dirs, stage) =>
  newestLogTail(`/proc/${pidOnASmallDisk(stage)}/root${join(dataFolder(dirs), 'logs')}`, 1e6);

// The journal segments in the data folder, oldest first.
const segmentsIn = (data) => readdirSync(data).filter((f) => /^velka-store\.json\.journal-\d+$/.test(f)).sort();

/** Where each whole entry of a journal segment lies: its kind ("J" or "T") and its body's bytes. */
function journalSpans(bytes) {
  const out = [];
  for (let pos = 0; pos < bytes.length; ) {
    const eol = bytes.indexOf(0x0a, pos);
    if (eol < 0) break;
    const head = bytes.toString('utf8', pos, eol).split(' ');
    const length = Number(head.at(-1));
    const start = eol + 1;
    if (!Number.isInteger(length) || start + length > bytes.length) break;
    out.push({ kind: head[0], head, start, end: start + length });
    pos = start + length + 1;
  }
  return out;
}

// The whole records of a journal segment (its "J" entries; a part's added text is skipped).
function journalRecords(bytes) {
  const out = [];
  for (const { kind, start, end } of journalSpans(bytes)) {
    if (kind !== 'J') continue;
    try {
      out.push(JSON.parse(bytes.toString('utf8', start, end)));
    } catch {
      // a record cut short by the kill
    }
  }
  return out;
}

/**
 * The parts a journal holds, each with its text as a replay makes it: its whole record ("J" of the
 * parts' list), then each text added to it ("T": the part's index, the byte offset the text
 * goes on from, and the bytes). The store may write an answer's text in pieces.
 */
function journalParts(bytes) {
  const parts = new Map();
  for (const { kind, head, start, end } of journalSpans(bytes)) {
    if (kind === 'J' && Number(head[2]) === 2) {
      try {
        parts.set(Number(head[3]), JSON.parse(bytes.toString('utf8', start, end)));
      } catch {
        // a record cut short by the kill
      }
    } else if (kind === 'T') {
      const part = parts.get(Number(head[2]));
      if (part && typeof part.text === 'string') {
        const offset = Number(head[3]);
        part.text = Buffer.concat([Buffer.from(part.text).subarray(0, offset), bytes.subarray(start, end)]).toString('utf8');
      }
    }
  }
  return [...parts.values()];
}

/** Fails unless the element of `selector` gets a press at its centre (nothing lies over it). */
async function reachable(page, selector, what) {
  const top = await page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { ok: !!hit && (hit === e || e.contains(hit)), hit: hit ? hit.outerHTML.slice(0, 160) : null };
  });
  assert.ok(top.ok, `${what} is covered by ${top.hit}`);
}

describe('a data disk with no room left', { skip: namespaces ? false : 'user namespaces are not allowed here' }, () => {
  let dirs;
  let host;
  let browser;
  let page;
  const errors = [];

  before(async () => {
    // A first run on a disk with room: signed in, a session with a turn.
    dirs = agentDirs();
    host = await startServe([], dirs, appProgram);
    browser = await launchBrowser();
    ({ page } = await openPage(browser, host, { size: SIZES[1] }));
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await newTask(page);
    await send(page, 'before the disk filled up');
    await waitText(page, 'You said: before the disk filled up');
    await waitIdle(page);
    await stop(host);
    // The same folders, the disk now full.
    host = await startServe([], dirs, onADiskOfItsOwn(dirs, 'full-disk').script);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  /** The page shows the dashboard or a session, with no sign-in failure; answers which. */
  async function signedIn(when) {
    const seen = await page.waitForFunction(
      () =>
        document.querySelector('[data-view="dashboard"], [data-view="session"]')?.getAttribute('data-view') ??
        (/Authentication Failed/.test(document.body.innerText) ? document.body.innerText : null),
      null,
      { timeout: T },
    );
    const which = await seen.jsonValue();
    assert.ok(which === 'dashboard' || which === 'session', `${when}: a sign-in failure: ${which.slice(0, 400)}`);
    if (which === 'session') await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: T });
    else await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    const text = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(text, /Authentication Failed|velka-workspaces\.json/, `${when}: ${text.slice(0, 400)}`);
    assert.equal(await page.$('[data-view="login"]'), null, when);
    return which;
  }

  test('the page opens, and opens again on a reload, where it was, never on a sign-in failure', async () => {
    // The served page is at the same address as before (its port is remembered), so the page's
    // own settings are still there: it goes back to the session it showed.
    // The store finds at start that it cannot save: the banner says so. (The new address differs
    // from the old one only in its token, after the "#": a page left there would not load again.)
    await page.goto('about:blank');
    await page.goto(host.url);
    for (const round of ['opened', 'reloaded']) {
      await signedIn(round);
      const banner = await page.waitForSelector('[data-store-save-banner]', { timeout: T });
      assert.match(await banner.textContent(), /No space left on device/);
      if (round === 'opened') await page.reload();
    }
  });

  test('with the save banner shown, New task, the workspace switcher and the back button do what they do', async () => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await reloadSettled(page, T);
      const label = `${size.width}x${size.height}`;
      if ((await signedIn(label)) === 'session') {
        await reachable(page, '[data-view="session"] [data-back]', `${label}: the session's back button`);
        await page.click('[data-view="session"] [data-back]');
      }
      await dashboardShown(page, host, T);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      // New task: a session is made, which cannot be saved: the banner comes, naming the folder and
      // the cause, and the session opens all the same.
      await reachable(page, '[data-dashboard-header] [data-new-task]', `${label}: New task`);
      await newTask(page);
      const banner = await page.waitForSelector('[data-store-save-banner]', { timeout: T });
      const said = await banner.textContent();
      assert.match(said, /No space left on device/, said);
      assert.ok(said.includes(dataFolder(dirs)), said);
      await send(page, `typed on a full disk at ${label}`);
      await waitText(page, `You said: typed on a full disk at ${label}`);
      await waitIdle(page);
      await settled(page);
      await page.screenshot({ path: join(shots, `store-faults-full-disk-session-${label}.png`) });
      // The session's back button leads back to the dashboard, the banner still shown.
      await reachable(page, '[data-view="session"] [data-back]', `${label}: the session's back button`);
      await page.click('[data-view="session"] [data-back]');
      await viewShown(page, host, 'dashboard', T);
      assert.ok(await page.isVisible('[data-store-save-banner]'), `${label}: the banner stays while the disk is full`);
      // The workspace switcher opens the picker, which lists the starter workspace.
      await reachable(page, '[data-dashboard-header] [data-workspace-switch]', `${label}: the workspace switcher`);
      await page.click('[data-dashboard-header] [data-workspace-switch]');
      await page.waitForSelector('[data-workspace-picker] [data-workspace-row]', { timeout: T });
      await settled(page);
      await page.screenshot({ path: join(shots, `store-faults-full-disk-picker-${label}.png`) });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: T });
      await settled(page);
      await page.screenshot({ path: join(shots, `store-faults-full-disk-dashboard-${label}.png`) });
      await expectNoAxeViolations(page, `the dashboard with the save banner at ${label}`);
    }
    assert.deepEqual(errors, []);
  });

  test('the save banner in both languages and themes', async () => {
    for (const [lang, theme] of [['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.evaluate(([l, t]) => {
          localStorage.setItem('velka.language', l);
          localStorage.setItem('velka.themePref', t);
        }, [lang, theme]);
        await reloadSettled(page, T);
        if ((await signedIn(`${lang} ${theme}`)) === 'session') await page.click('[data-view="session"] [data-back]');
        await dashboardShown(page, host, T);
        await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
        const banner = await page.waitForSelector('[data-store-save-banner]', { timeout: T });
        assert.match(await banner.textContent(), lang === 'zh' ? /会话无法保存/ : /Sessions could not be saved/);
        await reachable(page, '[data-dashboard-header] [data-new-task]', `${lang} ${theme}: New task`);
        await settled(page);
        await page.screenshot({ path: join(shots, `store-faults-full-disk-${lang}-${theme}-${size.width}x${size.height}.png`) });
        await expectNoAxeViolations(page, `the save banner, ${lang}, ${theme}`);
      }
    }
  });
});

describe('a data disk with room for the journal but not for the whole file', { skip: namespaces ? false : 'user namespaces are not allowed here' }, () => {
  const TURNS = 10;
  // Answers of the fake agent: `count` chunks of `size` bytes of "x".
  const flood = (count, size) => `scenario:flood count=${count} size=${size}`;
  let dirs;
  let host;
  let browser;
  let stage;

  before(async () => {
    // A first run with room: two long answers make a store file of about 4 MB (folded at the stop).
    dirs = agentDirs();
    browser = await launchBrowser();
    host = await startServe([], dirs, appProgram);
    const { page } = await openPage(browser, host, { size: SIZES[1] });
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await newTask(page);
    for (let n = 0; n < 2; n++) {
      await send(page, flood(40, 50_000));
      await waitIdle(page);
    }
    await page.close();
    await stop(host);
    const file = statSync(join(dataFolder(dirs), 'velka-store.json')).size;
    assert.ok(file > 3_900_000, `the store file after the first run: ${file} bytes`);
    // The same folders on a disk with 2 MB left: room for the entries of many turns, not for a new
    // store file beside the old one.
    let script;
    ({ script, stage } = onASmallDisk(dirs, '2M'));
    host = await startServe([], dirs, script);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the fold is blocked, ten turns end with no save banner, and after a kill and room all ten are there', async () => {
    const { page } = await openPage(browser, host, { size: SIZES[1] });
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    // The small disk as the program sees it: every file made in its data folder, and its least
    // free room, from here to the kill.
    const smallData = `/proc/${pidOnASmallDisk(stage)}/root${dataFolder(dirs)}`;
    const made = [];
    const watcher = watch(smallData, (_, name) => name && made.push(name)).unref();
    const room = () => {
      const s = statfsSync(smallData);
      return s.bavail * s.bsize;
    };
    let leastRoom = room();
    const sampler = setInterval(() => {
      leastRoom = Math.min(leastRoom, room());
    }, 5).unref();
    // The page notes every save banner from here on, also one that comes and goes between looks.
    await page.evaluate(() => {
      window.__saveBanners = 0;
      const seen = () => {
        if (document.querySelector('[data-store-save-banner]')) window.__saveBanners += 1;
      };
      seen();
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
    });
    // A long answer (700 KB, over an eighth of the file) makes the journal due to be folded once
    // the store is still; the fold needs room for the whole file and fails.
    await newTask(page);
    await send(page, flood(14, 50_000));
    await waitIdle(page);
    await until(() => /could not be folded|Failed to save the session store/.test(logOnASmallDisk(dirs, stage)), 'a fold tried').catch((e) => {
      throw new Error(`${e.message}; the log: ${logOnASmallDisk(dirs, stage).slice(-3000)}`);
    });
    // Ten turns in a session of their own, each waited for to its end.
    await page.click('[data-view="session"] [data-back]');
    await dashboardShown(page, host, T);
    await newTask(page);
    for (let n = 1; n <= TURNS; n++) {
      await send(page, `turn ${n} on a small disk`);
      await waitText(page, `You said: turn ${n} on a small disk`);
      await waitIdle(page);
      assert.ok(!(await page.$('[data-store-save-banner]')), `the save banner after turn ${n}`);
    }
    const sessionId = await page.getAttribute('[data-session-title]', 'data-session-id');
    assert.equal(await page.evaluate(() => window.__saveBanners), 0, 'a save banner was shown during the turns');
    assert.deepEqual(await callCommand(host, 'velka_store_save_state'), { error: null, folder: dataFolder(dirs) });
    await page.close();
    // No fold was started: no file of one was made, and the free room stayed for the other writers.
    clearInterval(sampler);
    watcher.close();
    assert.deepEqual(made.filter((name) => name.includes('tmp-fold')), [], 'a fold started to write its file');
    assert.ok(leastRoom > 128 * 1024, `the small disk's free room fell to ${leastRoom} bytes`);
    assert.doesNotMatch(logOnASmallDisk(dirs, stage), /database or disk is full/);
    // The store writes a moment after the page shows the turn, and may write the answer's text in
    // pieces: the kill waits until the small disk's journal holds the tenth answer's part whole,
    // its pieces joined as a replay joins them.
    const journal = () => Buffer.concat(segmentsIn(smallData).map((f) => readFileSync(join(smallData, f))));
    await until(
      () => journalParts(journal()).some((r) => r.sessionId === sessionId && r.text === `You said: turn ${TURNS} on a small disk`),
      `turn ${TURNS} in the small disk's journal`,
    ).catch((e) => {
      const tail = journalRecords(journal()).slice(-6).map((r) => JSON.stringify(r).slice(0, 300));
      throw new Error(`${e.message}; segments ${segmentsIn(smallData).join(', ')}; the last records: ${tail.join(' | ')}`);
    });
    await killOnASmallDisk(host, stage);
    // Room: the data folders as the small disk left them, back on the scratch disk; a normal start.
    rmSync(dirs.env.XDG_DATA_HOME, { recursive: true, force: true });
    cpSync(stage, dirs.env.XDG_DATA_HOME, { recursive: true });
    host = await startServe([], dirs, appProgram);
    const messages = await callCommand(host, 'velka_session_messages', { sessionId });
    const said = messages
      .flatMap((m) => m.parts)
      .map((p) => p.text ?? '')
      .join('\n');
    for (let n = 1; n <= TURNS; n++) assert.ok(said.includes(`You said: turn ${n} on a small disk`), `turn ${n} after the restart: ${said.slice(0, 2000)}`);
    const again = await openPage(browser, host, { size: SIZES[1] });
    await again.page.click('[data-tab="sessions"]');
    await again.page.click(`[data-session-row="${sessionId}"]`, { timeout: T });
    await viewShown(again.page, host, 'session', T);
    for (let n = 1; n <= TURNS; n++) await waitText(again.page, `You said: turn ${n} on a small disk`);
    await again.page.close();
  });
});

describe('a journal damaged in its middle', () => {
  let dirs;
  let host;
  let browser;
  const sessionIds = [];

  // Starts the program on the scratch folders.
  const start = async () => (host = await startServe([], dirs, appProgram));

  before(async () => {
    dirs = agentDirs();
    // A store file large enough that the journal of a few turns stays beside it (the store folds
    // a journal into the file when it has grown to a share of it).
    const data = dataFolder(dirs);
    mkdirSync(data, { recursive: true });
    const archive = {
      sessions: [{ id: 'archive', title: 'Archive', directory: '/nowhere', createdAt: 1, updatedAt: 1, status: 'idle', modelId: null, modeId: null }],
      messages: [],
      parts: [
        {
          id: 'archive-text',
          messageId: 'archive-message',
          sessionId: 'archive',
          type: 'text',
          text: 'x'.repeat(2_000_000),
          state: null,
          payload: null,
          updatedAt: 1,
        },
      ],
      todos: [],
      permissions: [],
    };
    writeFileSync(join(data, 'velka-store.json'), JSON.stringify(archive, null, 2));
    browser = await launchBrowser();
    // Two programs, each with a turn in a session of its own, each killed: two journal segments.
    for (const words of ['the first turn', 'the second turn']) {
      await start();
      const { page } = await openPage(browser, host);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      await newTask(page);
      await page.fill('[data-prompt]', words);
      await page.press('[data-prompt]', 'Enter');
      await waitText(page, `You said: ${words}`);
      await waitIdle(page);
      // The session takes its title from the prompt; the rename is the last thing written.
      await page.waitForFunction((w) => document.querySelector('[data-session-title]')?.textContent?.includes(w), words, { timeout: T });
      sessionIds.push(await page.getAttribute('[data-session-title]', 'data-session-id'));
      // The store writes a moment after the page shows, and may write the answer's text in
      // pieces: the kill waits until this program's segment holds the session's record with its
      // title and back at rest, which the store writes after the rest of the turn.
      await until(() => {
        const newest = segmentsIn(data).at(-1);
        return !!newest && journalRecords(readFileSync(join(data, newest))).some((r) => r.title === words && r.status === 'idle');
      }, `the turn "${words}" in the journal`);
      await page.close();
      await kill(host);
    }
    const segments = segmentsIn(data);
    assert.equal(segments.length, 2, `journal segments: ${readdirSync(data).join(', ')}`);
    // One byte changed inside the first turn's last record in the first segment that has more of
    // the segment after it: damage in its middle. (The answer's text may be written in pieces, so
    // the damage goes in a whole record that names the session, not in the text.)
    const first = join(data, segments[0]);
    const bytes = readFileSync(first);
    const record = journalSpans(bytes).findLast(
      (r) => r.kind === 'J' && r.end < bytes.length - 200 && bytes.toString('utf8', r.start, r.end).includes(sessionIds[0]),
    );
    assert.ok(record, `a record of the first session in the middle of ${segments[0]}`);
    bytes[record.start + Math.floor((record.end - record.start) / 2)] ^= 0x01;
    writeFileSync(first, bytes);
    await start();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the page says once which history was set aside and where, in both languages', async () => {
    const data = dataFolder(dirs);
    const expected = {
      en: [/Part of the session history could not be read/, /Changes saved after .+ may be missing/, /Sessions that may be incomplete: /, /is kept unchanged in/],
      zh: [/部分会话记录无法读取/, /之后保存的更改可能缺失/, /可能不完整的会话：/, /原样保存在/],
    };
    // The session whose turn the damage fell in is named, by its title (the page's first prompt,
    // when that rename reached the journal before the damage) or as untitled.
    const aside = await callCommand(host, 'velka_store_set_aside');
    assert.deepEqual(aside.sessions.map((s) => s.id), [sessionIds[0]]);
    const named = { en: aside.sessions[0].title ?? 'Untitled', zh: aside.sessions[0].title ?? '未命名' };
    for (const lang of ['en', 'zh']) {
      for (const theme of ['light', 'dark']) {
        for (const size of SIZES) {
          const { page } = await openPage(browser, host, { lang, theme, size });
          const notice = await page.waitForSelector('[data-store-set-aside]', { timeout: T });
          const text = await notice.textContent();
          for (const pattern of expected[lang]) assert.match(text, pattern, text);
          assert.ok(text.includes(data), text);
          assert.ok((await page.textContent('[data-store-set-aside-sessions]')).includes(named[lang]), text);
          const files = await page.$$eval('[data-store-set-aside-file]', (es) => es.map((e) => e.textContent));
          assert.deepEqual(files, ['velka-store.json.journal-1.damaged', 'velka-store.json.journal-2.damaged']);
          await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
          await settled(page);
          await page.screenshot({ path: join(shots, `store-faults-set-aside-${lang}-${theme}-${size.width}x${size.height}.png`) });
          if (size === SIZES[1]) await expectNoAxeViolations(page, `the set-aside notice, ${lang}, ${theme}`);
          await page.close();
        }
      }
    }
    // The files are where it says.
    for (const f of ['velka-store.json.journal-1.damaged', 'velka-store.json.journal-2.damaged']) readFileSync(join(data, f));
  });

  test('the notice is told again after a restart, until it is dismissed', async () => {
    const before = await callCommand(host, 'velka_store_set_aside');
    await stop(host);
    await start();
    const after = await callCommand(host, 'velka_store_set_aside');
    assert.deepEqual(after.files, before.files);
    assert.deepEqual(after.sessions, before.sessions);
    const { page } = await openPage(browser, host, { size: SIZES[0] });
    const notice = await page.waitForSelector('[data-store-set-aside]', { timeout: T });
    assert.match(await notice.textContent(), /Part of the session history could not be read/);
    await page.close();
  });

  test('the turn that ended in the later segment is shown', async () => {
    const listed = await callCommand(host, 'velka_session_list');
    assert.ok(listed.some((s) => s.id === sessionIds[1] && s.status === 'idle'), JSON.stringify(listed));
    const { page } = await openPage(browser, host, { size: SIZES[0] });
    await page.click('[data-tab="sessions"]');
    await page.click(`[data-session-row="${sessionIds[1]}"]`, { timeout: T });
    await viewShown(page, host, 'session', T);
    await waitText(page, 'You said: the second turn');
    await page.close();
  });

  test('dismissed, the notice stays away after a reload, in another tab and after a restart', async () => {
    const { page } = await openPage(browser, host, { size: SIZES[0] });
    await page.waitForSelector('[data-store-set-aside]', { timeout: T });
    await page.click('[data-store-set-aside-dismiss]');
    await page.waitForSelector('[data-store-set-aside]', { state: 'detached', timeout: T });
    const away = async (p, when) => {
      await dashboardShown(p, host, T);
      await p.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      assert.equal(await p.$('[data-store-set-aside]'), null, when);
    };
    await page.reload();
    await away(page, 'after a reload');
    const other = await openPage(browser, host, { size: SIZES[1] });
    await away(other.page, 'in another tab');
    await other.page.close();
    await page.close();
    await stop(host);
    await start();
    const again = await openPage(browser, host, { size: SIZES[1] });
    await away(again.page, 'after a restart');
    await again.page.close();
  });
});

describe('a program on a disk of its own', { skip: namespaces ? false : 'user namespaces are not allowed here' }, () => {
  test('stopped, it ends with the shell that runs it: nothing is left running', async () => {
    const dirs = agentDirs();
    mkdirSync(dirs.env.XDG_DATA_HOME, { recursive: true });
    const { script, stage } = onASmallDisk(dirs, '2M');
    const host = await startServe([], dirs, script);
    const pid = pidOnASmallDisk(stage);
    await host.stop();
    const alive = () => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    const end = Date.now() + T;
    while (alive() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(alive(), false, `the program ${pid} still runs after its shell was stopped`);
  });
});
