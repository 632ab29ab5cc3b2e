// @vitest-environment node
import { createRoot, createSignal } from 'solid-js';
import { describe, expect, test, vi } from 'vitest';
import { createSessionActions } from '../src/views/session/actions';
import { filterModelOptions, formatModelLabel, modelOptions, pickDefaultModel, prettifyModelId } from '../src/lib/models';
import type { SessionModelState, SessionStore } from '../src/views/session/store';

const texts = { fallback: 'Fallback', isDefault: 'Default' };

describe('models', () => {
  test.each([
    ['qwen3-coder_plus', 'QWEN3 Coder Plus'],
    ['glm-4', 'GLM 4'],
    ['---', '---'],
  ])('prettifyModelId(%s) = %s', (id, want) => expect(prettifyModelId(id)).toBe(want));

  test('the label prefers the listed name', () => {
    expect(formatModelLabel({ modelID: 'm1' }, [{ id: 'm1', name: 'Fast' }])).toBe('Fast');
    expect(formatModelLabel({ modelID: 'velka-flash' }, [{ id: 'm1', name: 'Fast' }])).toBe('Velka Flash');
  });

  test('options: a fallback without models; sorted by name else id; the default marked and findable', () => {
    expect(modelOptions([], { modelID: 'default' }, texts)).toEqual([{ modelID: 'default', title: 'default', footer: 'Fallback' }]);
    const opts = modelOptions([{ id: 'z', name: 'Zeta' }, { id: 'a', name: 'alpha' }, { id: 'beta' }], { modelID: 'beta' }, texts);
    expect(opts.map((o) => o.title)).toEqual(['alpha', 'beta', 'Zeta']);
    expect(filterModelOptions(opts, ' default ').map((o) => o.modelID)).toEqual(['beta']);
  });

  test.each([
    [[{ id: 'glm-4' }, { id: 'qwen-coder-plus' }, { id: 'gpt-x' }], null, 'glm-4'],
    [[{ id: 'glm-4' }, { id: 'qwen-coder-plus' }, { id: 'gpt-x' }], 'gpt-x', 'gpt-x'],
    [[{ id: 'gpt-x' }, { id: 'gpt-y' }], null, 'gpt-x'],
  ])('the default among %j with current %s is %s', (models, current, want) => {
    expect(pickDefaultModel({ modelID: 'default' }, models, current).modelID).toBe(want);
  });

  test('a refused model change puts the agent\'s model back on the label and shows the refusal', async () => {
    await createRoot(async () => {
      const [state, setState] = createSignal<SessionModelState>({ overrides: {}, resolved: { S: { modelID: 'velka-pro' } } });
      const configSet = vi.fn(async () => Promise.reject('session/set_model failed'));
      const actions = createSessionActions({
        client: () => null,
        store: { messages: () => [] } as unknown as SessionStore,
        selectedSessionId: () => 'S',
        workspace: () => null,
        setView: () => undefined,
        modelState: state,
        setModelState: (fn) => setState(fn),
        t: (k) => k,
        setError: () => undefined,
        ipc: { configSet },
      });
      const label = () => formatModelLabel(actions.selectedSessionModel(), [{ id: 'velka-pro', name: 'Velka Pro' }, { id: 'velka-flash', name: 'Velka Flash' }]);
      const done = actions.applySessionModel({ modelID: 'velka-flash' });
      expect(label()).toBe('Velka Flash');
      expect(await done).toBe(false);
      expect(label()).toBe('Velka Pro');
      expect(actions.notice()).toBe('session/set_model failed');
    });
  });
});
