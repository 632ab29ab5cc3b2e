'use strict';
// Turns: what the agent does for one session/prompt. The prompt's first text block picks a
// behaviour ("scenario:<name> [args]" or exactly "<name>"); otherwise the process-wide "turn"
// switch, else "echo". Every behaviour is a small script over the Turn methods below.
const path = require('node:path');
const { intOf } = require('./config.js');
const { record } = require('./record.js');

const STOP = Symbol('turn stopped');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Turn {
  constructor(conn, promptId, params, args) {
    this.conn = conn;
    this.promptId = promptId;
    this.params = params;
    this.args = args;
    this.sessionId = typeof params.sessionId === 'string' ? params.sessionId : '';
    this.replied = false;
    this.stopped = false;
    this.pace = intOf(args.pace, 0);
    this.outstanding = [];
    this.permissionsOpen = new Set();  // answered promises of permission requests not yet answered
    this.stopPromise = new Promise((resolve) => { this.stopNow = resolve; });
  }

  check() {
    if (this.stopped) throw STOP;
  }

  async until(promise) {
    this.check();
    const value = await Promise.race([promise, this.stopPromise.then(() => STOP)]);
    if (value === STOP) throw STOP;
    return value;
  }

  sleep(ms) {
    return this.until(sleep(ms));
  }

  async update(update) {
    this.check();
    if (this.pace > 0) await this.sleep(this.pace);
    await this.conn.notify('session/update', { sessionId: this.sessionId, update });
  }

  async chunks(kind, texts, extra = {}) {
    for (const text of [].concat(texts)) {
      await this.update({ sessionUpdate: kind, content: { type: 'text', text }, ...extra });
    }
  }

  text(texts, extra) { return this.chunks('agent_message_chunk', texts, extra); }
  thought(texts, extra) { return this.chunks('agent_thought_chunk', texts, extra); }
  user(texts) { return this.chunks('user_message_chunk', texts); }
  plan(entries) { return this.update({ sessionUpdate: 'plan', entries }); }
  toolCall(fields) { return this.update({ sessionUpdate: 'tool_call', ...fields }); }
  toolCallUpdate(fields) { return this.update({ sessionUpdate: 'tool_call_update', ...fields }); }

  // An agent request. With wait, answers the client's reply frame (null if the connection closed).
  async request(method, params, { id, wait = true } = {}) {
    this.check();
    const req = this.conn.request(method, params, id);
    this.outstanding.push(req.answered);
    if (method === 'session/request_permission') {
      this.permissionsOpen.add(req.answered);
      req.answered.then(() => this.permissionsOpen.delete(req.answered));
    }
    if (!wait) return null;
    return this.until(req.answered);
  }

  async notifyMethod(method, params) {
    this.check();
    await this.conn.notify(method, params);
  }

  waitOutstanding() {
    return this.until(Promise.all(this.outstanding));
  }

  // Ends the turn: "notify" sends notifyTaskFinish, "reply" answers session/prompt, "both" does
  // the notification first, then the reply; "none" ends silently.
  async finish(mode = 'both', stopReason = 'end_turn') {
    this.check();
    if (mode === 'notify' || mode === 'both') {
      await this.conn.notify('notifyTaskFinish', { requestId: this.promptId, sessionId: this.sessionId, stopReason });
    }
    if (mode === 'reply' || mode === 'both') await this.replyPrompt({ stopReason });
    this.stopped = true;
  }

  async replyPrompt(result) {
    if (this.replied || this.promptId === undefined) return;
    this.replied = true;
    await this.conn.reply(this.promptId, result);
  }

  async fail(code, message) {
    this.check();
    if (!this.replied && this.promptId !== undefined) {
      this.replied = true;
      await this.conn.replyError(this.promptId, code, message);
    }
    this.stopped = true;
  }

  cancel() {
    if (this.stopped) return;
    this.stopped = true;
    record('turn_cancelled', { conn: this.conn.id, sessionId: this.sessionId, promptId: this.promptId });
    if (this.conn.cfg['session/cancel'] === 'strict') {
      // As the standard has it: the turn ends with "cancelled" only once every permission
      // request it is waiting on has been answered by the client.
      const open = [...this.permissionsOpen];
      record('cancel_waiting', { conn: this.conn.id, promptId: this.promptId, permissions: open.length });
      this.stopNow();
      Promise.all(open).then(() => {
        record('cancel_done', { conn: this.conn.id, promptId: this.promptId });
        this.replyPrompt({ stopReason: 'cancelled' });
      });
      return;
    }
    if (this.conn.cfg['session/cancel'] === 'notify') {
      this.conn.notify('notifyTaskFinish', { requestId: this.promptId, sessionId: this.sessionId, stopReason: 'cancelled' });
    }
    this.replyPrompt({ stopReason: 'cancelled' });
    this.stopNow();
  }

  abort() {
    this.stopped = true;
    this.stopNow();
  }
}

// ---------------------------------------------------------------------------------------------
// Behaviours. Each receives the turn and its arguments (strings from "key=value" words, or the
// values of a JSON object).

const cwdFile = (name) => path.join(process.cwd(), name);

const permissionOptions = () => [
  { optionId: 'proceed_once', label: 'Allow once', description: 'Run this command now', kind: 'allow_once' },
  { optionId: 'proceed_always', label: 'Always allow', description: 'Do not ask again this session', kind: 'allow_always' },
  { optionId: 'cancel', label: 'Reject', description: 'Do not run it', kind: 'reject_once' },
];

const sampleQuestions = () => [
  {
    question: 'Which build type should I configure?',
    header: 'Build type',
    options: [
      { label: 'Debug', description: 'With symbols' },
      { label: 'Release', description: 'Optimised' },
    ],
    multiSelect: false,
  },
  {
    question: 'Which checks should run afterwards?',
    header: 'Checks',
    options: [{ label: 'Unit tests' }, { label: 'Lint' }, { label: 'Benchmarks' }],
    multiSelect: true,
  },
];

// The i-th chunk of a Markdown answer (flood markdown=1): ten chunks make one section of about
// a kilobyte with a heading, a paragraph, a table, a code block and a list; each chunk names i.
const FILLER = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore '.repeat(4);
function markdownChunk(i) {
  switch (i % 10) {
    case 0: return `## Section ${i}\n\n`;
    case 1: return `Paragraph ${i} with **bold**, _emphasis_, \`code\` and a [link](https://example.org/${i}). ${FILLER}\n\n`;
    case 2: return `| column | value ${i} |\n|---|---|\n`;
    case 3: return `| row ${i} | ${FILLER.slice(0, 60)} |\n`;
    case 4: return `| row ${i} | ${FILLER.slice(0, 60)} |\n\n`;
    case 5: return `\`\`\`ts\n// block ${i}\n`;
    case 6: return `const value${i} = compute(${i}, "${FILLER.slice(0, 50)}");\n`;
    case 7: return `\`\`\`\n\n`;
    case 8: return `- item ${i} ${FILLER.slice(0, 80)}\n`;
    default: return `- item ${i} ${FILLER.slice(0, 80)}\n\n`;
  }
}

const behaviours = {
  async echo(t) {
    const said = promptText(t.params);
    await t.text(['You said: ', said === '' ? '(nothing)' : said]);
  },

  async stream(t, a) {
    await t.thought(['Let me look at the question. ', 'A short answer will do.']);
    const n = intOf(a.chunks, 3);
    const words = ['Here ', 'is ', 'a ', 'streamed ', 'answer ', 'from ', 'the ', 'fake ', 'agent.'];
    const parts = [];
    for (let i = 0; i < n; i++) parts.push(words[i % words.length]);
    await t.text(parts);
  },

  async thought(t) {
    await t.thought(['Thinking about it.', ' Still thinking.']);
  },

  async plan(t) {
    const entries = [
      { content: 'Read the build files', status: 'in_progress', priority: 'high' },
      { content: 'Change the compiler flags', status: 'pending', priority: 'medium' },
      { content: 'Run the tests', status: 'pending', priority: 'low' },
    ];
    await t.plan(entries);
    await t.text('Working through the plan.');
    entries[0].status = 'completed';
    entries[1].status = 'completed';
    entries[2].status = 'in_progress';
    await t.plan(entries);
    entries[2].status = 'completed';
    await t.plan(entries);
    await t.text(' All steps done.');
  },

  async tools(t) {
    const readme = cwdFile('README.md');
    await t.toolCall({ toolCallId: 'call-1', title: 'Read README.md', status: 'pending', toolName: 'read_file',
      args: { absolute_path: readme }, icon: '📖' });
    await t.toolCallUpdate({ toolCallId: 'call-1', status: 'in_progress' });
    await t.toolCallUpdate({ toolCallId: 'call-1', status: 'completed', output: '# Project\nA sample read.\n' });
    // No status: a finished call stays finished on the client.
    await t.toolCallUpdate({ toolCallId: 'call-1', title: 'Read README.md (12 lines)' });
    const main = cwdFile('src/main.cpp');
    await t.toolCall({ toolCallId: 'call-2', title: 'Edit src/main.cpp', status: 'pending', toolName: 'replace',
      args: { file_path: main, instruction: 'Return 0 from main' },
      content: { type: 'diff', path: main, oldText: 'return 1;', newText: 'return 0;' },
      icon: { type: 'url', value: 'https://example.invalid/edit.png' } });
    // Array content: args and output come from its first element.
    await t.toolCallUpdate({ toolCallId: 'call-2', status: 'completed',
      content: [{ type: 'content', args: { file_path: main, instruction: 'Return 0 from main' },
        content: { type: 'text', text: 'Applied 1 edit' } }] });
    await t.toolCall({ toolCallId: 'call-3', title: 'Run the tests', status: 'in_progress',
      toolName: 'run_shell_command', args: { command: 'ctest', description: 'Run the tests' } });
    await t.toolCallUpdate({ toolCallId: 'call-3', status: 'failed', output: '1 test failed' });
    await t.text('Edited one file; one test still fails.');
  },

  async tool_requests(t) {
    await t.request('pushToolCall', { id: 'push-1', title: 'Run the linter', status: 'in_progress',
      toolName: 'run_shell_command', args: { command: 'lint .' },
      locations: [{ path: cwdFile('src/main.cpp'), lineStart: 3, lineEnd: 9 }],
      confirmation: { type: 'execute', description: 'Run lint', command: 'lint .', rootCommand: 'lint',
        serverName: null, toolName: 'run_shell_command', toolDisplayName: 'Shell', urls: [] } });
    await t.request('pushToolCall', { title: 'Search the code', status: 'pending', toolName: 'search_file_content',
      args: { pattern: 'main' } }, { id: 'push-req-2' });
    await t.notifyMethod('pushToolCall', { title: 'A notified tool', status: 'completed', toolName: 'glob' });
    await t.request('updateToolCall', { id: 'push-1', status: 'completed', output: 'no findings' });
    await t.notifyMethod('updateToolCall', { toolCallId: 'push-1', title: 'Tool' });
    await t.text('Lint is clean.');
  },

  async permission(t, a) {
    await t.toolCall({ toolCallId: 'perm-call', title: 'Run make install', status: 'pending',
      toolName: 'run_shell_command', args: { command: 'make install', description: 'Install the build' } });
    const id = a.id === undefined ? undefined : (/^\d+$/.test(String(a.id)) ? Number(a.id) : String(a.id));
    const answer = await t.request('session/request_permission', {
      sessionId: t.sessionId,
      toolCall: { type: 'execute', title: 'Run make install', description: 'Install the build into /usr/local' },
      options: a.no_reject ? permissionOptions().filter((o) => !o.kind.startsWith('reject')) : permissionOptions(),
    }, { id });
    const outcome = answer && answer.result && answer.result.outcome;
    const chosen = outcome && outcome.optionId;
    const allowed = typeof chosen === 'string' && chosen.startsWith('proceed');
    await t.toolCallUpdate({ toolCallId: 'perm-call', status: allowed ? 'completed' : 'failed',
      output: allowed ? 'installed' : 'not run' });
    await t.text(answer && answer.error ? `Permission error ${answer.error.code}: ${answer.error.message}`
      : `Permission outcome: ${chosen === undefined ? (outcome && outcome.outcome === 'cancelled' ? 'cancelled' : 'none') : chosen}`);
  },

  async permission_no_id(t) {
    await t.notifyMethod('session/request_permission', { sessionId: t.sessionId,
      toolCall: { type: 'execute', title: 'Run rm -rf build' }, options: permissionOptions() });
    await t.text('Sent a permission request without an id.');
  },

  async permission_burst(t, a) {
    const n = intOf(a.count, 10);
    for (let i = 1; i <= n; i++) {
      await t.request('session/request_permission', { sessionId: t.sessionId,
        toolCall: { type: 'edit', title: `Edit file ${i}`, description: `Change number ${i}` },
        options: permissionOptions() }, { wait: false });
    }
    if (a.wait !== 'none') await t.waitOutstanding();
    await t.text(`Sent ${n} permission requests.`);
  },

  async questions(t) {
    const answer = await t.request('_velka/user/questions', { sessionId: t.sessionId, questions: sampleQuestions() });
    const answers = answer && answer.result && answer.result.answers;
    await t.text(`Answers: ${JSON.stringify(answers === undefined ? null : answers)}`);
  },

  async questions_twice(t) {
    const qs = sampleQuestions();
    await t.request('_velka/user/questions', { sessionId: t.sessionId, questions: [qs[0]] }, { wait: false });
    const answer = await t.request('_velka/user/questions', { sessionId: t.sessionId, questions: [qs[1]] });
    const answers = answer && answer.result && answer.result.answers;
    await t.text(`Answers: ${JSON.stringify(answers === undefined ? null : answers)}`);
  },

  async plan_exit(t, a) {
    const plan = typeof a.plan === 'string' ? a.plan : '1. Read the code\n2. Change it\n3. Test it';
    await t.request('_velka/plan/exit', { sessionId: t.sessionId, plan }, { wait: false });
    const wait = intOf(a.wait_ms, 0);
    if (wait > 0) await t.sleep(wait);
    await t.text('Plan ready for review.');
  },

  async fs_read(t, a) {
    const params = { sessionId: t.sessionId, path: typeof a.path === 'string' ? a.path : cwdFile('notes.txt') };
    if (a.line !== undefined) params.line = Number(a.line);
    if (a.limit !== undefined) params.limit = Number(a.limit);
    const answer = await t.request('fs/read_text_file', params);
    await t.text(describeAnswer('read', answer));
  },

  async fs_write(t, a) {
    const params = { sessionId: t.sessionId, path: typeof a.path === 'string' ? a.path : cwdFile('notes.txt'),
      content: typeof a.content === 'string' ? a.content : 'written by the agent\n' };
    const answer = await t.request('fs/write_text_file', params);
    await t.text(describeAnswer('write', answer));
  },

  async error(t, a) {
    await t.text('Starting...');
    await t.fail(intOf(a.code, -32603), typeof a.message === 'string' ? a.message : 'Model request failed');
  },

  async slow(t, a) {
    const n = intOf(a.count, 20);
    const every = intOf(a.interval, 100);
    for (let i = 1; i <= n; i++) {
      await t.text(`chunk ${i} `);
      if (i < n) await t.sleep(every);
    }
  },

  async hang(t) {
    await t.text('Working on it...');
    await t.until(new Promise(() => {}));
  },

  async crash(t, a) {
    await t.text('About to fail hard.');
    await sleep(intOf(a.delay, 20));
    record('exit', { code: intOf(a.code, 1), reason: 'crash' });
    process.exit(intOf(a.code, 1));
  },

  async drop(t) {
    await t.text('About to lose the connection.');
    await sleep(20);
    record('drop', { conn: t.conn.id });
    t.conn.ws.terminate();
    t.abort();
  },

  async close(t, a) {
    await t.text('Closing the connection.');
    const code = intOf(a.code, 1000);
    record('close_sent', { conn: t.conn.id, code });
    t.conn.ws.close(code, typeof a.reason === 'string' ? a.reason : '');
    t.abort();
  },

  async stray(t) {
    await t.text('Before the stray frame. ');
    await t.conn.sendText('this is not JSON');
    await t.conn.sendText('//ping');
    await t.conn.sendText('[1,2,3]');
    await t.text('After the stray frame.');
  },

  async binary(t) {
    const update = { jsonrpc: '2.0', method: 'session/update',
      params: { sessionId: t.sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'from a binary frame' } } } };
    await t.conn.sendText(JSON.stringify(update), { binary: true });
    await t.conn.sendRaw(Buffer.from([0xc3, 0x28, 0xff]));
    await t.text(' and a text frame.');
  },

  async unrelated(t) {
    await t.conn.send({ jsonrpc: '2.0', id: 987654, result: { note: 'nobody asked' } });
    await t.conn.send({ jsonrpc: '2.0', id: 987655, error: { code: -32000, message: 'Stray error' } });
    await t.conn.send({ id: 987656, result: { note: 'no jsonrpc' } });
    await t.text('Sent unrelated replies.');
  },

  async ignored_updates(t) {
    await t.update({ sessionUpdate: 'available_commands_update', availableCommands: [{ name: 'review' }] });
    await t.update({ sessionUpdate: 'current_mode_update', currentModeId: 'plan' });
    await t.update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: '' } });
    await t.update({ sessionUpdate: 'agent_message_chunk' });
    await t.update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 42 } });
    await t.text('Only this text counts.');
  },

  async user_echo(t) {
    await t.user(promptText(t.params));
    await t.text('Echoed the user message.');
  },

  async subagent(t) {
    const agentId = 'subagent-review-auth-2-1700000000000';
    await t.toolCall({ toolCallId: 'task-1', title: 'Review the auth code', status: 'in_progress', toolName: 'task',
      args: { description: 'Review the auth code' } });
    await t.text(['Looking at ', 'login.cpp'], { agentId });
    await t.toolCall({ toolCallId: 'sub-read', title: 'Read login.cpp', status: 'completed', toolName: 'read_file',
      args: { absolute_path: cwdFile('login.cpp') }, agentId });
    await t.toolCallUpdate({ toolCallId: 'task-1', status: 'completed', output: 'No problems found.' });
    await t.text('The review found nothing.');
  },

  // n session/update frames as fast as the socket takes them (not recorded one by one).
  async flood(t, a) {
    const cfg = t.conn.cfg;
    const n = intOf(a.count, intOf(cfg.flood_count, 1000));
    const size = intOf(a.size, intOf(cfg.flood_size, 64));
    const kind = typeof a.kind === 'string' ? a.kind : 'agent_message_chunk';
    const body = 'x'.repeat(Math.max(0, size));
    const frame = (text) => JSON.stringify({ jsonrpc: '2.0', method: 'session/update',
      params: { sessionId: t.sessionId, update: { sessionUpdate: kind, content: { type: 'text', text } } } });
    const head = frame(body);
    const markdown = a.markdown === '1' || a.markdown === 'true';
    record('flood', { conn: t.conn.id, count: n, size, update: kind, sample: markdown ? frame(markdownChunk(0)) : head });
    const started = Date.now();
    let batch = [];
    for (let i = 0; i < n; i++) {
      t.check();
      batch.push(t.conn.sendText(markdown ? frame(markdownChunk(i)) : head, { quiet: true }));
      if (batch.length >= 512) {
        await t.until(Promise.all(batch));
        batch = [];
      }
    }
    await t.until(Promise.all(batch));
    record('flood_done', { conn: t.conn.id, count: n, ms: Date.now() - started });
  },

  async showcase(t) {
    await behaviours.stream(t, {});
    await behaviours.plan(t);
    await behaviours.tools(t);
    await behaviours.subagent(t);
  },

  // A script of JSON steps given inline: "scenario:steps [{...}, ...]".
  async steps(t, a) {
    for (const step of Array.isArray(a.steps) ? a.steps : []) await runStep(t, step);
  },
};

function describeAnswer(what, answer) {
  if (!answer) return `No ${what} answer.`;
  if (answer.error) return `The ${what} failed: ${answer.error.message}`;
  if (what === 'read') return `Read ${JSON.stringify(answer.result && answer.result.content)}`;
  return 'Wrote the file.';
}

async function runStep(t, s) {
  const opts = { id: s.id, wait: s.wait !== false };
  if ('text' in s) return t.text(s.text, s.agentId ? { agentId: s.agentId } : {});
  if ('thought' in s) return t.thought(s.thought);
  if ('user' in s) return t.user(s.user);
  if ('plan' in s) return t.plan(s.plan);
  if ('tool_call' in s) return t.toolCall(s.tool_call);
  if ('tool_call_update' in s) return t.toolCallUpdate(s.tool_call_update);
  if ('update' in s) return t.update(s.update);
  if ('permission' in s) return t.request('session/request_permission', { sessionId: t.sessionId, ...s.permission }, opts);
  if ('questions' in s) return t.request('_velka/user/questions', { sessionId: t.sessionId, questions: s.questions }, opts);
  if ('plan_exit' in s) return t.request('_velka/plan/exit', { sessionId: t.sessionId, plan: s.plan_exit }, { id: s.id, wait: false });
  if ('fs_read' in s) return t.request('fs/read_text_file', { sessionId: t.sessionId, ...s.fs_read }, opts);
  if ('fs_write' in s) return t.request('fs/write_text_file', { sessionId: t.sessionId, ...s.fs_write }, opts);
  if ('push_tool_call' in s || 'update_tool_call' in s) {
    const method = 'push_tool_call' in s ? 'pushToolCall' : 'updateToolCall';
    const params = s.push_tool_call || s.update_tool_call;
    if (s.id === null) return t.notifyMethod(method, params);
    return t.request(method, params, opts);
  }
  if ('request' in s) {
    if (s.id === null) return t.notifyMethod(s.request.method, s.request.params);
    return t.request(s.request.method, s.request.params, opts);
  }
  if ('notify' in s) return t.notifyMethod(s.notify.method, s.notify.params);
  if ('send' in s) { t.check(); return t.conn.send(s.send); }
  if ('raw' in s) { t.check(); return t.conn.sendText(String(s.raw)); }
  if ('binary' in s) { t.check(); return t.conn.sendText(String(s.binary), { binary: true }); }
  if ('binary_invalid' in s) { t.check(); return t.conn.sendRaw(Buffer.from([0xc3, 0x28, 0xff])); }
  if ('flood' in s) return behaviours.flood(t, s.flood || {});
  if ('sleep' in s) return t.sleep(Number(s.sleep) || 0);
  if ('wait_replies' in s) return t.waitOutstanding();
  if ('finish' in s) return t.finish(s.finish, s.stopReason || 'end_turn');
  if ('error' in s) return t.fail(s.error.code, s.error.message);
  if ('close' in s) return behaviours.close(t, { code: s.close });
  if ('drop' in s) return behaviours.drop(t);
  if ('exit' in s) return behaviours.crash(t, { code: s.exit, delay: 0 });
  if ('hang' in s) return t.until(new Promise(() => {}));
  if ('behaviour' in s) return behaviours[s.behaviour](t, s.args || {});
  throw new Error(`unknown step ${JSON.stringify(s)}`);
}

function promptText(params) {
  const blocks = Array.isArray(params.prompt) ? params.prompt : [];
  const first = blocks.find((b) => b && b.type === 'text' && typeof b.text === 'string');
  return first ? first.text : '';
}

function parseArgsText(text) {
  const trimmed = text.trim();
  if (trimmed === '') return {};
  if (trimmed.startsWith('[')) return { steps: JSON.parse(trimmed) };
  if (trimmed.startsWith('{')) return JSON.parse(trimmed);
  const out = {};
  for (const word of trimmed.split(/\s+/)) {
    const eq = word.indexOf('=');
    if (eq < 0) out[word] = true;
    else out[word.slice(0, eq)] = word.slice(eq + 1);
  }
  return out;
}

function choose(params, cfg) {
  const text = promptText(params).trim();
  if (text.startsWith('scenario:')) {
    const rest = text.slice('scenario:'.length);
    const m = /^(\S*)\s*([\s\S]*)$/.exec(rest);
    return { name: m[1], argsText: m[2] };
  }
  if (Object.prototype.hasOwnProperty.call(behaviours, text)) return { name: text, argsText: '' };
  const fallback = typeof cfg.turn === 'string' ? cfg.turn : 'echo';
  return { name: fallback, argsText: typeof cfg.turn_args === 'string' ? cfg.turn_args : '' };
}

function runTurn(conn, promptId, params) {
  const { name, argsText } = choose(params, conn.cfg);
  let args;
  let argsError = null;
  try {
    args = parseArgsText(argsText);
  } catch (err) {
    args = {};
    argsError = err.message;
  }
  const turn = new Turn(conn, promptId, params, args);
  record('turn', { conn: conn.id, sessionId: turn.sessionId, promptId, behaviour: name, args });
  const body = async () => {
    const fn = Object.prototype.hasOwnProperty.call(behaviours, name) ? behaviours[name] : null;
    if (!fn || argsError) {
      await turn.fail(-32602, argsError ? `Bad scenario arguments: ${argsError}` : `Unknown scenario: ${name}`);
      return;
    }
    await fn(turn, args);
    if (!turn.stopped) await turn.finish(typeof args.finish === 'string' ? args.finish : 'both',
      typeof args.stopReason === 'string' ? args.stopReason : 'end_turn');
  };
  turn.done = body().catch((err) => {
    if (err !== STOP) record('internal_error', { conn: conn.id, error: String(err && err.stack || err) });
  }).finally(() => record('turn_end', { conn: conn.id, promptId, behaviour: name }));
  return turn;
}

module.exports = { markdownChunk, runTurn, behaviours };
