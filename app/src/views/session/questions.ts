// The working answers of a question block.
export interface QuestionOption {
  label: string;
  description?: string;
}
export interface Question {
  question: string;
  header?: string;
  options: QuestionOption[];
  multiSelect?: boolean;
}
/** A question part's state: the questions, the step shown, the answers so far, "active" until answered. */
export interface QuestionState {
  questions?: Question[];
  currentStep?: number;
  answers?: Answer[];
  status?: string;
}
export interface Answer {
  questionIndex: number;
  selectedOptions: string[];
  customInput?: string;
}

export function updateAnswer(answers: readonly Answer[], index: number, change: Partial<Answer>): Answer[] {
  const at = answers.findIndex((a) => a.questionIndex === index);
  const prev = at >= 0 ? answers[at] : undefined;
  const next: Answer = { questionIndex: index, selectedOptions: prev?.selectedOptions ?? [], customInput: prev?.customInput, ...change };
  if (next.customInput === undefined) delete next.customInput;
  if (at >= 0) return answers.map((a, i) => (i === at ? next : a));
  return [...answers, next];
}

export function chooseOption(answers: readonly Answer[], index: number, q: Question, label: string, customText: string): Answer[] {
  if (q.multiSelect) {
    const prev = answers.find((a) => a.questionIndex === index);
    const sel = prev?.selectedOptions ?? [];
    const selectedOptions = sel.includes(label) ? sel.filter((l) => l !== label) : [...sel, label];
    const custom = customText.trim() !== '' ? customText.trim() : prev?.customInput;
    return updateAnswer(answers, index, { selectedOptions, customInput: custom });
  }
  return updateAnswer(answers, index, { selectedOptions: [label], customInput: undefined });
}

export function typeCustom(answers: readonly Answer[], index: number, q: Question, text: string): Answer[] {
  const t = text.trim();
  if (q.multiSelect) return updateAnswer(answers, index, { customInput: t === '' ? undefined : t });
  if (t !== '') return updateAnswer(answers, index, { selectedOptions: [], customInput: t });
  return updateAnswer(answers, index, { customInput: undefined });
}

export function canProceed(answers: readonly Answer[], index: number, customText: string, disabled: boolean): boolean {
  if (disabled) return false;
  const a = answers.find((x) => x.questionIndex === index);
  return (a?.selectedOptions.length ?? 0) > 0 || customText.trim() !== '';
}

/** Every question has an answer (checked before the one submission the agent accepts). */
export function allAnswered(questions: readonly Question[], answers: readonly Answer[]): boolean {
  return questions.every((_, i) => {
    const a = answers.find((x) => x.questionIndex === i);
    return !!a && (a.selectedOptions.length > 0 || (a.customInput ?? '').trim() !== '');
  });
}

export function answerSummary(a: Answer | undefined): string {
  if (!a) return '未回答';
  const parts = [...a.selectedOptions];
  if (a.customInput && a.customInput.trim() !== '') parts.push(a.customInput);
  return parts.length === 0 ? '未回答' : parts.join(', ');
}
