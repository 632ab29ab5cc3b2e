// The message list: one row per message with its parts, the typing dots, the artifacts of a
// message and the end-of-answer divider. Only the rows on screen exist (virtua); the view
// follows the stream only while the reader is at the bottom.
import Check from 'lucide-solid/icons/check';
import Copy from 'lucide-solid/icons/copy';
import FileText from 'lucide-solid/icons/file-text';
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show } from 'solid-js';
import { Virtualizer, type VirtualizerHandle } from 'virtua/solid';
import { useI18n } from '../../lib/i18n/context';
import { groupMessageParts, messageCopyText, turnFailure, typingState, visibleParts, type Artifact } from './parts';
import { PartView, TaskGroupView } from './part-view';
import type { MessageEntry } from '../../lib/session-types';

export function TypingDots() {
  return (
    <span class="sv-typing" data-typing aria-label="…">
      <span />
      <span />
      <span />
    </span>
  );
}

export interface MessageListProps {
  messages: MessageEntry[];
  artifacts: Artifact[];
  developerMode: boolean;
  showThinking: boolean;
  sessionRunning: boolean;
  hasActiveQuestion: boolean;
  hasActivePermission: boolean;
  onOpenArtifact: (a: Artifact) => void;
  scrollRef: HTMLElement;
  onHandle?: (h: VirtualizerHandle) => void;
}

const [copiedId, setCopiedId] = createSignal<string | null>(null);
let copiedTimer: ReturnType<typeof setTimeout> | undefined;

function MessageRow(props: {
  entry: MessageEntry;
  last: boolean;
  list: MessageListProps;
  typing: 'none' | 'after-user-message' | 'in-ai-message';
}) {
  const { t } = useI18n();
  const info = () => props.entry.info;
  const key = () => String(info().id);
  const role = () => (info().role === 'user' ? 'user' : info().role === 'assistant' ? 'assistant' : 'unknown');
  const visible = createMemo(() => visibleParts(props.entry.parts, props.list.developerMode));
  const groups = createMemo(() => groupMessageParts(visible()));
  const artifacts = () => props.list.artifacts.filter((a) => a.messageId === key());
  const showDots = () => props.last && props.typing === 'in-ai-message';
  const lastIsText = () => visible()[visible().length - 1]?.type === 'text';
  // A failed answer says so in its own part; the completion divider would claim the opposite.
  const failed = () => turnFailure(props.entry.parts) !== null;
  // Only the last message of a running session is still being worked on.
  const turnOver = () => !(props.last && props.list.sessionRunning);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(messageCopyText(visible()));
      setCopiedId(key());
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => setCopiedId(null), 2000);
    } catch {
      // the clipboard refused: nothing copied
    }
  };
  return (
    <Show when={visible().length > 0}>
      <div
        class="sv-row"
        id={`message-${key()}`}
        data-message-role={role() === 'user' ? 'user' : 'assistant'}
        data-message-id={key()}
        data-turn-failed={failed() ? '' : undefined}
      >
        <div class={role() === 'user' ? 'sv-user-bubble group' : 'sv-assistant group'}>
          <For each={groups()}>
            {(g, gi) =>
              g.kind === 'task' ? (
                <TaskGroupView group={g} developerMode={props.list.developerMode} running={props.list.sessionRunning} turnOver={turnOver()} />
              ) : (
                <PartView
                  part={g.part}
                  tone={role() === 'user' ? 'dark' : 'light'}
                  renderMarkdown={g.kind === 'text' && role() !== 'user'}
                  developerMode={props.list.developerMode}
                  showThinking={props.list.showThinking}
                  sessionRunning={props.list.sessionRunning}
                  streaming={props.last && props.list.sessionRunning && gi() === groups().length - 1}
                  turnOver={turnOver()}
                />
              )
            }
          </For>
          <Show when={showDots() && lastIsText()}>
            <TypingDots />
          </Show>
          <Show when={showDots() && !lastIsText()}>
            <div>
              <TypingDots />
            </div>
          </Show>
          <Show when={artifacts().length > 0}>
            <div class="mt-3">
              <div class="mb-1.5 text-xs font-medium text-gray-11">{t('session.artifacts')}</div>
              <For each={artifacts()}>
                {(a) => (
                  <div class="sv-artifact" data-artifact-id={a.id}>
                    <FileText size={16} class="shrink-0 text-gray-11" />
                    <div class="min-w-0 flex-1">
                      <div class="truncate text-sm text-gray-12" title={a.path}>
                        {a.name}
                      </div>
                      <div class="text-xs text-gray-11">{t('session.document')}</div>
                    </div>
                    <button type="button" class="sv-btn sv-btn-secondary sv-btn-sm" onClick={() => props.list.onOpenArtifact(a)}>
                      {t('session.open')}
                    </button>
                  </div>
                )}
              </For>
            </div>
          </Show>
          <button
            type="button"
            class="sv-copy"
            title={t('session.copy_message')}
            aria-label={t('session.copy_message')}
            onClick={() => void copy()}
            data-copy-message
          >
            {copiedId() === key() ? <Check size={13} /> : <Copy size={13} />}
          </button>
        </div>
        <Show when={role() !== 'user' && !failed() && turnOver()}>
          <div class="sv-divider" data-response-divider>
            <span>{t('session.ai_response_complete')}</span>
          </div>
        </Show>
      </div>
    </Show>
  );
}

export function MessageList(props: MessageListProps) {
  const typing = createMemo(() =>
    typingState(props.messages, props.sessionRunning, props.hasActiveQuestion || props.hasActivePermission),
  );
  const keys = createMemo(() => props.messages.map((m) => String(m.info.id)), undefined, {
    equals: (a, b) => a.length === b.length && a.every((x, i) => x === b[i]),
  });
  const byKey = createMemo(() => new Map(props.messages.map((m) => [String(m.info.id), m])));
  // The last row is always in the page, wherever the list's range is. The list works out its
  // range from the scroll position it last saw, which is a frame behind whenever the bottom is
  // kept (the browser reports the scroll a frame later): a new row added at the end, or rows
  // that shrank below the old position, would otherwise leave the bottom the reader is moved to
  // without a row for a frame, and a row taken away and put back is drawn afresh.
  const keepMounted = createMemo(() => (keys().length > 0 ? [keys().length - 1] : []));
  return (
    <>
      {/* The minimap finds where the list starts in the scroll area by this element. */}
      <div data-message-list>
        <Virtualizer
          data={keys()}
          scrollRef={props.scrollRef}
          ref={(h) => h && props.onHandle?.(h)}
          bufferSize={600}
          keepMounted={keepMounted()}
        >
          {(k, i) => (
            <Show when={byKey().get(k)}>
              {(entry) => <MessageRow entry={entry()} last={i() === keys().length - 1} list={props} typing={typing()} />}
            </Show>
          )}
        </Virtualizer>
      </div>
      <Show when={typing() === 'after-user-message'}>
        <div class="sv-row" data-typing-start>
          <TypingDots />
        </div>
      </Show>
    </>
  );
}

/**
 * Keeps the scroll area at its bottom while the content grows, as long as the reader was there:
 * a stream coming in, and a long session just opened, whose rows the virtual list measures (and
 * so moves the end) only after the first scroll to the bottom. A change of `jump` (the number
 * of messages: a prompt sent, an answer begun, a session opened) brings the reader to the end
 * wherever they were, and the list follows again.
 */
export function followBottom(el: HTMLElement, grow: () => unknown, jump?: () => unknown) {
  // Only the reader's own move upwards stops the following: the wheel, a touch, a key or the
  // pointer on the area, its scroll bar or the minimap beside it. The list moves the view by
  // itself too (it keeps the rows on screen in place while the rows above are measured), and
  // content that grows between a scroll and its event must not count as having left the bottom.
  let atBottom = true;
  let lastTop = el.scrollTop;
  const stick = () => {
    el.scrollTop = height = el.scrollHeight;
    lastTop = el.scrollTop;
  };
  // The height as of the last layout, kept by the size observer below: reading it in a scroll
  // event would lay the page out in the middle of the reader's scroll.
  let height = el.scrollHeight;
  // Until when a scroll counts as the reader's: an input a moment ago (a wheel's smooth scroll
  // goes on after its last event), or a pointer still held (a scroll bar dragged).
  let readerUntil = 0;
  let pointerHeld = false;
  const readerInput = () => {
    readerUntil = performance.now() + 600;
  };
  const onPointerDown = () => {
    pointerHeld = true;
    readerInput();
  };
  const onPointerUp = () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    readerInput();
  };
  const onScroll = () => {
    const top = el.scrollTop;
    if (height - top - el.clientHeight < 48) atBottom = true;
    else if (top < lastTop - 2 && (pointerHeld || performance.now() < readerUntil)) atBottom = false;
    lastTop = top;
  };
  const zone = el.parentElement ?? el;
  el.addEventListener('scroll', onScroll, { passive: true });
  for (const type of ['wheel', 'touchmove', 'keydown'] as const) zone.addEventListener(type, readerInput, { passive: true });
  zone.addEventListener('pointerdown', onPointerDown, { passive: true });
  window.addEventListener('pointerup', onPointerUp, { passive: true });
  window.addEventListener('pointercancel', onPointerUp, { passive: true });
  // A change of the content's size is seen after the frame's layout and before it is drawn:
  // the scroll moves with it, and reading the height there costs no layout of its own.
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
    height = el.scrollHeight;
    if (atBottom) stick();
  }) : null;
  for (const child of Array.from(el.children)) observer?.observe(child);
  let frame = 0;
  const toEnd = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (atBottom) stick();
    });
  };
  createEffect(
    on(grow, () => {
      if (atBottom) toEnd();
    }),
  );
  if (jump) {
    createEffect(
      on(
        jump,
        () => {
          // The reader's input before the jump is spent: a move of the view by the list itself
          // in the moment after a wheel must not stop the following again.
          atBottom = true;
          readerUntil = 0;
          toEnd();
        },
        { defer: true },
      ),
    );
  }
  onCleanup(() => {
    el.removeEventListener('scroll', onScroll);
    for (const type of ['wheel', 'touchmove', 'keydown'] as const) zone.removeEventListener(type, readerInput);
    zone.removeEventListener('pointerdown', onPointerDown);
    window.removeEventListener('pointerup', onPointerUp);
    window.removeEventListener('pointercancel', onPointerUp);
    observer?.disconnect();
    cancelAnimationFrame(frame);
  });
}
