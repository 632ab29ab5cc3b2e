// Opening artifacts, in headless chromium against `sorvanti --serve` with the fake agent: the
// agent "writes" one file of every kind into the workspace (the files are made by the test), and
// each artifact opens as it should: a PDF of three pages on canvases, a workbook's two sheets as
// tabs, a CSV file, a Word document, a PowerPoint presentation, a Markdown file, pictures and a
// web page from the preview origin; crafted and truncated files, a missing file and a file
// outside the workspace show the viewer's error view and the page stays responsive; a text file
// goes to the file manager; Escape closes the panel. In English and Chinese, light and dark, with
// screenshots.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { agentDirs, expectNoAxeViolations, openPage, serveWithBrowser } from './lib.mjs';
import { pngBytes, writeFixtures } from './preview_fixtures.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const LONG = 90_000;

// The session in which the agent wrote the files.
let sessionId = null;

/** That session, from the dashboard's list. */
async function toSession(page, waitFor) {
  await page.click('[data-tab="sessions"]');
  await page.waitForSelector(`[data-session-row="${sessionId}"]`, { timeout: LONG });
  await page.click(`[data-session-row="${sessionId}"]`);
  if (waitFor) await page.waitForSelector(entry(waitFor), { timeout: LONG });
  else await page.waitForSelector('[data-artifact-id]', { timeout: LONG });
}

const entry = (path) => `#sidebar-artifacts button[title="${path}"]`;

async function open(page, path, kind) {
  await page.click(entry(path));
  await settled(page, kind);
}

/** The panel of that kind, once its slide-in has ended. */
async function settled(page, kind) {
  await page.waitForSelector(`[data-preview-panel="${kind}"]:not([data-closing])`, { timeout: LONG });
  await page.waitForFunction(() => document.querySelector('[data-preview-panel]')?.getAnimations().every((a) => a.playState === 'finished'), null, { timeout: LONG });
}

async function close(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-preview-panel]', { state: 'detached', timeout: LONG });
}

/** The error view's title and message once it shows; the page must stay responsive meanwhile. */
async function errorView(page) {
  await page.waitForSelector('[data-preview-panel] [data-viewer-error]', { timeout: LONG });
  // The page answers at once: no parse is holding its thread.
  const t0 = Date.now();
  await page.evaluate(() => 1);
  assert.ok(Date.now() - t0 < 5000, 'the page answers while the viewer shows its error');
  return {
    title: (await page.textContent('[data-preview-panel] [data-viewer-error-title]')).trim(),
    message: (await page.textContent('[data-preview-panel] [data-viewer-error-message]')).trim(),
    retry: await page.locator('[data-preview-panel] [data-viewer-retry]').count(),
  };
}

const FILES = ['report.pdf', 'photo.png', 'logo.svg', 'data.xlsx', 'prices.csv', 'letter.docx', 'deck.pptx', 'notes.md', 'notes.txt',
  'cut.pdf', 'junk.pdf', 'cut.xlsx', 'cut.docx', 'old.doc', 'cut.pptx', 'fake.pptx', 'gone.md', 'gone.pdf', 'gone.png', 'gone.html', 'page.html', 'later.png', 'later.html'];

describe('opening artifacts', () => {
  // The file manager is a stand-in that writes down what it was asked to show.
  const run = serveWithBrowser(() => agentDirs({ opener: true }));
  let host;
  let browser;
  let workspace;
  let outside;
  let hostConverts;
  before(async () => {
    ({ host, browser } = run);
    // Every click and wait without a deadline of its own gets the test's, not the default 30 s:
    // the whole suite's load stretches every step.
    browser.context.setDefaultTimeout(LONG);
    outside = mkdtempSync(join(tmpdir(), 'sorvanti-outside-'));
    writeFileSync(join(outside, 'secret.md'), '# outside secret 7f3a\n');
    writeFileSync(join(outside, 'secret.png'), pngBytes(8, 8));
    const { page } = await openPage(browser, host);
    await setUp(page);
    await page.close();
  });
  after(async () => {
    if (outside) rmSync(outside, { recursive: true, force: true });
  });

  /** Whether the program turns a workspace file into a preview address (the asset protocol). */
  async function probeAssets() {
    const res = await fetch(`http://127.0.0.1:${host.port}/__invoke/${encodeURIComponent('plugin:asset|convert')}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: join(workspace, 'photo.png') }),
    });
    const answer = await res.json().catch(() => null);
    return answer?.ok === true;
  }

  async function setUp(page) {
    const paths = [...FILES, join(outside, 'secret.md'), join(outside, 'secret.png')];
    // The workspace folder is known once the session screen shows it; the files go there before
    // the agent names them.
    await page.click('[data-tab="sessions"]');
    await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: LONG });
    await page.click('[data-dashboard-header] [data-new-task]');
    workspace = await (await page.waitForSelector('[data-workspace-chip]', { timeout: LONG })).getAttribute('title');
    assert.ok(workspace && existsSync(workspace), `workspace folder ${workspace}`);
    await writeFixtures(workspace);
    writeFileSync(
      join(workspace, 'page.html'),
      '<!doctype html><title>t</title><h1 id="h">Hello from the page</h1><script>document.getElementById("h").textContent += " (scripts run)"</script>',
    );
    hostConverts = await probeAssets();
    const steps = paths.map((p, i) => ({
      tool_call: { toolCallId: `w${i}`, title: 'Write', status: 'completed', toolName: 'write_file', args: { file_path: p } },
    }));
    steps.push({ text: 'All files written.' });
    await page.fill('[data-prompt]', `scenario:steps ${JSON.stringify(steps)}`);
    await page.press('[data-prompt]', 'Enter');
    await page.waitForFunction((n) => document.querySelectorAll('#sidebar-artifacts button[title]').length >= n, paths.length, { timeout: LONG });
    // The selected session is the one highlighted among the recent ones.
    sessionId = await page.$eval('[data-recent-session].bg-gray-a4', (el) => el.getAttribute('data-recent-session'));
    assert.ok(sessionId);
  }

  test('a PDF of three pages, a workbook, a CSV file, Word, PowerPoint and Markdown open in their viewers (English, light)', async (t) => {
    const { page, errors } = await openPage(browser, host);
    await toSession(page, 'report.pdf');

    await open(page, 'report.pdf', 'pdf');
    assert.equal(await page.textContent('[data-preview-caption]'), 'PDF Document');
    await page.waitForSelector('[data-pdf-pages="3"] [data-pdf-page="1"] canvas', { timeout: LONG });
    await page.waitForSelector('[data-preview-panel] [data-viewer-loading]', { state: 'detached', timeout: LONG });
    assert.equal(await page.locator('[data-minimap]').count(), 0, 'the minimap is hidden while the panel is open');
    await page.screenshot({ path: join(shots, 'preview-pdf-en-light.png') });
    await page.locator('[data-pdf-page="3"]').scrollIntoViewIfNeeded();
    await page.waitForSelector('[data-pdf-page="3"] canvas', { timeout: LONG });
    // The canvas holds a drawing, not a blank page.
    const inked = await page.evaluate(() => {
      const c = document.querySelector('[data-pdf-page="3"] canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, Math.floor(c.height / 4)).data;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 128) return true;
      return false;
    });
    assert.ok(inked, 'page 3 is drawn');
    await close(page);
    assert.equal(await page.locator('[data-minimap]').count(), 1, 'the minimap is back once the panel closed');

    await open(page, 'data.xlsx', 'excel');
    assert.equal(await page.textContent('[data-preview-caption]'), 'Excel Spreadsheet');
    await page.waitForSelector('[data-sheet-table]', { timeout: LONG });
    assert.deepEqual(await page.locator('[data-sheet-tab]').allTextContents(), ['Fruit', 'Sheet']);
    assert.deepEqual(await page.locator('[data-sheet-table] tr').nth(0).locator('td').allTextContents(), ['Name', 'Qty', 'Note']);
    assert.deepEqual(await page.locator('[data-sheet-table] tr').nth(3).locator('td').allTextContents(), ['Plums', '', 'none yet']);
    assert.equal(await page.locator('[data-sheet-table] tr.sv-pv-sheet-head').count(), 1);
    await page.screenshot({ path: join(shots, 'preview-xlsx-en-light.png') });
    await page.click('[data-sheet-tab="Sheet"]');
    await page.waitForFunction(() => document.querySelector('[data-sheet-table]')?.textContent.includes('Oslo'));
    await close(page);

    await open(page, 'prices.csv', 'excel');
    await page.waitForSelector('[data-sheet-table]', { timeout: LONG });
    assert.deepEqual(await page.locator('[data-sheet-table] tr').nth(1).locator('td').allTextContents(), ['Tea', '3.50', '绿茶']);
    assert.deepEqual(await page.locator('[data-sheet-table] tr').nth(2).locator('td').allTextContents(), ['Coffee, black', '2.80', '']);
    await close(page);

    await open(page, 'letter.docx', 'word');
    await page.waitForFunction(() => document.querySelector('[data-word-body]')?.textContent.includes('Quarterly letter'), null, { timeout: LONG });
    assert.match(await page.textContent('[data-word-body]'), /季度报告/);
    await page.waitForSelector('[data-preview-panel] [data-viewer-loading]', { state: 'detached', timeout: LONG });
    await page.screenshot({ path: join(shots, 'preview-docx-en-light.png') });
    await close(page);

    await open(page, 'deck.pptx', 'ppt');
    assert.equal(await page.textContent('[data-preview-caption]'), 'PowerPoint Presentation');
    await page.waitForFunction(() => document.querySelectorAll('[data-ppt-body] [data-slide]').length === 2, null, { timeout: LONG });
    assert.match(await page.textContent('[data-ppt-body]'), /Launch plan[\s\S]*测试每一种文件/);
    await page.screenshot({ path: join(shots, 'preview-pptx-en-light.png') });
    await close(page);

    await open(page, 'notes.md', 'markdown');
    await page.waitForSelector('[data-markdown-body] table', { timeout: LONG });
    assert.equal(await page.textContent('[data-markdown-body] h1'), 'Release notes');
    assert.match(await page.textContent('[data-markdown-body]'), /<script>window.__markdownScriptRan = true<\/script>/, 'raw HTML shows as text');
    assert.equal(await page.evaluate(() => window.__markdownScriptRan), undefined);
    assert.equal(await page.locator('[data-markdown-body] script, [data-markdown-body] img').count(), 0);
    await page.screenshot({ path: join(shots, 'preview-md-en-light.png') });
    // The theme changes under an open document: it is rendered again, still whole.
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    await page.waitForSelector('[data-markdown-body] .md-code-dark, [data-markdown-body] table', { timeout: LONG });
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await close(page);
    t.diagnostic(`the program converts preview paths: ${hostConverts}`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('pictures and a web page load from the preview origin, in a frame that may only run scripts', async (t) => {
    const { page, errors } = await openPage(browser, host);
    await toSession(page, 'photo.png');
    for (const [name, kind] of [['photo.png', 'image'], ['logo.svg', 'image'], ['page.html', 'html']]) {
      await open(page, name, kind);
      if (hostConverts) {
        if (kind === 'image') {
          await page.waitForFunction(() => document.querySelector('[data-image]')?.naturalWidth > 0, null, { timeout: LONG });
        } else {
          const frame = await page.waitForSelector('[data-html-frame]', { timeout: LONG });
          assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
          assert.notEqual(new URL(await frame.getAttribute('src')).origin, new URL(page.url()).origin);
          // Its scripts run, inside a document the page cannot reach into (nor it into the page).
          const inner = await frame.contentFrame();
          await inner.waitForFunction(() => document.getElementById('h')?.textContent.endsWith('(scripts run)'), null, { timeout: LONG });
          assert.equal(await page.evaluate(() => document.querySelector('[data-html-frame]').contentDocument), null);
        }
        await page.waitForSelector('[data-preview-panel] [data-viewer-loading]', { state: 'detached', timeout: LONG });
        await page.screenshot({ path: join(shots, `preview-${name.replace('.', '-')}-en-light.png`) });
      } else {
        // A program without the asset protocol refuses the address: the error view, no element.
        const v = await errorView(page);
        assert.deepEqual([v.title, v.message], ['Failed to load', 'Unable to convert file path']);
        assert.equal(await page.locator('[data-preview-panel] iframe, [data-preview-panel] img').count(), 0);
      }
      await close(page);
    }
    t.diagnostic(`the program converts preview paths: ${hostConverts}`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('crafted, truncated, missing and outside files show the error view; the page never hangs', async () => {
    const { page, errors } = await openPage(browser, host);
    await toSession(page, 'cut.pdf');
    const cases = [
      // [path, kind, title, message (a RegExp when it is the reader's own words), retry]
      ['cut.pdf', 'pdf', 'Failed to load', /./, 1],
      ['junk.pdf', 'pdf', 'Failed to load', /./, 1],
      ['gone.pdf', 'pdf', 'Failed to load', /./, 1],
      ['cut.xlsx', 'excel', 'Failed to load', /./, 1],
      ['cut.docx', 'word', 'Could not render the file', 'Could not render the file', 1],
      ['old.doc', 'word', 'Could not render the file', 'Could not render the file', 1],
      ['cut.pptx', 'ppt', 'Could not render the file', 'Could not render the file', 1],
      ['fake.pptx', 'ppt', 'Could not render the file', 'Could not render the file', 1],
      ['gone.md', 'markdown', 'Failed to load', /./, 1],
      [join(outside, 'secret.md'), 'markdown', 'Failed to load', /./, 1],
      [join(outside, 'secret.png'), 'image', 'Failed to load', /^(Unable to convert file path|Unable to load file, please check)/, null],
      ['gone.png', 'image', 'Failed to load', 'File not found. It may have been moved or deleted.', 1],
      ['gone.html', 'html', 'Failed to load', 'File not found. It may have been moved or deleted.', 1],
    ];
    for (const [path, kind, title, message, retry] of cases) {
      await open(page, path, kind);
      const v = await errorView(page);
      assert.equal(v.title, title, path);
      if (message instanceof RegExp) assert.match(v.message, message, path);
      else assert.equal(v.message, message, path);
      if (retry !== null) assert.equal(v.retry, retry, `${path}: retry button`);
      if (path === 'cut.xlsx') await page.screenshot({ path: join(shots, 'preview-error-en-light.png') });
      // Nothing of the file outside the workspace reaches the page.
      assert.doesNotMatch(await page.textContent('[data-preview-panel]'), /outside secret 7f3a/);
      await close(page);
    }
    // Retry reads again and fails again the same way, with no hang.
    await open(page, 'cut.docx', 'word');
    await errorView(page);
    await page.click('[data-preview-panel] [data-viewer-retry]');
    const again = await errorView(page);
    assert.equal(again.title, 'Could not render the file');
    await close(page);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a picture or web page not there yet says it was not found; Retry shows it once it is', async () => {
    const { page, errors } = await openPage(browser, host);
    await toSession(page, 'later.png');
    for (const [path, kind, shown] of [
      ['later.png', 'image', '[data-preview-panel] img[data-image]'],
      ['later.html', 'html', '[data-preview-panel] iframe[data-html-frame]'],
    ]) {
      await open(page, path, kind);
      const v = await errorView(page);
      assert.deepEqual(v, { title: 'Failed to load', message: 'File not found. It may have been moved or deleted.', retry: 1 }, path);
      // The agent writes the file after all; Retry asks for its address again and shows it.
      writeFileSync(join(workspace, path), kind === 'image' ? pngBytes(16, 16) : '<!doctype html><title>t</title><p>written later</p>');
      await page.click('[data-preview-panel] [data-viewer-retry]');
      await page.waitForSelector(shown, { timeout: LONG });
      if (kind === 'image') {
        await page.waitForFunction(() => document.querySelector('[data-preview-panel] img[data-image]')?.naturalWidth === 16, null, { timeout: LONG });
      }
      assert.equal(await page.locator('[data-preview-panel] [data-viewer-error]').count(), 0, path);
      await close(page);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a text file goes to the file manager, never previewed; the notice clears', async (t) => {
    const { page } = await openPage(browser, host);
    await toSession(page, 'notes.txt');
    await page.click(entry('notes.txt'));
    const notice = await (await page.waitForSelector('[data-artifact-notice]', { timeout: LONG })).textContent();
    t.diagnostic(`notice: ${notice}`);
    assert.equal(await page.locator('[data-preview-panel]').count(), 0);
    const shown = existsSync(host.dirs.opened) ? readFileSync(host.dirs.opened, 'utf8').trim().split('\n') : [];
    if (notice === 'Revealed in file manager.') {
      // The file manager was asked to show the folder that holds the file.
      assert.deepEqual(shown, [workspace]);
    } else {
      // A program that does not let the page reveal workspace files refuses with its own words.
      assert.match(notice, /^Not allowed to open path .*notes\.txt$/);
      assert.deepEqual(shown, []);
    }
    await page.waitForSelector('[data-artifact-notice]', { state: 'detached', timeout: LONG });
    await page.close();
  });

  test('the same viewers in Chinese and in the dark theme', async () => {
    for (const theme of ['dark', 'light']) {
      const { page, errors } = await openPage(browser, host, { lang: 'zh', theme });
      await toSession(page, 'data.xlsx');

      await open(page, 'data.xlsx', 'excel');
      assert.equal(await page.textContent('[data-preview-caption]'), 'Excel 表格');
      await page.waitForSelector('[data-sheet-table]', { timeout: LONG });
      await page.screenshot({ path: join(shots, `preview-xlsx-zh-${theme}.png`) });
      await expectNoAxeViolations(page, `the Excel preview, ${theme}`);
      await close(page);

      await open(page, 'report.pdf', 'pdf');
      await page.waitForSelector('[data-pdf-page="1"] canvas', { timeout: LONG });
      await page.screenshot({ path: join(shots, `preview-pdf-zh-${theme}.png`) });
      await expectNoAxeViolations(page, `the PDF preview, ${theme}`);
      await close(page);

      await open(page, 'notes.md', 'markdown');
      await page.waitForSelector('[data-markdown-body] table', { timeout: LONG });
      assert.equal(await page.textContent('[data-preview-caption]'), '文档');
      await page.screenshot({ path: join(shots, `preview-md-zh-${theme}.png`) });
      await expectNoAxeViolations(page, `the Markdown preview, ${theme}`);
      await close(page);

      await open(page, 'letter.docx', 'word');
      await page.waitForFunction(() => document.querySelector('[data-word-body]')?.textContent.includes('Quarterly letter'), null, { timeout: LONG });
      await page.screenshot({ path: join(shots, `preview-docx-zh-${theme}.png`) });
      await expectNoAxeViolations(page, `the Word preview, ${theme}`);
      await close(page);

      await open(page, 'deck.pptx', 'ppt');
      await page.waitForFunction(() => document.querySelectorAll('[data-ppt-body] [data-slide]').length === 2, null, { timeout: LONG });
      await page.screenshot({ path: join(shots, `preview-pptx-zh-${theme}.png`) });
      await expectNoAxeViolations(page, `the PowerPoint preview, ${theme}`);
      await close(page);

      // The viewers' own texts, in Chinese as fixed for them.
      for (const [path, kind, title, message] of [
        ['cut.xlsx', 'excel', '加载失败', null],
        ['cut.docx', 'word', '渲染失败', '渲染失败'],
        ['fake.pptx', 'ppt', '渲染失败', '渲染失败'],
        ['gone.md', 'markdown', '加载失败', null],
      ]) {
        await open(page, path, kind);
        const v = await errorView(page);
        assert.equal(v.title, title, path);
        if (message) assert.equal(v.message, message, path);
        assert.equal(await page.textContent('[data-preview-panel] [data-viewer-retry]'), '重试');
        if (path === 'cut.docx') await page.screenshot({ path: join(shots, `preview-error-zh-${theme}.png`) });
        await close(page);
      }

      await page.click(entry('notes.txt'));
      const notice = await (await page.waitForSelector('[data-artifact-notice]', { timeout: LONG })).textContent();
      assert.ok(notice === '已在文件管理器中显示。' || /^Not allowed to open path/.test(notice), notice);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('Escape closes the panel after its slide-out, and the close button too', async () => {
    const { page } = await openPage(browser, host, { size: { width: 800, height: 600 } });
    await toSession(page, null);
    // At 800 px the sidebar is hidden: open from the artifact card in the message list.
    // The message list may still lay out its answer's blocks in slices; a click that lands on a
    // card being laid out again is given once more.
    // A panel that comes late (its viewer is loaded on first use) is not clicked at again: the
    // panel covers the list at this width.
    const openFromCard = async (name, kind) => {
      const panel = `[data-preview-panel="${kind}"]`;
      for (let attempt = 1; ; attempt++) {
        if ((await page.locator(panel).count()) > 0) return;
        await page.locator('[data-artifact-id]').filter({ hasText: name }).first().locator('button').click();
        const shown = await page.waitForSelector(panel, { timeout: attempt < 3 ? 15_000 : LONG }).then(() => true, () => false);
        if (shown) return;
        if (attempt === 3) throw new Error(`the ${kind} panel of ${name} did not open`);
      }
    };
    await openFromCard('notes.md', 'markdown');
    await settled(page, 'markdown');
    await page.waitForSelector('[data-markdown-body] table', { timeout: LONG });
    await page.screenshot({ path: join(shots, 'preview-md-en-800.png') });
    // The closing mark lasts only for the slide-out: the page notes it when it is set, where a
    // look from here could come after the panel has gone on a loaded machine.
    await page.evaluate(() => {
      window.__closingSeen = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-preview-panel][data-closing]')) window.__closingSeen = true;
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-closing'] });
    });
    const t0 = Date.now();
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-preview-panel]', { state: 'detached', timeout: LONG });
    assert.ok(Date.now() - t0 >= 240, 'the panel stays for its slide-out');
    assert.equal(await page.evaluate(() => window.__closingSeen), true, 'the panel is marked closing while it slides out');
    await openFromCard('deck.pptx', 'ppt');
    await page.click('[data-preview-close]');
    await page.waitForSelector('[data-preview-panel]', { state: 'detached', timeout: LONG });
    await page.close();
  });
});
