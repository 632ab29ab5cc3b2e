// Small definitions shared by the session views.
export const PartType = {
  TEXT: 'text',
  TOOL: 'tool',
  QUESTION: 'question',
  REASONING: 'reasoning',
} as const;

export const QuestionStatus = {
  ACTIVE: 'active',
  COMPLETED: 'completed',
} as const;

const NOT_READY = [/not found or not started/i, /has no client/i, /workspace.*not found/i, /instance not ready/i];

/** Whether a failure says the agent of a workspace is not (yet) running. */
export function isEngineNotReadyError(error: unknown): boolean {
  if (!error) return false;
  const text = error instanceof Error ? error.message : String(error);
  return NOT_READY.some((re) => re.test(text));
}
