// Demo mode: one of four scripted sessions stands in for the live session data, for recordings
// and reviews. Nothing here calls the program. While demo mode is on every "active" value comes
// from the canned data; off, from the live session store.
import { createEffect, createMemo, createSignal, on } from 'solid-js';
import type { DemoSequence } from '../../lib/stored-keys';
import { deriveArtifacts, workingFileNames, type Artifact } from '../../views/session/parts';
import type { MessageEntry, PartRecord, SessionRecord, TodoItem } from '../../lib/session-types';

export interface DemoWorkspaceDisplay {
  id: string;
  name: string;
  path: string;
  preset: 'starter';
  workspaceType: 'local';
}

interface ToolStep {
  tool: string;
  title: string;
  output: string;
  path?: string;
}

interface Script {
  title: string;
  user: string;
  assistant: string;
  tools: ToolStep[];
  todos: [string, string, 'high' | 'medium'][];
  workspace: [string, string, string];
  folders: string[];
}

const SCRIPTS: Record<DemoSequence, Script> = {
  'cold-open': {
    title: 'Demo run',
    user: 'Run the weekly stack.',
    assistant: 'Scheduled weekly finance recap and prepared the grocery draft.',
    tools: [
      { tool: 'schedule_job', title: 'Scheduled weekly finance recap', output: 'Next run: Monday 9:00 AM' },
      { tool: 'read', title: 'Summarized meeting notes', output: 'Generated notes summary: highlights + follow-ups.', path: 'notes/summary.md' },
      { tool: 'write', title: 'Prepared grocery order', output: 'Cart ready with 14 items.', path: 'home/grocery-list.md' },
    ],
    todos: [
      ['cold-1', 'Schedule recurring recap', 'high'],
      ['cold-2', 'Summarize notes', 'medium'],
      ['cold-3', 'Prepare grocery order', 'medium'],
    ],
    workspace: ['demo', 'Home', '~/Velka Demo'],
    folders: ['~/Velka Demo', '~/Documents/Notes'],
  },
  scheduler: {
    title: 'Weekly finance recap',
    user: 'Set up weekly finance jobs.',
    assistant: 'Scheduled finance recap and weekly report export.',
    tools: [
      { tool: 'schedule_job', title: 'Weekly finance recap', output: 'Next run: Monday 9:00 AM' },
      { tool: 'schedule_job', title: 'Weekly report export', output: 'Next run: Friday 4:00 PM' },
    ],
    todos: [
      ['sched-1', 'Create weekly recap', 'high'],
      ['sched-2', 'Schedule export', 'medium'],
    ],
    workspace: ['demo-finance', 'Finance', '~/Velka Demo/finance'],
    folders: ['~/Velka Demo/finance'],
  },
  summaries: {
    title: 'Notes summary',
    user: 'Summarize the latest notes.',
    assistant: 'Compiled the latest meeting notes and flagged action items.',
    tools: [
      { tool: 'read', title: 'Summarized Q1 planning notes', output: 'Summary saved with 6 action items.', path: 'notes/summary.md' },
      { tool: 'write', title: 'Created follow-up list', output: 'Action items captured in follow-ups.md', path: 'notes/follow-ups.md' },
    ],
    todos: [
      ['sum-1', 'Read recent notes', 'high'],
      ['sum-2', 'Create summary', 'medium'],
      ['sum-3', 'Publish follow-ups', 'medium'],
    ],
    workspace: ['demo-notes', 'Notes', '~/Velka Demo/notes'],
    folders: ['~/Velka Demo/notes'],
  },
  groceries: {
    title: 'Grocery order',
    user: 'Prep grocery order for this week.',
    assistant: "Prepared a checkout-ready grocery cart from this week's meal plan.",
    tools: [
      { tool: 'read', title: 'Parsed meal plan', output: 'Identified 14 ingredients needed.', path: 'home/meal-plan.md' },
      { tool: 'write', title: 'Generated grocery list', output: 'Grocery list ready for review.', path: 'home/grocery-list.md' },
      { tool: 'tool.browser', title: 'Built Instacart draft', output: 'Cart ready with 14 items.' },
    ],
    todos: [
      ['gro-1', 'Read meal plan', 'high'],
      ['gro-2', 'Generate list', 'medium'],
      ['gro-3', 'Prepare checkout cart', 'medium'],
    ],
    workspace: ['demo-home', 'Home', '~/Velka Demo/home'],
    folders: ['~/Velka Demo/home'],
  },
};

const DEMO_DIR = '~/Velka Demo';
// Part ids are ordered as text (the session store lists a message's parts in id order): a load's
// ids share its time and end in the part's place, so the steps keep the script's order and a
// reload still gets fresh ids.
const partId = (kind: 'text' | 'tool', name: string, at: number, place: number) =>
  `${kind}-${name}-${Math.max(0, Math.floor(at)).toString(36)}-${String(place).padStart(3, '0')}`;

/** The canned data of a sequence loaded at `at` (any other name than the first three gives
 *  "groceries"). */
export function buildSequence(sequence: string, at: number) {
  const name: DemoSequence = sequence === 'cold-open' || sequence === 'scheduler' || sequence === 'summaries' ? sequence : 'groceries';
  const s = SCRIPTS[name];
  const sessionId = `demo-${name}`;
  const session: SessionRecord = { id: sessionId, slug: 'demo', title: s.title, directory: DEMO_DIR, updatedAt: at, createdAt: at };
  const userId = `msg-${name}-user`;
  const assistantId = `msg-${name}-assistant`;
  const assistantParts: PartRecord[] = [
    { id: partId('text', name, at, 0), type: 'text', sessionId, messageId: assistantId, text: s.assistant },
    ...s.tools.map((x, i) => ({
      id: partId('tool', name, at, i + 1),
      type: 'tool',
      sessionId,
      messageId: assistantId,
      tool: x.tool,
      state: { status: 'completed', title: x.title, output: x.output, ...(x.path ? { path: x.path } : {}) },
    })),
  ];
  const messages: MessageEntry[] = [
    {
      info: { id: userId, sessionId, role: 'user', createdAt: at - 120_000 },
      parts: [{ id: partId('text', name, at, 0), type: 'text', sessionId, messageId: userId, text: s.user }],
    },
    { info: { id: assistantId, sessionId, role: 'assistant', createdAt: at - 90_000 }, parts: assistantParts },
  ];
  const todos: TodoItem[] = s.todos.map(([id, content, priority]) => ({ id, content, status: 'completed', priority }));
  const [wid, wname, wpath] = s.workspace;
  const workspace: DemoWorkspaceDisplay = { id: wid, name: wname, path: wpath, preset: 'starter', workspaceType: 'local' };
  const artifacts = deriveArtifacts(messages);
  return {
    sessions: [session],
    statusById: { [sessionId]: 'completed' } as Record<string, string>,
    messages,
    todos,
    artifacts,
    workingFiles: workingFileNames(artifacts),
    authorizedDirs: [...s.folders],
    workspace,
    selectedId: sessionId,
  };
}

export interface LiveSessionData {
  sessions: () => SessionRecord[];
  statusById: () => Record<string, string>;
  messages: () => MessageEntry[];
  todos: () => TodoItem[];
  selectedSessionId: () => string | null;
}

export function createDemoStore(opts: {
  demoMode: () => boolean;
  setDemoMode: (on: boolean) => void;
  demoSequence: () => DemoSequence;
  setDemoSequence: (s: DemoSequence) => void;
  live: LiveSessionData;
  now?: () => number;
}) {
  const now = opts.now ?? Date.now;
  const [sessions, setSessions] = createSignal<SessionRecord[]>([]);
  const [statusById, setStatusById] = createSignal<Record<string, string>>({});
  const [messages, setMessages] = createSignal<MessageEntry[]>([]);
  const [todos, setTodos] = createSignal<TodoItem[]>([]);
  const [artifacts, setArtifacts] = createSignal<Artifact[]>([]);
  const [workingFiles, setWorkingFiles] = createSignal<string[]>([]);
  const [authorizedDirs, setAuthorizedDirs] = createSignal<string[]>([]);
  const [workspace, setWorkspace] = createSignal<DemoWorkspaceDisplay>({
    id: 'demo',
    name: 'Demo',
    path: DEMO_DIR,
    preset: 'starter',
    workspaceType: 'local',
  });
  const [selectedId, setSelectedId] = createSignal<string | null>(null);
  // Bumped by a sequence chosen again, so the same name reloads.
  const [loads, setLoads] = createSignal(0);

  function load() {
    setSelectedId(null);
    const d = buildSequence(opts.demoSequence(), now());
    setSessions(d.sessions);
    setStatusById(d.statusById);
    setMessages(d.messages);
    setTodos(d.todos);
    setAuthorizedDirs(d.authorizedDirs);
    setWorkspace(d.workspace);
    setSelectedId(d.selectedId);
    setArtifacts(d.artifacts);
    setWorkingFiles(d.workingFiles);
  }
  createEffect(
    on([opts.demoMode, opts.demoSequence, loads], ([demoOn]) => {
      if (demoOn) load();
    }),
  );

  const isDemoMode = opts.demoMode;
  const liveArtifacts = createMemo(() => deriveArtifacts(opts.live.messages()));
  const sortedDemo = () =>
    [...sessions()].sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

  return {
    demoMode: opts.demoMode,
    demoSequence: opts.demoSequence,
    isDemoMode,
    setDemoMode: opts.setDemoMode,
    setDemoSequence(s: DemoSequence) {
      if (s === opts.demoSequence()) setLoads((n) => n + 1);
      else opts.setDemoSequence(s);
    },
    activeSessionId: () => (isDemoMode() ? selectedId() : opts.live.selectedSessionId()),
    activeSessions: () => (isDemoMode() ? sortedDemo() : opts.live.sessions()),
    activeSessionStatusById: () => (isDemoMode() ? statusById() : opts.live.statusById()),
    activeMessages: () => (isDemoMode() ? messages() : opts.live.messages()),
    activeTodos: () => (isDemoMode() ? todos() : opts.live.todos()),
    activeArtifacts: () => (isDemoMode() ? artifacts() : liveArtifacts()),
    activeWorkingFiles: () => (isDemoMode() ? workingFiles() : workingFileNames(liveArtifacts())),
    demoAuthorizedDirs: authorizedDirs,
    demoActiveWorkspaceDisplay: workspace,
    demoSelectedSessionId: selectedId,
    setDemoSelectedSessionId: setSelectedId,
    selectDemoSession: (id: string) => setSelectedId(id),
    /** The demo session's export: its canned messages and todos, nothing from the program. */
    demoExport(id: string, exportedAt: Date = new Date()) {
      return {
        name: `session-${id}.json`,
        text: JSON.stringify({ sessionId: id, messages: messages(), todos: todos(), exportedAt: exportedAt.toISOString(), source: 'sorvanti' }, null, 2),
      };
    },
    renameDemoSession(id: string, title: string) {
      const v = title.trim();
      if (v === '') return;
      setSessions((list) => list.map((s) => (s.id === id ? { ...s, title: v, updatedAt: now() } : s)));
    },
  };
}

export type DemoStore = ReturnType<typeof createDemoStore>;
