// The question block of an open question part, and the summary once it is answered.
import Check from 'lucide-solid/icons/check';
import { createEffect, createSignal, For, on, Show } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { messageOf } from '../../lib/errors';
import { allAnswered, answerSummary, canProceed, chooseOption, typeCustom, type Answer, type QuestionState } from './questions';


export function QuestionBlock(props: { state: QuestionState; onSubmit: (answers: Answer[]) => Promise<void>; disabled: boolean }) {
  const questions = () => props.state.questions ?? [];
  const [step, setStep] = createSignal(0);
  const [answers, setAnswers] = createSignal<Answer[]>([]);
  const [custom, setCustom] = createSignal('');
  const [error, setError] = createSignal<string | null>(null);
  const [submitting, setSubmitting] = createSignal(false);
  const runSubmit = createRunAction({
    setBusy: setSubmitting,
    setError,
    failureText: (e) => {
      console.error('[QuestionBlock] ❌ Submit failed:', e);
      return messageOf(e);
    },
  });
  const customOf = (list: Answer[], i: number) => list.find((a) => a.questionIndex === i)?.customInput ?? '';

  createEffect(
    on(
      () => props.state,
      (s) => {
        const st = s.currentStep ?? 0;
        const list = [...(s.answers ?? [])];
        setStep(st);
        setAnswers(list);
        setCustom(customOf(list, st));
      },
    ),
  );

  const current = () => {
    const q = questions()[step()];
    if (!q) {
      console.log('[QuestionBlock] Invalid question index: ' + step());
      return questions()[0];
    }
    return q;
  };
  const selected = (label: string) => answers().find((a) => a.questionIndex === step())?.selectedOptions.includes(label) ?? false;
  const isLast = () => step() >= questions().length - 1;
  const blocked = () => props.disabled || submitting();
  const proceed = () => canProceed(answers(), step(), custom(), props.disabled);

  const choose = (label: string) => {
    const q = current();
    if (!q || blocked()) return;
    if (!q.multiSelect) setCustom('');
    setAnswers(chooseOption(answers(), step(), q, label, custom()));
  };
  const type = (text: string) => {
    const q = current();
    if (!q) return;
    setCustom(text);
    setAnswers(typeCustom(answers(), step(), q, text));
  };
  const go = (d: number) => {
    const next = step() + d;
    setStep(next);
    setError(null);
    setCustom(customOf(answers(), next));
  };
  const submit = async () => {
    setError(null);
    // The agent takes one submission: every question must have its answer first.
    if (!allAnswered(questions(), answers())) {
      setError('请回答所有问题');
      return;
    }
    // eslint-disable-next-line solid/reactivity -- the press's work: it sends the answers as they are when pressed
    await runSubmit(null, () => props.onSubmit(answers()));
  };

  return (
    // A disabled block is dimmed and out of reach of the pointer and of the keyboard alike: its
    // controls are disabled, so Tab passes over them and the field takes no typing that would
    // go nowhere. Its question can still be read, also by assistive technology, as disabled.
    <div
      class={`sv-question ${props.disabled ? 'pointer-events-none opacity-50' : ''}`}
      role="group"
      aria-disabled={props.disabled ? 'true' : undefined}
      data-part="question"
      data-question-step={step()}
    >
      <div class="text-xs font-medium text-gray-11" data-question-counter>
        {'问题 ' + (step() + 1) + '/' + questions().length}
      </div>
      <div class="mt-1 text-sm font-medium text-gray-12">{current()?.question}</div>
      <div class="mt-3 flex flex-col gap-2">
        <For each={current()?.options ?? []}>
          {(o) => (
            <button
              type="button"
              class={`sv-option ${selected(o.label) ? 'sv-option-on' : ''}`}
              disabled={blocked()}
              onClick={() => choose(o.label)}
              data-option={o.label}
            >
              <span class={current()?.multiSelect ? 'sv-check' : 'sv-radio'}>{selected(o.label) && current()?.multiSelect ? '✓' : ''}</span>
              <span class="flex min-w-0 flex-1 flex-col text-left">
                <span class="text-sm text-gray-12">{o.label}</span>
                <Show when={o.description}>
                  <span class="text-xs text-gray-11">{o.description}</span>
                </Show>
              </span>
              <Show when={selected(o.label)}>
                <span class="text-blue-11">✓</span>
              </Show>
            </button>
          )}
        </For>
        <label class="sv-option">
          <span>✏️</span>
          <span class="shrink-0 text-sm text-gray-12">其他（请输入）</span>
          <input
            class="min-w-0 flex-1 rounded-md border border-line-strong bg-gray-1 px-2 py-1 text-sm text-gray-12 outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
            placeholder="请输入自定义答案..."
            value={custom()}
            disabled={blocked()}
            onInput={(e) => type(e.currentTarget.value)}
            data-question-custom
          />
        </label>
      </div>
      <Show when={error()}>
        <div class="mt-2 text-sm text-red-11" data-question-error>
          {'⚠️ ' + error()}
        </div>
      </Show>
      <div class="mt-3 flex justify-between gap-2">
        <button type="button" class="sv-btn sv-btn-ghost" disabled={step() === 0 || blocked()} onClick={() => go(-1)}>
          ← 上一题
        </button>
        <button
          type="button"
          class="sv-btn sv-btn-primary"
          disabled={!proceed() || blocked()}
          onClick={() => (isLast() ? void submit() : go(1))}
          data-question-next
        >
          {submitting() ? '提交中...' : isLast() ? '✓ 提交答案' : '下一题 →'}
        </button>
      </div>
    </div>
  );
}

export function AnsweredQuestions(props: { state: QuestionState }) {
  return (
    <div class="sv-question" data-part="question-answered">
      <div class="flex items-center gap-1 text-sm font-medium text-green-12">
        <Check size={14} /> 已提交答案
      </div>
      <For each={props.state.questions ?? []}>
        {(q, i) => (
          <div class="mt-2 text-sm">
            <div class="text-xs text-gray-11">{'问题 ' + (i() + 1)}</div>
            <div class="text-gray-12">{q.question}</div>
            <div class="text-gray-11">{answerSummary((props.state.answers ?? []).find((a) => a.questionIndex === i()))}</div>
          </div>
        )}
      </For>
    </div>
  );
}
