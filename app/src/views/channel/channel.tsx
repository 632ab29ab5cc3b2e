// The channel preview: sample chat channels, a chat pane with a canned reply, and the three-step
// wizard that adds a channel. A local mock: no backend call, nothing stored.
import ArrowLeft from 'lucide-solid/icons/arrow-left';
import Check from 'lucide-solid/icons/check';
import Folder from 'lucide-solid/icons/folder';
import Plus from 'lucide-solid/icons/plus';
import Send from 'lucide-solid/icons/send';
import X from 'lucide-solid/icons/x';
import { createSignal, For, Match, onMount, Show, Switch, type JSX } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { storeContext } from '../../lib/store';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { returnFocusOnUnmount } from '../../ui/dialog';
import { CHANNEL_TYPES, SAMPLE_WORKSPACES, createChannelStore, type ChannelStore } from './store';

export const [ChannelStoreProvider, useChannelStore] = storeContext<ChannelStore>('Channel store');

export function ChannelArea(props: { children: JSX.Element }) {
  return <ChannelStoreProvider value={createChannelStore()}>{props.children}</ChannelStoreProvider>;
}

export const MIN_INPUT_PX = 48;
export const MAX_INPUT_PX = 160;

export function Channel() {
  const app = useAppState();
  const store = useChannelStore();
  return (
    <ChannelView
      channels={store.channels()}
      selectedChannelId={store.selectedChannelId()}
      messages={store.activeMessages()}
      onSelectChannel={store.selectChannel}
      onBack={() => app.setView('dashboard')}
      onNewChannel={store.openWizard}
      onSendMessage={(text) => {
        const id = store.selectedChannelId();
        if (id !== null) store.sendMessage(id, text);
      }}
      wizardOpen={store.wizardOpen()}
      onWizardClose={store.closeWizard}
      onWizardComplete={store.completeWizard}
    />
  );
}

export interface ChannelViewProps {
  channels: ReturnType<ChannelStore['channels']>;
  selectedChannelId: string | null;
  messages: ReturnType<ChannelStore['activeMessages']>;
  onSelectChannel: (id: string) => void;
  onBack: () => void;
  onNewChannel: () => void;
  onSendMessage: (text: string) => void;
  wizardOpen: boolean;
  onWizardClose: () => void;
  onWizardComplete: (typeId: string, workspaceId: string) => void;
}

const timeOf = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

export function ChannelView(props: ChannelViewProps) {
  const { t } = useI18n();
  const [text, setText] = createSignal('');
  let input: HTMLTextAreaElement | undefined;
  const selected = () => props.channels.find((c) => c.id === props.selectedChannelId) ?? null;
  const grow = () => {
    if (!input) return;
    input.style.height = 'auto';
    input.style.height = `${Math.min(MAX_INPUT_PX, Math.max(MIN_INPUT_PX, input.scrollHeight))}px`;
  };
  const send = () => {
    const v = text().trim();
    if (v === '') return;
    props.onSendMessage(v);
    setText('');
    if (input) input.style.height = `${MIN_INPUT_PX}px`;
  };

  return (
    <div class="flex h-full flex-col bg-gray-1" data-view="channel">
      <header class="flex h-14 shrink-0 items-center gap-3 border-b border-line px-4">
        <button type="button" class="rounded-md p-1.5 text-gray-11 hover:bg-gray-a3" title="返回" aria-label="返回" onClick={() => props.onBack()} data-back>
          <ArrowLeft size={16} />
        </button>
        <h1 class="text-base font-semibold text-gray-12">{t('channel.title')}</h1>
      </header>
      <div class="flex min-h-0 flex-1">
        <aside class="flex w-72 shrink-0 flex-col gap-2 overflow-auto border-r border-line bg-gray-2 p-3">
          <Button class="w-full" onClick={() => props.onNewChannel()} data-new-channel>
            <Plus size={16} />
            {t('channel.new_channel')}
          </Button>
          <Show when={props.channels.length > 0} fallback={<p class="p-2 text-sm text-gray-11">{t('channel.no_channel_selected')}</p>}>
            <For each={props.channels}>
              {(c) => (
                <button
                  type="button"
                  class={`flex items-start gap-3 rounded-lg border p-3 text-left transition ${c.id === props.selectedChannelId ? 'border-blue-7 bg-blue-3' : 'border-line bg-gray-1 hover:bg-gray-a2'}`}
                  onClick={() => props.onSelectChannel(c.id)}
                  data-channel={c.id}
                  aria-current={c.id === props.selectedChannelId ? 'true' : undefined}
                >
                  <span class="text-2xl leading-none">{c.icon}</span>
                  <span class="min-w-0 flex-1">
                    <span class="block truncate text-sm font-medium text-gray-12">{c.name}</span>
                    <span class="block text-xs text-gray-11">{c.platform}</span>
                    <Show when={c.lastMessage}>
                      <span class="block truncate text-xs text-gray-11" data-last-message>
                        {c.lastMessage}
                      </span>
                    </Show>
                  </span>
                  <Show when={c.unreadCount > 0}>
                    <span class="min-w-5 rounded-full bg-[#ce2c31] px-1.5 text-center text-xs font-semibold leading-5 text-white" data-unread>
                      {c.unreadCount}
                    </span>
                  </Show>
                </button>
              )}
            </For>
          </Show>
        </aside>
        <main class="flex min-w-0 flex-1 flex-col">
          <Show
            when={selected()}
            fallback={
              <div class="flex flex-1 items-center justify-center text-sm text-gray-11" data-no-channel>
                {t('channel.no_channel_selected')}
              </div>
            }
          >
            <div class="flex min-h-0 flex-1 flex-col gap-3 overflow-auto p-6" data-chat>
              <Show when={props.messages.length > 0} fallback={<p class="m-auto text-sm text-gray-11">开始对话...</p>}>
                <For each={props.messages}>
                  {(m) => (
                    <div class={`flex ${m.sender.type === 'user' ? 'justify-end' : 'justify-start'}`} data-message={m.sender.type}>
                      <div class={`max-w-[70%] rounded-2xl px-4 py-2 ${m.sender.type === 'user' ? 'bg-[#0d74ce] text-white' : 'bg-gray-4 text-gray-12'}`}>
                        <div class="whitespace-pre-wrap text-sm">{m.content}</div>
                        <div class={`mt-1 text-right text-[11px] ${m.sender.type === 'user' ? 'text-white' : 'text-gray-11'}`}>{timeOf(m.timestamp)}</div>
                      </div>
                    </div>
                  )}
                </For>
              </Show>
            </div>
            <div class="flex items-end gap-2 border-t border-line p-3">
              <textarea
                ref={input}
                rows={1}
                style={{ height: `${MIN_INPUT_PX}px` }}
                class="flex-1 resize-none rounded-lg border border-line-strong bg-gray-1 px-3 py-3 text-sm text-gray-12 placeholder:text-gray-9 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                placeholder={t('channel.send_message')}
                aria-label={t('channel.send_message')}
                value={text()}
                onInput={(e) => {
                  setText(e.currentTarget.value);
                  grow();
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                    e.preventDefault();
                    send();
                  }
                }}
                data-channel-input
              />
              <Button class="h-12 px-3" disabled={text().trim() === ''} onClick={send} aria-label={t('channel.send_message')} data-channel-send>
                <Send size={16} />
              </Button>
            </div>
          </Show>
        </main>
      </div>
      <Show when={props.wizardOpen}>
        <ChannelWizard onClose={props.onWizardClose} onComplete={props.onWizardComplete} />
      </Show>
    </div>
  );
}

export function ChannelWizard(props: { onClose: () => void; onComplete: (typeId: string, workspaceId: string) => void }) {
  const { t } = useI18n();
  const TOTAL = 3;
  const [step, setStep] = createSignal(1);
  const [typeId, setTypeId] = createSignal<string | null>(null);
  const [workspaceId, setWorkspaceId] = createSignal<string | null>(null);
  const type = () => CHANNEL_TYPES.find((x) => x.id === typeId()) ?? null;
  // Closing by any means and completing start the next opening at step 1 with nothing chosen:
  // the wizard is mounted afresh each time it opens.
  const close = () => props.onClose();
  // The focus moves into the wizard while it is shown and back to its opener after.
  let panel: HTMLDivElement | undefined;
  returnFocusOnUnmount();
  onMount(() => panel?.focus());
  const choice = (on: boolean) =>
    `relative flex w-full items-center gap-3 rounded-lg border p-3 text-left transition ${on ? 'border-blue-8 bg-blue-3' : 'border-line bg-gray-1 hover:bg-gray-a2'}`;

  return (
    <div class="fixed inset-0 z-40 flex items-center justify-center bg-black/40 p-4" onClick={close} data-channel-wizard>
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={t('channel.wizard_title')}
        tabIndex={-1}
        class="flex max-h-[90vh] w-full max-w-lg flex-col rounded-2xl border border-line bg-gray-1 shadow-2xl focus:outline-none"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === 'Escape' && close()}
      >
        <div class="flex items-start justify-between gap-3 border-b border-line p-5">
          <div class="flex-1">
            <h2 class="text-base font-semibold text-gray-12">{t('channel.wizard_title')}</h2>
            <p class="text-xs text-gray-11" data-wizard-step={step()}>
              {t('channel.wizard_step', { current: step(), total: TOTAL })}
            </p>
            <div class="mt-3 flex gap-1">
              <For each={[1, 2, 3]}>{(n) => <div class={`h-1 flex-1 rounded-full ${n <= step() ? 'bg-blue-9' : 'bg-gray-5'}`} />}</For>
            </div>
          </div>
          <button type="button" class="rounded-md p-1 text-gray-11 hover:bg-gray-a3" aria-label={t('common.close')} onClick={close} data-wizard-close>
            <X size={16} />
          </button>
        </div>
        <div class="min-h-0 flex-1 overflow-auto p-5">
          <Switch>
            <Match when={step() === 1}>
              <h3 class="font-medium text-gray-12">{t('channel.step1_title')}</h3>
              <p class="text-sm text-gray-11">{t('channel.step1_subtitle')}</p>
              <div class="mt-3 flex flex-col gap-2">
                <For each={CHANNEL_TYPES}>
                  {(x) => (
                    <button type="button" class={choice(typeId() === x.id)} onClick={() => setTypeId(x.id)} data-channel-type={x.id}>
                      <span class="text-2xl">{x.icon}</span>
                      <span class="flex-1">
                        <span class="block text-sm font-medium text-gray-12">
                          {x.nameZh} ({x.nameEn})
                        </span>
                        <span class="block text-xs text-gray-11">{x.description}</span>
                      </span>
                      <Show when={typeId() === x.id}>
                        <Check size={16} class="text-blue-11" />
                      </Show>
                    </button>
                  )}
                </For>
              </div>
            </Match>
            <Match when={step() === 2}>
              <h3 class="font-medium text-gray-12">{t('channel.step2_title')}</h3>
              <p class="text-sm text-gray-11">{t('channel.step2_subtitle')}</p>
              <div class="mt-3 flex items-center gap-2 text-sm text-gray-12">
                <span class="text-2xl">{type()?.icon}</span>
                {type()?.nameZh} ({type()?.nameEn})
              </div>
              <Show
                when={type()?.bindingAnimation}
                fallback={
                  <div class="mt-3 flex flex-col items-center gap-1 rounded-lg border border-dashed border-line-strong p-6 text-center text-sm text-gray-11">
                    <span class="text-2xl">🤖</span>
                    <span>暂无绑定指导动画</span>
                    <span>请参考文档完成机器人绑定</span>
                  </div>
                }
              >
                {(src) => <img src={src()} alt="" class="mt-3 w-full rounded-lg" />}
              </Show>
              <div class="mt-3 rounded-lg border border-blue-6 bg-blue-2 p-3 text-sm text-blue-11">{t('channel.step2_instruction')}</div>
            </Match>
            <Match when={step() === 3}>
              <h3 class="font-medium text-gray-12">{t('channel.step3_title')}</h3>
              <p class="text-sm text-gray-11">{t('channel.step3_subtitle')}</p>
              <div class="mt-3 flex flex-col gap-2">
                <Show when={SAMPLE_WORKSPACES.length > 0} fallback={<p class="text-sm text-gray-11">{t('channel.no_workspace')}</p>}>
                  <For each={SAMPLE_WORKSPACES}>
                    {(w) => (
                      <button type="button" class={choice(workspaceId() === w.id)} onClick={() => setWorkspaceId(w.id)} data-channel-workspace={w.id}>
                        <Folder size={18} class="text-gray-11" />
                        <span class="flex-1">
                          <span class="block text-sm font-medium text-gray-12">{w.name}</span>
                          <span class="block font-mono text-xs text-gray-11">{w.path}</span>
                        </span>
                        <Show when={workspaceId() === w.id}>
                          <Check size={16} class="text-blue-11" />
                        </Show>
                      </button>
                    )}
                  </For>
                </Show>
              </div>
            </Match>
          </Switch>
        </div>
        <div class="flex justify-between gap-2 border-t border-line p-4">
          <Button variant="secondary" onClick={close} data-wizard-cancel>
            {t('common.cancel')}
          </Button>
          <div class="flex gap-2">
            <Show when={step() > 1}>
              <Button variant="secondary" onClick={() => setStep((s) => s - 1)} data-wizard-previous>
                {t('channel.previous')}
              </Button>
            </Show>
            <Show
              when={step() < 3}
              fallback={
                <Button disabled={workspaceId() === null} onClick={() => props.onComplete(typeId()!, workspaceId()!)} data-wizard-complete>
                  {t('channel.complete')}
                </Button>
              }
            >
              <Button disabled={step() === 1 && typeId() === null} onClick={() => setStep((s) => s + 1)} data-wizard-next>
                {step() === 2 ? t('channel.step2_button') : t('channel.next')}
              </Button>
            </Show>
          </div>
        </div>
      </div>
    </div>
  );
}
