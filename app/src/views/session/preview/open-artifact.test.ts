import { describe, expect, test, vi } from 'vitest';
import { translate } from '../../../lib/i18n';
import { openArtifact, type OpenArtifactDeps, type OpenableArtifact } from './open-artifact';

function setup(over: Partial<OpenArtifactDeps<OpenableArtifact>> = {}, opener = { openPath: vi.fn(async () => undefined), revealItemInDir: vi.fn(async () => undefined) }) {
  const openPreview = vi.fn();
  const notify = vi.fn();
  const deps: OpenArtifactDeps<OpenableArtifact> = {
    workspaceDir: '/home/u/ws',
    openPreview,
    notify,
    t: (k) => translate(k, 'en'),
    desktop: true,
    windows: false,
    loadOpener: async () => opener,
    ...over,
  };
  return { deps, openPreview, notify, opener };
}

const artifact = (name: string, path = name): OpenableArtifact => ({ id: `a-${name}`, name, path });

describe('"Open" on an artifact', () => {
  test.each([
    // [name, path, workspace folder, resolved path]
    ['q1.pdf', 'reports/q1.pdf', 'C:\\Work', 'C:\\Work\\reports/q1.pdf'],
    ['a.md', '/tmp/a.md', '/home/u/ws', '/tmp/a.md'],
    ['Slides.PPTX', 'deck/Slides.PPTX', '/home/u/ws/', '/home/u/ws/deck/Slides.PPTX'],
    ['page.html', 'page.html', null, 'page.html'],
    ['chart.svg', '~/chart.svg', '/home/u/ws', '~/chart.svg'],
    ['book.xls', 'D:\\out\\book.xls', '/home/u/ws', 'D:\\out\\book.xls'],
  ])('%s at %j in %j previews %j', async (name, path, dir, resolved) => {
    const { deps, openPreview, notify, opener } = setup({ workspaceDir: dir });
    const a = artifact(name, path);
    expect(await openArtifact(a, deps)).toBe('preview');
    expect(openPreview).toHaveBeenCalledWith({ artifact: a, path: resolved });
    expect(notify).not.toHaveBeenCalled();
    expect(opener.openPath).not.toHaveBeenCalled();
    expect(opener.revealItemInDir).not.toHaveBeenCalled();
  });

  test.each([
    // [desktop, windows, outcome, the opener call, notice]
    [true, true, 'opened', 'openPath', 'Opened in default app.'],
    [true, false, 'revealed', 'revealItemInDir', 'Revealed in file manager.'],
    [false, false, 'desktop-only', null, 'Open is only available in the desktop app.'],
    [false, true, 'desktop-only', null, 'Open is only available in the desktop app.'],
  ] as const)('notes.txt with desktop %s, Windows %s: %s', async (desktop, windows, outcome, call, notice) => {
    const { deps, openPreview, notify, opener } = setup({ desktop, windows });
    expect(await openArtifact(artifact('notes.txt', 'out/notes.txt'), deps)).toBe(outcome);
    expect(openPreview).not.toHaveBeenCalled();
    expect(notify).toHaveBeenCalledWith(notice);
    for (const name of ['openPath', 'revealItemInDir'] as const) {
      if (name === call) expect(opener[name]).toHaveBeenCalledWith('/home/u/ws/out/notes.txt');
      else expect(opener[name]).not.toHaveBeenCalled();
    }
  });

  test.each([['   '], ['']])('a blank path %j is refused with a notice, nothing opened', async (path) => {
    const { deps, openPreview, notify, opener } = setup();
    expect(await openArtifact(artifact('x.pdf', path), deps)).toBe('missing-path');
    expect(notify).toHaveBeenCalledWith('Artifact path missing.');
    expect(openPreview).not.toHaveBeenCalled();
    expect(opener.revealItemInDir).not.toHaveBeenCalled();
  });

  test.each([
    ['path not allowed: /etc/passwd', 'path not allowed: /etc/passwd'],
    [new Error('no file manager'), 'no file manager'],
    [{ code: 3 }, 'Could not open artifact.'],
    ['', 'Could not open artifact.'],
  ])('a failing opener (%j) shows its words or the fallback', async (failure, notice) => {
    const opener = { openPath: vi.fn(async () => undefined), revealItemInDir: vi.fn(async () => Promise.reject(failure)) };
    const { deps, notify } = setup({}, opener);
    expect(await openArtifact(artifact('run.sh', 'run.sh'), deps)).toBe('failed');
    expect(notify).toHaveBeenCalledWith(notice);
  });

  test('an opener that fails to load is reported the same way', async () => {
    const { deps, notify } = setup({ loadOpener: () => Promise.reject(new Error('chunk failed')) });
    expect(await openArtifact(artifact('a.zip'), deps)).toBe('failed');
    expect(notify).toHaveBeenCalledWith('chunk failed');
  });
});
