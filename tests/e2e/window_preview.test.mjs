// Opening artifacts in the program's own WebKitGTK window (under an X display), with the fake
// agent: the agent "writes" one file of every kind into the workspace (made by the test), and each
// opens in the preview panel the way it does in the browser: a PDF of three pages on canvases, a
// workbook's two sheets as tabs, a CSV file, a Word document, a PowerPoint presentation, Markdown,
// a PNG and an SVG picture, and a web page in a frame from the preview scheme that may only run
// scripts; a missing file and a file outside the workspace show the error view; a text file goes
// to the file manager (a stand-in that writes down what it was asked); Escape closes the panel.
// Screenshots in English and in Chinese go to the build folder's screenshots/.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fakeAgentEntry, scratch } from './lib.mjs';
import { writeFixtures } from './preview_fixtures.mjs';
import { restyle, screenshot, skip, startWindow } from './window_lib.mjs';

// The page the agent wrote tells its parent what it shows once its script has run: the frame is
// out of the page's reach, so this message is how the test sees inside it.
const PAGE_HTML =
  '<!doctype html><title>t</title><h1 id="h">Hello from the page</h1>' +
  '<script>const h = document.getElementById("h"); h.textContent += " (scripts run)";' +
  'parent.postMessage({ shown: h.textContent, at: location.origin, origin: self.origin }, "*")</script>';

// Helpers for the scripts of this test: the sidebar entry of a file, the panel of a kind once its
// slide-in has ended, Escape and the panel gone, the error view's words.
const VIEWER = `
const entry = (path) => $('#sidebar-artifacts button[title="' + CSS.escape(path) + '"]');
const open = async (path, kind) => {
  (await until('the entry of ' + path, () => entry(path))).click();
  await until('the ' + kind + ' panel', () => $('[data-preview-panel="' + kind + '"]:not([data-closing])'));
  await until('the slide-in', () => $('[data-preview-panel]').getAnimations().every((a) => a.playState === 'finished'));
};
const loaded = () => until('the viewer loaded', () => !$('[data-preview-panel] [data-viewer-loading]'));
const close = async () => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await until('the panel to close', () => !$('[data-preview-panel]'));
};
const errorView = async () => {
  await waitFor('[data-preview-panel] [data-viewer-error]');
  return {
    title: $('[data-preview-panel] [data-viewer-error-title]').textContent.trim(),
    message: $('[data-preview-panel] [data-viewer-error-message]').textContent.trim(),
    panel: $('[data-preview-panel]').textContent,
  };
};
`;

describe('opening artifacts in the window', { skip }, () => {
  test('every kind of artifact opens in the preview panel of the window; Escape closes it', async () => {
    const dirs = scratch();
    // The file manager is a stand-in that writes down what it was asked to show.
    const bin = join(dirs.root, 'bin');
    mkdirSync(bin);
    const xdgLog = join(dirs.root, 'xdg-open.log');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${xdgLog}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const outside = mkdtempSync(join(tmpdir(), 'sorvanti-outside-'));
    writeFileSync(join(outside, 'secret.md'), '# outside secret 7f3a\n');
    const w = startWindow(dirs, { VELKA_BIN_PATH: fakeAgentEntry, PATH: `${bin}:${process.env.PATH}` });
    const run = (body) => w.run(VIEWER + body);
    try {
      await w.run(`
        await waitFor('[data-view]');
        localStorage.setItem('velka.onboardingComplete', '1');
      `);
      await restyle(w, 'en', 'light');
      // A new task shows the workspace folder; the files go there before the agent names them.
      const workspace = await run(`
        await waitFor('[data-view="dashboard"]');
        await click('[data-tab="sessions"]');
        await click('[data-dashboard-header] [data-new-task]');
        await waitFor('[data-view="session"] [data-prompt]');
        await waitFor('[data-ready]');
        return (await waitFor('[data-workspace-chip]')).getAttribute('title');
      `);
      assert.ok(workspace && existsSync(workspace), `workspace folder ${workspace}`);
      await writeFixtures(workspace);
      writeFileSync(join(workspace, 'page.html'), PAGE_HTML);
      const paths = ['report.pdf', 'photo.png', 'logo.svg', 'data.xlsx', 'prices.csv', 'letter.docx', 'deck.pptx', 'notes.md', 'notes.txt',
        'page.html', 'gone.md', join(outside, 'secret.md')];
      const steps = paths.map((p, i) => ({
        tool_call: { toolCallId: `w${i}`, title: 'Write', status: 'completed', toolName: 'write_file', args: { file_path: p } },
      }));
      steps.push({ text: 'All files written.' });
      await run(`
        await type('[data-prompt]', ${JSON.stringify(`scenario:steps ${JSON.stringify(steps)}`)});
        enter('[data-prompt]');
        await until('every artifact listed', () => document.querySelectorAll('#sidebar-artifacts button[title]').length >= ${paths.length});
        await until('the turn to end', () => $('[data-send]') && !$('[data-stop]'));
      `);

      // A PDF of three pages: each on a canvas, the last one drawn once scrolled to.
      const pdf = await run(`
        await open('report.pdf', 'pdf');
        await waitFor('[data-pdf-pages="3"] [data-pdf-page="1"] canvas');
        await loaded();
        return { caption: $('[data-preview-caption]').textContent, minimap: document.querySelectorAll('[data-minimap]').length };
      `);
      assert.deepEqual(pdf, { caption: 'PDF Document', minimap: 0 });
      screenshot('window-preview-pdf-en-light.png');
      const inked = await run(`
        $('[data-pdf-page="3"]').scrollIntoView();
        const c = await waitFor('[data-pdf-page="3"] canvas');
        return await until('page 3 drawn', () => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, Math.floor(c.height / 4)).data;
          for (let i = 0; i < d.length; i += 4) if (d[i] < 128) return { pages: document.querySelectorAll('[data-pdf-page] canvas').length >= 1 };
          return null;
        });
      `);
      assert.deepEqual(inked, { pages: true });
      await run(`await close();`);

      // A workbook of two sheets, the second without a name; then a CSV file.
      const sheets = await run(`
        await open('data.xlsx', 'excel');
        await waitFor('[data-sheet-table]');
        const row = (i) => [...document.querySelectorAll('[data-sheet-table] tr')[i].querySelectorAll('td')].map((td) => td.textContent);
        const first = { caption: $('[data-preview-caption]').textContent, tabs: [...document.querySelectorAll('[data-sheet-tab]')].map((t) => t.textContent), head: row(0), last: row(3) };
        $('[data-sheet-tab="Sheet"]').click();
        await until('the second sheet', () => $('[data-sheet-table]').textContent.includes('Oslo'));
        return first;
      `);
      assert.deepEqual(sheets, { caption: 'Excel Spreadsheet', tabs: ['Fruit', 'Sheet'], head: ['Name', 'Qty', 'Note'], last: ['Plums', '', 'none yet'] });
      await run(`await click('[data-sheet-tab="Fruit"]'); await until('the first sheet', () => $('[data-sheet-table]').textContent.includes('Apples'));`);
      screenshot('window-preview-xlsx-en-light.png');
      const csv = await run(`
        await close();
        await open('prices.csv', 'excel');
        await waitFor('[data-sheet-table]');
        const row = (i) => [...document.querySelectorAll('[data-sheet-table] tr')[i].querySelectorAll('td')].map((td) => td.textContent);
        const rows = [row(1), row(2)];
        await close();
        return rows;
      `);
      assert.deepEqual(csv, [['Tea', '3.50', '绿茶'], ['Coffee, black', '2.80', '']]);

      // Word and PowerPoint: their containers hold the document's text.
      const word = await run(`
        await open('letter.docx', 'word');
        await until('the letter', () => $('[data-word-body]')?.textContent.includes('Quarterly letter'));
        await loaded();
        return $('[data-word-body]').textContent.includes('季度报告');
      `);
      assert.equal(word, true);
      screenshot('window-preview-docx-en-light.png');
      const ppt = await run(`
        await close();
        await open('deck.pptx', 'ppt');
        await until('two slides', () => document.querySelectorAll('[data-ppt-body] [data-slide]').length === 2);
        await loaded();
        const r = { caption: $('[data-preview-caption]').textContent, text: /Launch plan[\\s\\S]*测试每一种文件/.test($('[data-ppt-body]').textContent) };
        await close();
        return r;
      `);
      assert.deepEqual(ppt, { caption: 'PowerPoint Presentation', text: true });

      // Markdown: rendered, its raw HTML shown as text and never run.
      const md = await run(`
        await open('notes.md', 'markdown');
        await waitFor('[data-markdown-body] table');
        const r = {
          h1: $('[data-markdown-body] h1').textContent,
          raw: $('[data-markdown-body]').textContent.includes('<script>window.__markdownScriptRan = true</script>'),
          ran: window.__markdownScriptRan ?? null,
          elements: document.querySelectorAll('[data-markdown-body] script, [data-markdown-body] img').length,
        };
        await close();
        return r;
      `);
      assert.deepEqual(md, { h1: 'Release notes', raw: true, ran: null, elements: 0 });

      // Pictures from the preview scheme, loaded.
      for (const name of ['photo.png', 'logo.svg']) {
        const img = await run(`
          await open(${JSON.stringify(name)}, 'image');
          const img = await until('the picture loaded', () => $('[data-image]')?.naturalWidth > 0 && $('[data-image]'));
          await loaded();
          return { scheme: new URL(img.src).protocol, width: img.naturalWidth };
        `);
        assert.deepEqual(img, { scheme: 'sorvanti-asset:', width: name === 'photo.png' ? 160 : 240 });
        if (name === 'photo.png') screenshot('window-preview-png-en-light.png');
        await run(`await close();`);
      }

      // The web page: a frame from the preview scheme that may only run scripts, its script run,
      // and its document out of the page's reach.
      const html = await run(`
        window.__framePosts = [];
        window.addEventListener('message', (e) => window.__framePosts.push({ data: e.data, origin: e.origin }));
        await open('page.html', 'html');
        const frame = await waitFor('[data-html-frame]');
        const post = await until('the page to say what it shows', () => window.__framePosts[0]);
        await loaded();
        return { sandbox: frame.getAttribute('sandbox'), src: new URL(frame.src).protocol, document: frame.contentDocument, post };
      `);
      assert.deepEqual(html, {
        sandbox: 'allow-scripts',
        src: 'sorvanti-asset:',
        document: null,
        // Served from the preview scheme, its document's own origin opaque: it shares nothing with the page.
        post: { data: { shown: 'Hello from the page (scripts run)', at: 'sorvanti-asset://localhost', origin: 'null' }, origin: 'null' },
      });
      screenshot('window-preview-html-en-light.png');
      await run(`await close();`);

      // A missing file and a file outside the workspace: the error view, nothing of the outside file.
      for (const path of ['gone.md', join(outside, 'secret.md')]) {
        const v = await run(`
          await open(${JSON.stringify(path)}, 'markdown');
          const v = await errorView();
          await close();
          return v;
        `);
        assert.equal(v.title, 'Failed to load', path);
        assert.ok(v.message.length > 0, path);
        assert.doesNotMatch(v.panel, /outside secret 7f3a/);
      }

      // The text file goes to the file manager, with the folder that holds it; no panel.
      const notice = await run(`
        entry('notes.txt').click();
        const n = (await waitFor('[data-artifact-notice]')).textContent;
        return { notice: n, panel: document.querySelectorAll('[data-preview-panel]').length };
      `);
      assert.deepEqual(notice, { notice: 'Revealed in file manager.', panel: 0 });
      assert.deepEqual(readFileSync(xdgLog, 'utf8').trim().split('\n'), [workspace]);

      // In Chinese: the workbook and the PDF with their captions.
      assert.equal(await restyle(w, 'zh', 'light'), 'zh-CN');
      const zh = await run(`
        await waitFor('[data-view="dashboard"]');
        await click('[data-tab="sessions"]');
        await click('[data-session-row]');
        await until('the artifacts', () => entry('data.xlsx'));
        await open('data.xlsx', 'excel');
        await waitFor('[data-sheet-table]');
        return $('[data-preview-caption]').textContent;
      `);
      assert.equal(zh, 'Excel 表格');
      screenshot('window-preview-xlsx-zh-light.png');
      const zhPdf = await run(`
        await close();
        await open('report.pdf', 'pdf');
        await waitFor('[data-pdf-page="1"] canvas');
        await loaded();
        return $('[data-preview-caption]').textContent;
      `);
      assert.equal(zhPdf, 'PDF 文档');
      screenshot('window-preview-pdf-zh-light.png');
      await run(`await close();`);
    } finally {
      await w.stop();
      dirs.remove();
      rmSync(outside, { recursive: true, force: true });
    }
  });
});
