// One part of a message, by its type; task groups of a sub-agent's parts.
import Check from 'lucide-solid/icons/check';
import ChevronDown from 'lucide-solid/icons/chevron-down';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import CircleX from 'lucide-solid/icons/circle-x';
import CircleSlash from 'lucide-solid/icons/circle-slash';
import Clock from 'lucide-solid/icons/clock';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import Bot from 'lucide-solid/icons/bot';
import { createMemo, createSignal, For, Match, Show, Switch } from 'solid-js';
import { velkaQuestionRespond } from '../../ipc/ipc-api';
import { safeStringify } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { Markdown } from './markdown-view';
import type { Tone } from '../../lib/markdown';
import { questionState, reasoningText, toolDetail, toolIcon, toolNameOf, type DisplayGroup } from './parts';
import { AnsweredQuestions, QuestionBlock } from './questions-view';
import { objectOf, textOf, type AgentObject, type PartRecord } from '../../lib/session-types';

export interface PartViewProps {
  part: PartRecord;
  developerMode?: boolean;
  tone?: Tone;
  showThinking?: boolean;
  renderMarkdown?: boolean;
  sessionRunning?: boolean;
  /** The text is still being streamed (the last part of the answer of a running turn). */
  streaming?: boolean;
  /** The part's turn has ended (failed or complete): nothing of it is still at work. */
  turnOver?: boolean;
}

function ToolStatusIcon(props: { status: unknown; turnOver?: boolean }) {
  const { t } = useI18n();
  const icon = () => toolIcon(props.status, props.turnOver);
  return (
    <Switch fallback={<Clock size={14} class="text-gray-10" data-tool-icon="waiting" />}>
      <Match when={icon() === 'done'}>
        <Check size={14} class="text-green-11" data-tool-icon="done" />
      </Match>
      <Match when={icon() === 'running'}>
        <LoaderCircle size={14} class="animate-spin text-blue-11" data-tool-icon="running" />
      </Match>
      <Match when={icon() === 'failed'}>
        <CircleX size={14} class="text-red-11" data-tool-icon="failed" />
      </Match>
      <Match when={icon() === 'unfinished'}>
        <span class="flex shrink-0" role="img" aria-label={t('session.tool_unfinished')} title={t('session.tool_unfinished')} data-tool-icon="unfinished">
          <CircleSlash size={14} class="text-amber-11" aria-hidden="true" />
        </span>
      </Match>
    </Switch>
  );
}

export function PartView(props: PartViewProps) {
  const { t } = useI18n();
  const p = () => props.part;
  const status = () => p().state?.status ?? 'unknown';
  const shimmer = () => toolIcon(status(), props.turnOver) === 'running';
  return (
    <Switch
      fallback={
        <Show when={props.developerMode}>
          <pre class="sv-pre">{safeStringify(p())}</pre>
        </Show>
      }
    >
      <Match when={p().type === 'text'}>
        <Show when={props.renderMarkdown} fallback={<div class="whitespace-pre-wrap break-words">{p().text ?? ''}</div>}>
          <Markdown text={p().text ?? ''} tone={props.tone} streaming={props.streaming} />
        </Show>
      </Match>
      <Match when={p().type === 'reasoning'}>
        <Show when={props.showThinking !== false && props.developerMode && (p().text ?? '').trim() !== ''}>
          <details class="sv-thinking" data-part="reasoning">
            <summary>{t('session.thinking_title')}</summary>
            <div class="whitespace-pre-wrap">{reasoningText(p().text ?? '')}</div>
          </details>
        </Show>
      </Match>
      <Match when={p().type === 'tool'}>
        <div class="sv-tool" data-part="tool" data-tool-status={String(status())}>
          <div class="flex items-center gap-2">
            <ToolStatusIcon status={p().state?.status} turnOver={props.turnOver} />
            <span class={`truncate text-[13px] font-medium ${shimmer() ? 'sv-shimmer' : 'text-gray-12'}`}>
              {textOf(p().state?.title) || toolNameOf(p()) || t('session.tool_fallback')}
            </span>
          </div>
          <Show when={toolDetail(p().state?.output) !== ''}>
            <div class="sv-tool-detail">{toolDetail(p().state?.output)}</div>
          </Show>
          <Show when={textOf(p().state?.error)}>{(error) => <div class="sv-tool-error">{error()}</div>}</Show>
          <Show when={props.developerMode && p().state?.input !== undefined}>
            <details class="mt-1 text-xs">
              <summary class="cursor-pointer text-gray-11">{t('session.input_label')}</summary>
              <pre class="sv-pre">{safeStringify(p().state?.input)}</pre>
            </details>
          </Show>
        </div>
      </Match>
      <Match when={p().type === 'question'}>
        <QuestionPart part={p()} running={!!props.sessionRunning} />
      </Match>
      <Match when={p().type === 'error'}>
        <div class="sv-turn-failed" data-part="error" role="alert">
          <CircleX size={14} class="mt-0.5 shrink-0" />
          <div class="min-w-0">
            <div class="font-medium">{t('session.response_failed')}</div>
            <div class="whitespace-pre-wrap break-words" data-failure-reason>
              {p().text ?? ''}
            </div>
          </div>
        </div>
      </Match>
      <Match when={p().type === 'step-start' || p().type === 'step-finish'}>
        <div class="text-xs text-gray-11" data-part={p().type}>
          {t(p().type === 'step-start' ? 'session.step_started' : 'session.step_finished')}
          {p().reason ? ` · ${p().reason}` : ''}
        </div>
      </Match>
    </Switch>
  );
}

function QuestionPart(props: { part: PartRecord; running: boolean }) {
  const state = createMemo(() => questionState(props.part));
  const submit = async (answers: unknown[]) => {
    try {
      await velkaQuestionRespond({ sessionId: props.part.sessionId, questionId: props.part.id, answers: answers as never });
    } catch (e) {
      console.error('[PartView] ❌ Failed to submit answers:', e);
      throw e;
    }
  };
  return (
    <Show when={state()}>
      {(s) => (
        <Show when={s().status === 'active'} fallback={<AnsweredQuestions state={s()} />}>
          <QuestionBlock state={s()} onSubmit={submit} disabled={s().status !== 'active' || !props.running} />
        </Show>
      )}
    </Show>
  );
}

// Expansion of task groups, for the life of the page: session id -> task key -> open.
const expanded = new Map<string, Map<string, boolean>>();
const taskKey = (p: PartRecord) => p.task_id ?? p.taskId ?? p.agent_info?.task_id ?? `task-${p.id}`;

export function TaskGroupView(props: {
  group: Extract<DisplayGroup, { kind: 'task' }>;
  developerMode?: boolean;
  running?: boolean;
  /** The group's turn has ended: its task and tool calls are no longer at work. */
  turnOver?: boolean;
}) {
  const { t } = useI18n();
  const p = () => props.group.part;
  const remembered = () => expanded.get(p().sessionId)?.get(taskKey(p()));
  const [open, setOpen] = createSignal(remembered() ?? false);
  const args = (): AgentObject => objectOf(p().payload?.args) ?? p().args ?? {};
  const label = () => {
    const type = args().subagent_type;
    if (type === 'general-purpose') return t('task.general_purpose_label');
    return typeof type === 'string' ? type : '';
  };
  const title = () => textOf(p().state?.title) || textOf(args().description) || t('session.task_fallback');
  const status = () => p().state?.status ?? 'pending';
  const toggle = () => {
    const next = !open();
    setOpen(next);
    let m = expanded.get(p().sessionId);
    if (!m) expanded.set(p().sessionId, (m = new Map()));
    m.set(taskKey(p()), next);
  };
  return (
    <div class="sv-task" data-part="task">
      <button type="button" class="sv-task-head" onClick={toggle} aria-expanded={open()}>
        {open() ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <Bot size={14} class="text-violet-11" />
        <span class={`truncate ${toolIcon(status(), props.turnOver) === 'running' ? 'sv-shimmer' : ''}`}>
          {label() !== '' ? `${label()}：` : ''}
          {title()}
        </span>
      </button>
      <Show when={open() && props.group.children.length > 0}>
        <div class="sv-task-children">
          <For each={props.group.children}>
            {(child) => (
              <PartView part={child.part} tone="light" renderMarkdown developerMode={props.developerMode} sessionRunning={props.running} turnOver={props.turnOver} />
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}
