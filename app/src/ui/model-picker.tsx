// The model picker: a searchable list of the engine's models, moved through with the arrow keys.
import Check from 'lucide-solid/icons/check';
import Circle from 'lucide-solid/icons/circle';
import Search from 'lucide-solid/icons/search';
import X from 'lucide-solid/icons/x';
import { createEffect, createMemo, createSignal, createUniqueId, For, on, onCleanup, Show } from 'solid-js';
import type { ModelRef } from '../lib/helpers';
import { useI18n } from '../lib/i18n/context';
import type { ModelOption } from '../lib/models';
import { Dialog, OVERLAY, PANEL } from './dialog';

export function ModelPickerModal(props: {
  open: boolean;
  target: 'session' | 'default';
  options: ModelOption[];
  filteredOptions: ModelOption[];
  query: string;
  setQuery: (q: string) => void;
  current: ModelRef;
  onSelect: (ref: ModelRef) => void;
  onClose: () => void;
}) {
  const { t } = useI18n();
  const [active, setActive] = createSignal(0);
  // The search field is a combobox over the list: assistive technology reads the active row as
  // the field's active option while the focus stays in the field.
  const listId = createUniqueId();
  const optionId = (i: number) => `${listId}-option-${i}`;
  const activeId = () => (props.filteredOptions.length > 0 ? optionId(active()) : undefined);
  let input: HTMLInputElement | undefined;
  let list: HTMLDivElement | undefined;
  const scrollActive = () =>
    requestAnimationFrame(() => list?.querySelector(`[data-model-row="${active()}"]`)?.scrollIntoView({ block: 'nearest' }));
  createEffect(
    on([() => props.open, () => props.current.modelID, () => props.filteredOptions], ([open]) => {
      if (!open) return;
      const at = props.filteredOptions.findIndex((o) => o.modelID === props.current.modelID);
      setActive(Math.max(0, Math.min(at < 0 ? 0 : at, props.filteredOptions.length - 1)));
      scrollActive();
    }),
  );
  createEffect(
    on(
      () => props.open,
      (open) => {
        if (!open) return;
        const onKey = (e: KeyboardEvent) => {
          const n = props.filteredOptions.length;
          if (e.key === 'Escape') props.onClose();
          else if (e.key === 'ArrowDown') setActive((i) => Math.min(i + 1, Math.max(0, n - 1)));
          else if (e.key === 'ArrowUp') setActive((i) => Math.max(i - 1, 0));
          else if (e.key === 'Enter' && n > 0) props.onSelect({ modelID: props.filteredOptions[active()].modelID });
          else return;
          e.preventDefault();
          e.stopPropagation();
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') scrollActive();
        };
        window.addEventListener('keydown', onKey, true);
        onCleanup(() => window.removeEventListener('keydown', onKey, true));
      },
    ),
  );
  const showing = createMemo(() =>
    t('settings.showing_models', { count: props.filteredOptions.length, total: props.options.length }),
  );
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class={OVERLAY} data-blur-behind />
        <Dialog.Content
          class={`${PANEL} flex max-h-[min(560px,calc(100vh-48px))] flex-col`}
          data-model-picker
          onOpenAutoFocus={(e) => {
            // The search field, not the close button, takes the focus: typing at once filters.
            e.preventDefault();
            requestAnimationFrame(() => {
              input?.focus();
              input?.select();
            });
          }}
        >
          <div class="flex items-start justify-between gap-3">
            <div>
              <Dialog.Title class="text-base font-semibold text-gray-12">
                {t(props.target === 'default' ? 'settings.default_model' : 'settings.session_model')}
              </Dialog.Title>
              <Dialog.Description class="mt-1 text-sm text-gray-11">
                {t(props.target === 'default' ? 'settings.model_description_default' : 'settings.model_description_session')}
              </Dialog.Description>
            </div>
            <Dialog.CloseButton class="rounded-md p-1 text-gray-11 hover:bg-gray-a3 focus-visible:ring-2 focus-visible:ring-blue-8" aria-label={t('common.close')}>
              <X size={16} />
            </Dialog.CloseButton>
          </div>
          <div class="mt-4 flex items-center gap-2 rounded-lg border border-line-strong bg-gray-1 px-3 focus-within:ring-2 focus-within:ring-blue-8">
            <Search size={14} class="text-gray-11" />
            <input
              ref={input}
              class="min-w-0 flex-1 bg-transparent py-2 text-sm text-gray-12 outline-none"
              placeholder={t('settings.search_models')}
              aria-label={t('settings.search_models')}
              role="combobox"
              aria-autocomplete="list"
              aria-expanded="true"
              aria-controls={listId}
              aria-activedescendant={activeId()}
              autocomplete="off"
              spellcheck={false}
              value={props.query}
              onInput={(e) => props.setQuery(e.currentTarget.value)}
              data-model-search
            />
          </div>
          <Show when={props.query.trim() !== ''}>
            <div class="mt-2 text-xs text-gray-11">{showing()}</div>
          </Show>
          <div
            ref={list}
            id={listId}
            class="mt-3 min-h-0 flex-1 overflow-y-auto"
            role="listbox"
            aria-label={t(props.target === 'default' ? 'settings.default_model' : 'settings.session_model')}
          >
            <For each={props.filteredOptions}>
              {(o, i) => (
                <div
                  role="option"
                  id={optionId(i())}
                  aria-selected={o.modelID === props.current.modelID}
                  data-active={i() === active() ? '' : undefined}
                  class={`flex w-full cursor-pointer items-center gap-3 rounded-lg px-3 py-2 text-left ${
                    i() === active() ? 'bg-gray-a4' : o.modelID === props.current.modelID ? 'bg-gray-a2' : 'hover:bg-gray-a2'
                  }`}
                  onPointerMove={() => setActive(i())}
                  onClick={() => props.onSelect({ modelID: o.modelID })}
                  data-model-row={i()}
                  data-model-id={o.modelID}
                >
                  <span class="flex min-w-0 flex-1 flex-col">
                    <span class="truncate text-sm font-medium text-gray-12">{o.title}</span>
                    <Show when={o.description}>
                      <span class="truncate text-xs text-gray-11">{o.description}</span>
                    </Show>
                    <Show when={o.footer}>
                      <span class="text-xs text-gray-11">{o.footer}</span>
                    </Show>
                    <span class="truncate font-mono text-xs text-gray-11">{o.modelID}</span>
                  </span>
                  {o.modelID === props.current.modelID ? <Check size={16} class="text-green-11" /> : <Circle size={16} class="text-gray-8" />}
                </div>
              )}
            </For>
          </div>
          <div class="mt-4 flex justify-end">
            <button type="button" class="sv-btn sv-btn-primary" onClick={() => props.onClose()}>
              {t('settings.done')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog>
  );
}
