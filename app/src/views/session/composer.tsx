// The prompt box: a growing text area, the send or stop button, the model button, the command
// menu of the slash commands and the notice bubble.
import ArrowUp from 'lucide-solid/icons/arrow-up';
import Square from 'lucide-solid/icons/square';
import { createEffect, createSignal, createUniqueId, For, on, onCleanup, onMount, Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import type { CommandEntry } from './commands';

export const FOCUS_PROMPT_EVENT = 'velka:focusPrompt';

export function Composer(props: {
  prompt: string;
  setPrompt: (v: string) => void;
  busy: boolean;
  running: boolean;
  onSend: () => void;
  onInterrupt: () => void;
  commandMatches: CommandEntry[];
  onRunCommand: (id: string) => void;
  selectedModelLabel: string;
  onModelClick: () => void;
  toast: string | null;
  /** Why the last prompt could not be sent (its text is back in the box), as the user reads it;
   *  with what went wrong in detail, and what the user can do about it. */
  sendError?: string | null;
  sendErrorDetail?: { summary: string; text: string } | null;
  sendErrorAction?: { label: string; disabled: boolean; run: () => void } | null;
  showNotionBanner?: boolean;
  onNotionBannerClick?: () => void;
}) {
  const { t } = useI18n();
  const [highlight, setHighlight] = createSignal(0);
  const menuId = createUniqueId();
  let composing = false;
  let composeTimer: ReturnType<typeof setTimeout> | undefined;
  let area: HTMLTextAreaElement | undefined;
  const commandMode = () => props.prompt.startsWith('/') && !props.busy;
  createEffect(on(commandMode, (inCommandMode) => inCommandMode && setHighlight(0)));
  createEffect(
    on(
      () => props.prompt,
      () => {
        if (!area) return;
        area.style.height = 'auto';
        area.style.height = `${Math.min(area.scrollHeight, 160)}px`;
      },
    ),
  );
  onMount(() => {
    const focus = () => area?.focus();
    window.addEventListener(FOCUS_PROMPT_EVENT, focus);
    onCleanup(() => window.removeEventListener(FOCUS_PROMPT_EVENT, focus));
  });

  const runHighlighted = () => {
    const list = props.commandMatches;
    if (list.length === 0) return;
    const i = highlight() >= 0 && highlight() < list.length ? highlight() : 0;
    props.onRunCommand(list[i].id);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if ((e.key === 'Enter' && e.shiftKey) || composing || e.isComposing) return;
    if (commandMode()) {
      const n = props.commandMatches.length;
      if (e.key === 'Enter' || e.key === 'Tab') runHighlighted();
      else if (e.key === 'ArrowDown') setHighlight((i) => Math.min(i + 1, Math.max(0, n - 1)));
      else if (e.key === 'ArrowUp') setHighlight((i) => Math.max(i - 1, 0));
      else if (e.key === 'Escape') props.setPrompt('');
      else return;
      e.preventDefault();
      return;
    }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (props.busy) {
      console.log('[Composer] Enter key ignored - session is busy');
      return;
    }
    props.onSend();
  };

  return (
    <div class="sv-composer-wrap" data-composer>
      <Show when={props.showNotionBanner}>
        <button type="button" class="sv-notice flex w-full items-center justify-between gap-3 text-left" onClick={() => props.onNotionBannerClick?.()} data-notion-banner>
          <span>{t('session.try_notion')}</span>
          <span class="font-medium">{t('session.insert_prompt_label')}</span>
        </button>
      </Show>
      <Show when={props.sendError}>
        <div class="sv-send-error" role="alert" data-send-error>
          <p>{props.sendError}</p>
          <Show when={props.sendErrorDetail}>
            {(detail) => (
              <details class="sv-send-error-detail" data-send-error-detail>
                <summary>{detail().summary}</summary>
                <pre tabIndex={0}>{detail().text}</pre>
              </details>
            )}
          </Show>
          <Show when={props.sendErrorAction}>
            {(action) => (
              <button type="button" class="sv-btn sv-btn-secondary sv-btn-sm mt-1.5" disabled={action().disabled} onClick={() => action().run()} data-send-error-action>
                {action().label}
              </button>
            )}
          </Show>
        </div>
      </Show>
      <Show when={props.toast}>
        <div class="sv-notice" role="status" data-notice>
          {props.toast}
        </div>
      </Show>
      <Show when={commandMode()}>
        <div class="sv-command-menu" id={menuId} role="listbox" aria-label={t('session.commands')} data-command-menu>
          <div class="px-3 pb-1 pt-2 text-xs font-semibold text-gray-11">{t('session.commands')}</div>
          <Show when={props.commandMatches.length > 0} fallback={<div class="px-3 py-2 text-sm text-gray-11">{t('session.no_commands')}</div>}>
            <For each={props.commandMatches}>
              {(c, i) => (
                <button
                  type="button"
                  role="option"
                  id={`${menuId}-${i()}`}
                  aria-selected={i() === highlight()}
                  class={`flex w-full items-baseline gap-3 px-3 py-1.5 text-left ${i() === highlight() ? 'bg-gray-a4' : ''}`}
                  onPointerMove={() => setHighlight(i())}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => props.onRunCommand(c.id)}
                  data-command={c.id}
                >
                  <span class="font-mono text-[13px] text-gray-12">/{c.id}</span>
                  <span class="truncate text-xs text-gray-11">{c.description}</span>
                </button>
              )}
            </For>
          </Show>
        </div>
      </Show>
      <div class={`sv-composer ${!props.running && !props.busy ? 'sv-composer-idle' : ''}`} onClick={() => area?.focus()}>
        {/* The field drives the command menu: assistive technology hears when it opens (the
            combobox around the field, as a text area takes no role of its own) and which
            command Enter would run. */}
        <div class="flex" role="combobox" aria-label={t('session.placeholder')} aria-haspopup="listbox" aria-expanded={commandMode()} aria-controls={menuId} data-prompt-combobox>
          <textarea
            ref={area}
            rows={1}
            class="sv-textarea"
            placeholder={t('session.placeholder')}
            aria-autocomplete="list"
            aria-controls={commandMode() ? menuId : undefined}
            aria-activedescendant={commandMode() && props.commandMatches.length > 0 ? `${menuId}-${highlight() < props.commandMatches.length ? highlight() : 0}` : undefined}
            value={props.prompt}
            onInput={(e) => props.setPrompt(e.currentTarget.value)}
            onKeyDown={onKeyDown}
            onCompositionStart={() => {
              clearTimeout(composeTimer);
              composing = true;
            }}
            onCompositionEnd={() => {
              composeTimer = setTimeout(() => (composing = false), 100);
            }}
            data-prompt
          />
        </div>
        <div class="flex items-center justify-between gap-2">
          <button type="button" class="sv-model-button" disabled={props.busy} onClick={(e) => {
            e.stopPropagation();
            props.onModelClick();
          }} data-model-button>
            {props.selectedModelLabel || t('session.model')}
          </button>
          <Show
            when={props.running}
            fallback={
              <button
                type="button"
                class="sv-send"
                title={t('session.run')}
                aria-label={t('session.run')}
                disabled={props.prompt.trim() === ''}
                onClick={(e) => {
                  e.stopPropagation();
                  props.onSend();
                }}
                data-send
              >
                <ArrowUp size={16} />
              </button>
            }
          >
            <button
              type="button"
              class="sv-send sv-stop"
              title={t('session.stop')}
              aria-label={t('session.stop')}
              onClick={(e) => {
                e.stopPropagation();
                props.onInterrupt();
              }}
              data-stop
            >
              <Square size={12} fill="currentColor" />
            </button>
          </Show>
        </div>
      </div>
    </div>
  );
}
