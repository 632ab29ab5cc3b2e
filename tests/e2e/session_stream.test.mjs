// The answer stream and the screen, in headless chromium against `sorvanti --serve` with the fake
// agent: the message list follows exchanges of paragraph-long prompts and comes back to the end
// when the reader sends while scrolled up; an agent that floods its answer in tiny chunks leaves
// the page in the session with the whole text; a cut event stream leaves the reader where they
// were, with the text whole.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { dashboardShown, openPage, serveWithBrowser, sessionSteps } from './lib.mjs';

const LONG = 90_000;
const FLOOD_WAIT = 240_000;
const { newTask, send, waitText, waitIdle } = sessionSteps(LONG);


/** Where the message area stands: how far from its end, and whether the newest answer's row is
 *  inside the visible window with its last line shown. */
function where(page) {
  return page.evaluate(() => {
    const area = document.querySelector('[data-message-area]');
    const rows = area.querySelectorAll('[data-message-role="assistant"]');
    const last = rows[rows.length - 1];
    const box = area.getBoundingClientRect();
    const r = last?.getBoundingClientRect();
    return {
      toEnd: Math.round(area.scrollHeight - area.scrollTop - area.clientHeight),
      top: Math.round(area.scrollTop),
      answerShown: !!r && r.bottom <= box.bottom + 1 && r.bottom > box.top,
      answerText: last?.textContent ?? '',
    };
  });
}

/** Waits until the newest answer is shown at the end of the list; answers the last reading. */
async function answerShown(page, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const w = await where(page);
    if (w.answerShown && w.toEnd <= 2) return w;
    if (Date.now() > end) return w;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const paragraph = (n) =>
  `Round ${n}: ` +
  Array.from(
    { length: 9 },
    (_, i) => `Sentence ${i + 1} of a paragraph-long prompt that asks the agent to look at the build, the tests and the notes once more.`,
  ).join(' ');

describe('the answer stream and the screen', () => {
  const run = serveWithBrowser();

  test('exchanges of paragraph-long prompts each end with the newest answer shown, and sending while scrolled up goes to the end', async () => {
    const faults = [];
    for (const size of [{ width: 1280, height: 820 }, { width: 1180, height: 820 }]) {
      const { page, errors } = await openPage(run.browser, run.host, { size });
      await newTask(page);
      for (let n = 1; n <= 5; n++) {
        await send(page, paragraph(n));
        await waitText(page, `You said: Round ${n}:`);
        await waitIdle(page);
        const w = await answerShown(page);
        if (!w.answerShown || w.toEnd > 2) faults.push(`${size.width}x${size.height} round ${n}: ${JSON.stringify({ ...w, answerText: w.answerText.slice(0, 40) })}`);
      }
      // The reader scrolls up to the start with the wheel, then sends.
      const area = await page.$('[data-message-area]');
      const box = await area.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const upEnd = Date.now() + LONG;
      while ((await where(page)).top > 0 && Date.now() < upEnd) {
        await page.mouse.wheel(0, -2000);
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal((await where(page)).top, 0, 'the wheel took the list to its start');
      await send(page, paragraph(6));
      await waitText(page, 'You said: Round 6:');
      await waitIdle(page);
      const w = await answerShown(page);
      if (!w.answerShown || w.toEnd > 2) faults.push(`${size.width}x${size.height} sent while scrolled up: ${JSON.stringify({ ...w, answerText: w.answerText.slice(0, 40) })}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
    assert.deepEqual(faults, []);
  });

  test('a flood of tiny chunks leaves the page in the session with the whole text', async () => {
    const count = Number(process.env.SORVANTI_FLOOD_CHUNKS ?? 20_000);
    const size = 64;
    const { page, errors } = await openPage(run.browser, run.host);
    // The program cuts a page's event stream that falls too far behind; the page then opens a new
    // one (and loads afresh, which would lose this mark). Neither may happen here.
    const reopened = [];
    page.on('websocket', (ws) => {
      if (ws.url().includes('/__events')) reopened.push(ws.url());
    });
    await page.evaluate(() => (window.__floodMark = true));
    await newTask(page);
    await send(page, `scenario:flood count=${count} size=${size}`);
    await page.waitForSelector('[data-stop]', { timeout: LONG });
    // The flood's pace is the machine's: minutes for the sanitizer build on a busy machine.
    await page.waitForSelector('[data-send]', { timeout: FLOOD_WAIT });
    await page.waitForFunction(() => !document.querySelector('[data-stop]'), null, { timeout: FLOOD_WAIT });
    const whole = await page.waitForFunction(
      (want) => {
        const rows = document.querySelectorAll('[data-message-role="assistant"]');
        const text = rows[rows.length - 1]?.textContent ?? '';
        const xs = (text.match(/x+/g) ?? []).reduce((n, run) => n + run.length, 0);
        return xs === want ? xs : false;
      },
      count * size,
      { timeout: FLOOD_WAIT, polling: 500 },
    ).then((h) => h.jsonValue()).catch(() => null);
    const state = await page.evaluate(() => ({
      view: document.querySelector('[data-view]')?.getAttribute('data-view'),
      mark: window.__floodMark === true,
    }));
    assert.deepEqual(state, { view: 'session', mark: true }, 'the page stayed in the session without a reload');
    assert.equal(reopened.length, 0, 'the program never cut the page\'s event stream');
    assert.equal(whole, count * size, 'the answer holds every chunk');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a cut event stream leaves the reader in the session, and the answer comes out whole', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    // The page's event stream goes through a relay the test can cut, from the page's start.
    const relays = [];
    await page.routeWebSocket(/\/__events/, (ws) => {
      ws.connectToServer();
      relays.push(ws);
    });
    await page.reload();
    await dashboardShown(page, run.host);
    await page.evaluate(() => (window.__cutMark = true));
    await newTask(page);
    await send(page, 'hello');
    await waitText(page, 'You said: hello');
    await waitIdle(page);
    // A slow turn; the stream is cut after its first chunks and comes back while it runs.
    await send(page, 'scenario:slow count=20 interval=100');
    await waitText(page, 'chunk 3');
    assert.ok(relays.length > 0, 'the event stream went through the relay');
    await relays.at(-1).close({ code: 1011, reason: 'cut' });
    await waitText(page, 'chunk 20');
    await waitIdle(page);
    // Whole, each chunk once: a chunk that came in twice around the reload is put right by the
    // reload at the turn's end, which may land a moment after the idle state.
    const chunks = Array.from({ length: 20 }, (_, i) => `chunk ${i + 1} `).join('').trim();
    const lastAnswer = () => {
      const rows = document.querySelectorAll('[data-message-role="assistant"]');
      return rows[rows.length - 1]?.textContent ?? '';
    };
    const whole = await page
      .waitForFunction(
        (want) => {
          const rows = document.querySelectorAll('[data-message-role="assistant"]');
          return (rows[rows.length - 1]?.textContent ?? '').includes(want);
        },
        chunks,
        { timeout: LONG },
      )
      .then(
        () => true,
        () => false,
      );
    assert.ok(whole, `the answer is whole: ${await page.evaluate(lastAnswer)}`);
    const state = await page.evaluate(() => ({
      view: document.querySelector('[data-view]')?.getAttribute('data-view'),
      mark: window.__cutMark === true,
    }));
    assert.deepEqual(state, { view: 'session', mark: true });
    assert.ok(relays.length >= 2, 'the page opened its event stream again');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
