// The templates tab's filter over a stubbed store: a key keeps the rows that still match as they
// are (same elements) and removes the others; clearing the filter brings every row back.
import { createComponent, createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../../lib/i18n/context';
import type { Template } from './store';

const tpl = (id: string, title: string, scope: 'workspace' | 'global'): Template =>
  ({ id, title, description: `about ${title}`, prompt: 'p', createdAt: 1, scope }) as Template;
const [workspaceList] = createSignal([tpl('w1', 'Release notes', 'workspace'), tpl('w2', 'Triage bugs', 'workspace')]);
const [globalList] = createSignal([tpl('g1', 'Release checklist', 'global'), tpl('g2', 'Weekly summary', 'global')]);
const store = new Proxy(
  { workspaceTemplates: workspaceList, globalTemplates: globalList, loadError: () => null, templateModalOpen: () => false, templateDraftScope: () => 'workspace' },
  { get: (o, k) => (o as Record<string | symbol, unknown>)[k] ?? (() => '') },
);
// The page has no layout here: every observed box says it is 800 px high, so the virtual list
// draws the rows that fit such a window.
globalThis.ResizeObserver ??= class {
  constructor(private cb: ResizeObserverCallback) {}
  observe(target: Element) {
    queueMicrotask(() => this.cb([{ target, contentRect: { width: 800, height: 800 } } as unknown as ResizeObserverEntry], this as unknown as ResizeObserver));
  }
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
vi.mock('../../root/workspace-area', () => ({ useWorkspaceArea: () => ({ templates: store }) }));
vi.mock('../../root/app-state', () => ({ useAppState: () => ({ busy: () => false }) }));
vi.mock('../../ipc/bridge', () => ({ invoke: vi.fn(() => new Promise(() => {})), addListener: () => () => {} }));
const { TemplatesTab } = await import('./templates-tab');

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
});

const ids = () => [...document.querySelectorAll('[data-template]')].map((e) => e.getAttribute('data-template'));
const row = (id: string) => document.querySelector(`[data-template="${id}"]`);
function type(text: string) {
  const input = document.querySelector('[data-template-filter]') as HTMLInputElement;
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

test('filtering keeps the matching rows in place and drops the rest', async () => {
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(() => createComponent(LanguageProvider, { get children() { return createComponent(TemplatesTab, {}); } }), host);
  await vi.waitFor(() => expect(ids()).toEqual(['w1', 'w2', 'g1', 'g2']));
  const [w1, g1] = [row('w1'), row('g1')];
  type('rel');
  expect(ids()).toEqual(['w1', 'g1']);
  expect(row('w1')).toBe(w1);
  expect(row('g1')).toBe(g1);
  type('rele');
  expect(row('w1')).toBe(w1);
  type('weekly');
  expect(ids()).toEqual(['g2']);
  expect(document.querySelector('[data-template-section="workspace"]')).toBeNull();
  type('');
  expect(ids()).toEqual(['w1', 'w2', 'g1', 'g2']);
});
