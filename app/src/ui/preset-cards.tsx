// The choice of what a new workspace starts with.
import Check from 'lucide-solid/icons/check';
import { For, Show } from 'solid-js';
import { useI18n } from '../lib/i18n/context';

export const PRESETS = [
  { id: 'starter', name: 'dashboard.starter_workspace', description: 'dashboard.starter_workspace_desc' },
  { id: 'minimal', name: 'dashboard.empty_workspace', description: 'dashboard.empty_workspace_desc' },
] as const;

export function PresetCards(props: { value: string; disabled: boolean; onChange: (id: string) => void }) {
  const { t } = useI18n();
  return (
    <div class="grid gap-2 sm:grid-cols-2" role="radiogroup">
      <For each={PRESETS}>
        {(p) => (
          <button
            type="button"
            role="radio"
            aria-checked={props.value === p.id}
            disabled={props.disabled}
            class={
              'relative rounded-lg border p-3 text-left transition focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-50 ' +
              (props.value === p.id ? 'border-blue-8 bg-blue-2' : 'border-line-strong hover:bg-gray-a2')
            }
            onClick={() => props.onChange(p.id)}
            data-preset={p.id}
          >
            <div class="pr-5 text-sm font-medium text-gray-12">{t(p.name)}</div>
            <div class="mt-1 text-xs text-gray-11">{t(p.description)}</div>
            <Show when={props.value === p.id}>
              <Check class="absolute right-2 top-2 h-4 w-4 text-blue-11" />
            </Show>
          </button>
        )}
      </For>
    </div>
  );
}
