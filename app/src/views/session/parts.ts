// What the message list draws, derived from the stored messages and parts.
import { compareIds } from './order';
import type { AgentObject, MessageEntry, PartRecord } from '../../lib/session-types';
import type { QuestionState } from './questions';

export type GroupKind = 'text' | 'reasoning' | 'tool' | 'question' | 'other';
export type DisplayGroup =
  | { kind: GroupKind; part: PartRecord }
  | { kind: 'task'; part: PartRecord; children: DisplayGroup[]; isExpanded: boolean };

export interface Artifact {
  id: string;
  name: string;
  path: string;
  kind: 'file';
  size?: string;
  messageId?: string;
}

export const toolNameOf = (p: PartRecord): string | undefined =>
  typeof p.tool === 'string' ? p.tool : typeof p.payload?.tool === 'string' ? p.payload.tool : undefined;

/** Why the answer failed (its turn ended with the agent's error, or the agent ended), or null
 *  for an answer that completed. */
export function turnFailure(parts: readonly PartRecord[]): string | null {
  const failed = parts.find((p) => p.type === 'error');
  return failed ? String(failed.text ?? '') : null;
}

export const isTaskPart = (p: PartRecord) => p.type === 'tool' && toolNameOf(p) === 'task';

const kindOf = (type: string): GroupKind =>
  type === 'text' || type === 'reasoning' || type === 'tool' || type === 'question' ? type : 'other';

export function groupMessageParts(parts: readonly PartRecord[]): DisplayGroup[] {
  const sorted = [...parts].sort((a, b) => compareIds(a.id, b.id));
  const tasks = sorted.filter(isTaskPart);
  const subAgents = new Set(tasks.map((t) => t.subAgentId).filter((x): x is string => typeof x === 'string'));
  const children = new Map<string, PartRecord[]>();
  for (const p of sorted) {
    if (isTaskPart(p)) continue;
    const agent = p.agentId ?? p.agent_id;
    if (typeof agent === 'string' && subAgents.has(agent)) {
      let list = children.get(agent);
      if (!list) children.set(agent, (list = []));
      list.push(p);
    }
  }
  const placed = new Set<string>();
  const out: DisplayGroup[] = [];
  for (const p of sorted) {
    if (placed.has(p.id)) continue;
    if (isTaskPart(p)) {
      const kids = (typeof p.subAgentId === 'string' && children.get(p.subAgentId)) || [];
      for (const k of kids) placed.add(k.id);
      out.push({ kind: 'task', part: p, children: kids.map((k) => ({ kind: kindOf(k.type), part: k })), isExpanded: false });
      continue;
    }
    out.push({ kind: kindOf(p.type), part: p });
  }
  return out;
}

export const visibleParts = (parts: readonly PartRecord[], developerMode: boolean) =>
  parts.filter((p) => developerMode || (p.type !== 'step-start' && p.type !== 'step-finish'));

export type TypingState = 'none' | 'after-user-message' | 'in-ai-message';
export function typingState(
  messages: readonly MessageEntry[],
  running: boolean,
  questionOrPermission: boolean,
): TypingState {
  if (!running || questionOrPermission) return 'none';
  if (messages.length === 0) return 'after-user-message';
  return messages[messages.length - 1].info.role === 'user' ? 'after-user-message' : 'in-ai-message';
}

export function toolDetail(output: unknown): string {
  if (typeof output !== 'string') return '';
  const t = output.trim();
  return t.length > 160 ? `${t.slice(0, 160)}…` : t;
}

export function reasoningText(text: string): string {
  return text.length > 2000 ? `${text.slice(0, 2000)}\n\n… (truncated)` : text;
}

export type ToolIcon = 'done' | 'running' | 'failed' | 'waiting' | 'unfinished';
/** The mark of a tool call by its status. Once its turn is over (`turnOver`), a call the agent
 *  left pending or running will not go on: it is marked unfinished, not shown as still at work. */
export function toolIcon(status: unknown, turnOver = false): ToolIcon {
  if (status === 'completed') return 'done';
  const running = status === 'inprogress' || status === 'in_progress' || status === 'running';
  if (turnOver && (running || status === 'pending')) return 'unfinished';
  if (running) return 'running';
  if (status === 'error' || status === 'failed') return 'failed';
  return 'waiting';
}

const WRITE_TOOLS = ['write_file', 'write', 'edit', 'edit_file', 'create', 'create_file', 'replace', 'multi_edit', 'schedule_job', 'todo_write'];
const FILE_NAME = /[A-Za-z0-9_./-]+\.(pdf|docx|doc|txt|md|csv|json|js|ts|tsx|xlsx|pptx|png|jpg|jpeg|html)/gi;

const lastSegment = (p: string) => {
  const a = p.slice(p.lastIndexOf('/') + 1);
  return a.slice(a.lastIndexOf('\\') + 1);
};
const pathKey = (p: string) => p.replace(/[/\\]+/g, '/').toLowerCase();

export function deriveArtifacts(messages: readonly MessageEntry[]): Artifact[] {
  const map = new Map<string, Artifact>();
  for (const m of messages) {
    const M = m.info?.id == null ? '' : String(m.info.id);
    for (const p of m.parts ?? []) {
      if (p.type !== 'tool') continue;
      const tool = (toolNameOf(p) ?? '').toLowerCase();
      if (!WRITE_TOOLS.some((w) => tool.includes(w))) continue;
      const st: AgentObject = p.state ?? {};
      const make = (name: string, path: string): Artifact => {
        const idTail = p.id ?? name;
        const a: Artifact = { id: M ? `artifact-${M}-${idTail}` : `artifact-${idTail}`, name, path, kind: 'file' };
        if (st.size !== undefined && st.size !== null) a.size = String(st.size);
        if (M) a.messageId = M;
        return a;
      };
      if (typeof st.path === 'string' && st.path.trim() !== '') {
        const P = st.path.trim();
        map.set(pathKey(P), make(lastSegment(P), P));
        continue;
      }
      const texts = [st.title, st.output, st.file, ...(Array.isArray(st.files) ? st.files : [])].filter((t) => typeof t === 'string');
      const joined = texts.join(' ');
      for (const match of joined.matchAll(FILE_NAME)) {
        const P = match[0];
        map.set(pathKey(P), make(P.slice(P.lastIndexOf('/') + 1), P));
      }
    }
  }
  return [...map.values()];
}

export function workingFileNames(artifacts: readonly Artifact[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const a of artifacts) {
    const key = pathKey((a.path || a.name || '').trim());
    if (key === '' || seen.has(key)) continue;
    seen.add(key);
    out.push(a.name);
    if (out.length === 5) break;
  }
  return out;
}

export function pluginLabel(name: string): string {
  const words = name
    .replace(/^@[^/]*\//, '')
    .replace(/[-_]+/g, ' ')
    .replace(/\b(dovuduvo|plugin)\b/gi, '')
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1));
  const label = words.join(' ');
  return label === '' ? name : label;
}

/** The texts of the visible parts joined by line feeds (the copy button). */
export const messageCopyText = (parts: readonly PartRecord[]) => parts.map((p) => (typeof p.text === 'string' ? p.text : '')).join('\n');

/** The state object of a question part (stored as an object, or sometimes as JSON text). */
export function questionState(part: PartRecord | undefined): QuestionState | null {
  const s = part?.state;
  if (typeof s === 'string') {
    try {
      return JSON.parse(s);
    } catch {
      return null;
    }
  }
  return s && typeof s === 'object' ? s : null;
}

export function hasActiveQuestion(messages: readonly MessageEntry[]): boolean {
  const last = messages[messages.length - 1];
  return !!last && last.parts.some((p) => p.type === 'question' && questionState(p)?.status === 'active');
}
