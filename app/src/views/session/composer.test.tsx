import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../../lib/i18n/context';
import { commandList, commandMatches } from './commands';
import { Composer } from './composer';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
});

function mount(busy = false) {
  const [prompt, setPrompt] = createSignal('');
  const onSend = vi.fn();
  const onRun = vi.fn();
  const list = commandList([{ name: 'compress', description: 'Shrink' }]);
  const root = document.createElement('div');
  document.body.appendChild(root);
  dispose = render(
    () => (
      <LanguageProvider>
        <Composer
          prompt={prompt()}
          setPrompt={setPrompt}
          busy={busy}
          running={busy}
          onSend={onSend}
          onInterrupt={() => undefined}
          commandMatches={commandMatches(prompt(), list)}
          onRunCommand={onRun}
          selectedModelLabel="Velka Pro"
          onModelClick={() => undefined}
          toast={null}
        />
      </LanguageProvider>
    ),
    root,
  );
  const area = root.querySelector('textarea')!;
  const key = (k: string, extra: KeyboardEventInit = {}) => area.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));
  const type = (text: string) => {
    area.value = text;
    area.dispatchEvent(new InputEvent('input', { bubbles: true }));
  };
  return { root, prompt, onSend, onRun, key, type };
}

describe('the composer', () => {
  test('"/" opens the menu with every command; the arrows stop at the ends; Enter runs the highlighted one', () => {
    const c = mount();
    c.type('/');
    expect([...c.root.querySelectorAll('[data-command]')].map((b) => b.getAttribute('data-command'))).toEqual([
      'models', 'new', 'export', 'rename', 'help', 'compress',
    ]);
    for (let i = 0; i < 10; i++) c.key('ArrowDown');
    c.key('ArrowUp');
    c.key('ArrowUp');
    c.key('Enter');
    expect(c.onRun).toHaveBeenCalledWith('rename');
    expect(c.onSend).not.toHaveBeenCalled();
  });

  test('Escape clears a command; "/ex" leaves only export', () => {
    const c = mount();
    c.type('/ex');
    expect(c.root.querySelectorAll('[data-command]')).toHaveLength(1);
    c.key('Escape');
    expect(c.prompt()).toBe('');
  });

  test('Enter sends, Shift+Enter does not, and nothing is sent while busy or during a composition', () => {
    const c = mount();
    c.type('hello');
    c.key('Enter', { shiftKey: true });
    c.key('Enter', { isComposing: true });
    expect(c.onSend).not.toHaveBeenCalled();
    c.key('Enter');
    expect(c.onSend).toHaveBeenCalledTimes(1);
    dispose?.();
    const busy = mount(true);
    busy.type('/new');
    expect(busy.root.querySelector('[data-command-menu]')).toBeNull();
    busy.key('Enter');
    expect(busy.onSend).not.toHaveBeenCalled();
    expect(busy.root.querySelector('[data-stop]')).not.toBeNull();
  });
});
