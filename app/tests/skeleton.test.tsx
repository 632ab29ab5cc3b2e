/// <reference types="node" />
// The primitives the views are built on: the event listener that cleans up after itself, the
// reactive texts and <html lang>, store contexts, and the rules of the layout (views never listen
// by hand and never import each other; the command layer has no import loop).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { createComponent, createEffect, createRoot } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test } from 'vitest';
import { startBridge } from '../src/ipc/bridge';
import { useEvent } from '../src/lib/events';
import { setLanguage } from '../src/lib/i18n';
import { LanguageProvider, useI18n } from '../src/lib/i18n/context';
import { storeContext } from '../src/lib/store';

const SRC = join(__dirname, '..', 'src');

// Every source file's text, read once for all the layout rules.
const texts = new Map<string, string>();
const sourceText = (file: string) => {
  let text = texts.get(file);
  if (text === undefined) texts.set(file, (text = readFileSync(file, 'utf8')));
  return text;
};

function sourcesUnder(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...sourcesUnder(full));
    else if (/\.(ts|tsx)$/.test(name)) out.push(full);
  }
  return out;
}

const waitFor = async (check: () => boolean, ms = 2000) => {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 5));
  }
};

afterEach(() => {
  delete window.__SORVANTI__;
  localStorage.clear();
  setLanguage('en');
});

describe('useEvent', () => {
  test('hears its event while its owner lives, nothing after the owner is disposed', async () => {
    let sink: ((event: string, payload: unknown) => void) | null = null;
    window.__SORVANTI__ = { post: async () => ({ ok: true }), attach: (s) => (sink = s) };
    startBridge();
    const seen: unknown[] = [];
    const dispose = createRoot((done) => {
      useEvent<{ n: number }>('tick', (payload) => seen.push(payload.n));
      return done;
    });
    sink!('tick', { n: 1 });
    sink!('other', { n: 9 });
    sink!('tick', { n: 2 });
    dispose();
    sink!('tick', { n: 3 });
    expect(seen).toEqual([1, 2]);
  });

  test('refuses to run without an owner (it could never clean up)', async () => {
    expect(() => useEvent('tick', () => {})).toThrow(/needs an owner/);
  });
});

describe('useI18n', () => {
  test('t() follows the language, fills placeholders, and <html lang> follows too', async () => {
    localStorage.setItem('velka.language', 'zh');
    const host = document.createElement('div');
    let i18n!: ReturnType<typeof useI18n>;
    const dispose = render(
      () =>
        createComponent(LanguageProvider, {
          get children() {
            i18n = useI18n();
            const p = document.createElement('p');
            createEffect(() => (p.textContent = i18n.t('settings.title')));
            return p;
          },
        }),
      host,
    );
    expect(host.textContent).toBe('设置');
    expect(document.documentElement.lang).toBe('zh-CN');
    setLanguage('en');
    expect(host.textContent).toBe('Settings');
    expect(document.documentElement.lang).toBe('en');
    expect(i18n.t('scheduler.error.workspace_not_found', { path: '/w' })).toBe('Workspace not found: {/w}');
    dispose();
  });

  test('without the provider, useI18n says which context is missing', async () => {
    expect(() => createRoot(() => useI18n())).toThrow('Language context is missing');
  });
});

describe('store context', () => {
  test('storeContext hands a store down and names itself when missing', async () => {
    const [Provider, useThing] = storeContext<{ n: number }>('Thing store');
    expect(() => createRoot(() => useThing())).toThrow('Thing store context is missing');
    const host = document.createElement('div');
    const dispose = render(
      () =>
        createComponent(Provider, {
          value: { n: 7 },
          get children() {
            return String(useThing().n);
          },
        }),
      host,
    );
    expect(host.textContent).toBe('7');
    dispose();
  });
});

// These read every source file of the page: on a machine loaded by the whole suite that alone
// can outlast the usual time-out.
describe('layout rules', { timeout: 120_000 }, () => {
  test('views and the root never call listen or unlisten themselves', () => {
    const files = [...sourcesUnder(join(SRC, 'views')), ...sourcesUnder(join(SRC, 'root'))];
    for (const file of files) {
      const text = sourceText(file);
      // The bridge's listen/unlisten are for useEvent alone; a view's own bus may name a method so.
      expect(text, relative(SRC, file)).not.toMatch(/import\s*(type\s*)?\{[^}]*\b(listen|unlisten)\b[^}]*\}\s*from\s*'[^']*ipc\//);
    }
  });

  test('no view imports another view: shared parts live in lib/, ui/ and root/', () => {
    // What one view needs of another goes through root/ (the contexts of root/view-parts.ts and
    // the areas made there); a view reads lib/, ui/, ipc/, logs/ and root/'s contexts.
    const VIEWS = join(SRC, 'views');
    // Helpers and types still defined beside the workspace store (views/workspaces/store.ts)
    // until they leave that file: reasonOf, workspaceName, DEFAULT_WORKSPACE_FOLDER,
    // folderPlural, insecureRemoteUrl, EngineInfo and EngineDoctorReport.
    const target = (from: string, spec: string) => {
      const base = resolve(dirname(from), spec.split('?')[0]);
      for (const c of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
        try {
          if (statSync(c).isFile()) return c;
        } catch {
          // not this one
        }
      }
      return base;
    };
    const viewOf = (file: string) => relative(VIEWS, file).split(/[\\/]/)[0];
    const found: string[] = [];
    for (const file of sourcesUnder(VIEWS)) {
      const text = sourceText(file);
      const specs = text.matchAll(/(?:from\s*|import\s*\(\s*|import\s+|vi\.mock\(\s*|new URL\(\s*)(['"])(\.{1,2}\/[^'"]+)\1/g);
      for (const [, , spec] of specs) {
        const to = target(file, spec);
        if (relative(VIEWS, to).startsWith('..') || viewOf(to) === viewOf(file)) continue;
        found.push(`${relative(VIEWS, file)} -> ${relative(VIEWS, to)}`);
      }
    }
    const unique = [...new Set(found)].sort();
    expect(unique).toEqual([]);
  });

  test('the command layer has no import loop', () => {
    const imports = (file: string) =>
      [...readFileSync(join(SRC, 'ipc', file), 'utf8').matchAll(/from '\.\/([\w-]+)'/g)].map((m) => m[1]);
    const graph = new Map<string, string[]>();
    for (const name of readdirSync(join(SRC, 'ipc')).filter((f: string) => f.endsWith('.ts'))) {
      graph.set(name.replace(/\.ts$/, ''), imports(name));
    }
    const visiting = new Set<string>();
    const done = new Set<string>();
    const visit = (node: string, path: string[]) => {
      if (done.has(node)) return;
      expect(visiting.has(node), [...path, node].join(' -> ')).toBe(false);
      visiting.add(node);
      for (const next of graph.get(node) ?? []) visit(next, [...path, node]);
      visiting.delete(node);
      done.add(node);
    };
    for (const node of graph.keys()) visit(node, []);
    expect(graph.get('ipc-api')).not.toContain('dovuduvo');
  });

  test('icons are imported one module each, never through the icon package\'s index', () => {
    // The index pulls in all of its five thousand icons: Vite transforms every one of them in each
    // build, and each test file that reaches a view loads them all again, which doubles the time
    // of both.
    const offenders = sourcesUnder(SRC).filter((f) => /from ['"]lucide-solid(\/icons)?['"]/.test(sourceText(f)));
    expect(offenders.map((f) => relative(SRC, f))).toEqual([]);
  });

  test('no folder of the page is called shell (the program\'s start-up part has that name)', () => {
    expect(readdirSync(SRC)).not.toContain('shell');
  });
});

describe('toast', () => {
  // Its time runs out in a real browser (tests/e2e/app_page.test.mjs, developer mode).
  test('one notice at a time, announced', async () => {
    const { showToast, ToastRegion } = await import('../src/ui/toast');
    const host = document.createElement('div');
    document.body.appendChild(host);
    const dispose = render(() => createComponent(ToastRegion, {}), host);
    const shown = () => [...document.querySelectorAll('[data-toast]')].map((e) => e.textContent);
    showToast('first');
    await waitFor(() => shown().length === 1);
    expect(shown()).toEqual(['first']);
    expect(document.querySelector('[data-toast]')!.getAttribute('role')).toBe('status');
    showToast('second');
    await waitFor(() => shown().join() === 'second');
    dispose();
  });
});
