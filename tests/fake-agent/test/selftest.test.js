'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startAgent, runOnce, Client, tmpDir } = require('./harness.js');

const SETUP_NEW = { cwd: '/tmp/ws', mcpServers: [] };

async function connected(agent) {
  const c = await Client.open(agent.url);
  assert.equal(await c.waitFrame((f) => f === '//ready'), '//ready');
  const init = await c.request('initialize', { clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } },
    hooks: {}, mcpServers: [], protocolVersion: 1 });
  assert.deepEqual(init, { jsonrpc: '2.0', id: 1, result: { isAuthenticated: true, protocolVersion: 1 } });
  const created = await c.request('session/new', SETUP_NEW);
  return { c, sessionId: created.result.sessionId, created };
}

const updates = (c, kind) => c.messages().filter((m) => m.method === 'session/update' && m.params.update.sessionUpdate === kind);

test('handshake, set-up and a streamed turn are served and recorded', async () => {
  const agent = await startAgent({ env: { VELKA_HOME: '/tmp/velka-home', PIP_INDEX_URL: 'https://pypi.invalid/simple' } });
  try {
    const { c, sessionId, created } = await connected(agent);
    assert.match(sessionId, /^sess-1-\d+$/);
    assert.equal(created.result.modes.currentModeId, 'default');
    assert.equal(created.result._meta.models.currentModelId, 'velka-pro');

    const id = c.prompt(sessionId, 'stream');
    const reply = await c.waitReply(id);
    assert.deepEqual(reply.result, { stopReason: 'end_turn' });
    assert.equal(updates(c, 'agent_thought_chunk').length, 2);
    assert.equal(updates(c, 'agent_message_chunk').map((m) => m.params.update.content.text).join(''), 'Here is a ');
    const finish = c.messages().find((m) => m.method === 'notifyTaskFinish');
    assert.deepEqual(finish.params, { requestId: id, sessionId, stopReason: 'end_turn' });
    assert.ok(c.frames.indexOf(JSON.stringify(finish)) < c.frames.findIndex((f) => f.includes('"result":{"stopReason"')));
    await c.close();

    const rec = agent.record();
    const start = rec.find((r) => r.kind === 'start');
    assert.deepEqual(start.argv, ['--experimental-acp', '-y', '--stream', '--port', '0']);
    assert.equal(start.env.VELKA_HOME, '/tmp/velka-home');
    assert.equal(start.env.PIP_INDEX_URL, 'https://pypi.invalid/simple');
    assert.equal(start.env.PYTHONHOME, null);
    const recv = rec.filter((r) => r.kind === 'recv').map((r) => r.text);
    assert.equal(recv[0], '{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"hooks":{},"mcpServers":[],"protocolVersion":1}}');
    assert.equal(recv[1], '{"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/tmp/ws","mcpServers":[]}}');
    assert.equal(rec.filter((r) => r.kind === 'send')[0].text, '//ready');
    assert.ok(rec.some((r) => r.kind === 'turn' && r.behaviour === 'stream'));
    assert.ok(rec.some((r) => r.kind === 'connect' && r.url === '/acp'));
  } finally {
    await agent.stop();
  }
});

test('agents sharing a record file never issue one session id twice, together or one after another', async () => {
  const shared = { FAKE_AGENT_RECORD: path.join(tmpDir(), 'record.jsonl') };
  const ids = [];
  const together = [await startAgent({ env: shared }), await startAgent({ env: shared })];
  try {
    for (const agent of together) for (let i = 0; i < 2; i++) ids.push((await connected(agent)).sessionId);
  } finally {
    for (const agent of together) await agent.stop();
  }
  // A restart, as when the program installs an update: its sessions are kept, so ids go on.
  const restarted = await startAgent({ env: shared });
  try {
    ids.push((await connected(restarted)).sessionId);
  } finally {
    await restarted.stop();
  }
  assert.equal(new Set(ids).size, ids.length, `ids: ${ids}`);
  for (const id of ids) assert.match(id, /^sess-\d+-\d+$/);
});

test('session/load, mode and model changes answer as configured', async () => {
  const cases = [
    { scenario: '', load: 'own', expect: (r, sid) => assert.equal(r.result.sessionId, sid) },
    { scenario: '', load: 'other', expect: (r) => assert.deepEqual(r.error, { code: -32601, message: 'Method not found' }) },
    { scenario: 'session/load=refuse', load: 'own', expect: (r) => assert.equal(r.error.code, -32601) },
    { scenario: 'session/load=accept', load: 'other', expect: (r) => assert.equal(r.result.sessionId, '__workspace_w1') },
    { scenario: 'session/load=error:-32602:Bad session', load: 'own', expect: (r) => assert.deepEqual(r.error, { code: -32602, message: 'Bad session' }) },
  ];
  for (const k of cases) {
    const agent = await startAgent({ env: { FAKE_AGENT_SCENARIO: k.scenario } });
    try {
      const { c, sessionId } = await connected(agent);
      const target = k.load === 'own' ? sessionId : '__workspace_w1';
      k.expect(await c.request('session/load', { cwd: '/tmp/ws', mcpServers: [], sessionId: target }), sessionId);
      await c.close();
    } finally {
      await agent.stop();
    }
  }

  const agent = await startAgent({ env: { FAKE_AGENT_SCENARIO: 'session/set_model=fail' } });
  try {
    const { c, sessionId } = await connected(agent);
    assert.deepEqual((await c.request('session/set_mode', { modeId: 'plan', sessionId })).result, { currentModeId: 'plan', success: true });
    assert.deepEqual((await c.request('session/set_model', { modelId: 'velka-flash', sessionId })).result, { currentModelId: 'velka-pro', success: false });
    const auth = await c.request('authenticate', { methodId: 'oauth-velka' });
    assert.equal(auth.result.methodId, 'oauth-velka');
    assert.equal(auth.result.success, true);
    assert.deepEqual((await c.request('no/such/method', {})).error, { code: -32601, message: 'Method not found' });
    await c.close();
  } finally {
    await agent.stop();
  }
});

test('turn behaviours chosen by the prompt', async () => {
  const agent = await startAgent();
  const answerEveryRequest = (c) => c.ws.on('message', (d) => {
    const text = d.toString();
    if (!text.startsWith('{')) return;
    const m = JSON.parse(text);
    if (m.method === 'session/request_permission' && m.id !== undefined) {
      c.send({ id: m.id, jsonrpc: '2.0', result: { outcome: { optionId: 'proceed_once', outcome: 'selected' } } });
    } else if (m.method === '_velka/user/questions') {
      c.send({ id: m.id, jsonrpc: '2.0', result: { answers: { 'Build type': 'Debug', Checks: ['Lint'] } } });
    } else if (m.method === 'fs/read_text_file' || m.method === 'fs/write_text_file') {
      c.send({ error: { code: -32603, message: 'File system access not configured' }, id: m.id, jsonrpc: '2.0' });
    }
  });
  const texts = (c) => updates(c, 'agent_message_chunk').map((m) => m.params.update.content.text).join('');
  const cases = [
    { prompt: 'hello there', check: (c) => assert.equal(texts(c), 'You said: hello there') },
    { prompt: 'plan', check: (c) => assert.equal(updates(c, 'plan').length, 3) },
    { prompt: 'tools', check: (c) => {
      const u = updates(c, 'tool_call_update').map((m) => m.params.update);
      assert.ok(u.some((x) => x.toolCallId === 'call-1' && !('status' in x)));
      assert.ok(u.some((x) => Array.isArray(x.content)));
    } },
    { prompt: 'permission', check: (c) => assert.match(texts(c), /Permission outcome: proceed_once/) },
    { prompt: 'scenario:permission_burst count=3', check: (c) => {
      assert.equal(c.messages().filter((m) => m.method === 'session/request_permission').length, 3);
    } },
    { prompt: 'questions', check: (c) => assert.match(texts(c), /"Checks":\["Lint"\]/) },
    { prompt: 'scenario:fs_read path=/etc/hostname line=1 limit=2', check: (c) => {
      const req = c.messages().find((m) => m.method === 'fs/read_text_file');
      assert.equal(req.params.path, '/etc/hostname');
      assert.equal(req.params.limit, 2);
      assert.match(texts(c), /File system access not configured/);
    } },
    { prompt: 'scenario:error code=-32000 message=Quota', reply: 'error', check: (c, r) => assert.deepEqual(r.error, { code: -32000, message: 'Quota' }) },
    { prompt: 'scenario:flood count=50 size=10', check: (c) => assert.equal(updates(c, 'agent_message_chunk').length, 50) },
    { prompt: 'stray', check: (c) => assert.ok(c.frames.includes('this is not JSON')) },
    { prompt: 'scenario:stream finish=reply', check: (c) => assert.ok(!c.messages().some((m) => m.method === 'notifyTaskFinish')) },
    { prompt: 'scenario:steps [{"text":"a"},{"raw":"//note"},{"finish":"both","stopReason":"max_tokens"}]', check: (c, r) => {
      assert.deepEqual(r.result, { stopReason: 'max_tokens' });
      assert.ok(c.frames.includes('//note'));
    } },
  ];
  try {
    for (const k of cases) {
      const { c, sessionId } = await connected(agent);
      answerEveryRequest(c);
      const reply = await c.waitReply(c.prompt(sessionId, k.prompt));
      assert.equal('error' in reply, k.reply === 'error', k.prompt);
      k.check(c, reply);
      await c.close();
    }
  } finally {
    await agent.stop();
  }
});

test('cancel ends a running turn; crash and drop end the connection', async () => {
  const agent = await startAgent();
  try {
    const { c, sessionId } = await connected(agent);
    const id = c.prompt(sessionId, 'hang');
    await c.waitMethod('session/update');
    const cancel = await c.request('session/cancel', { sessionId });
    assert.equal(cancel.result, null);
    assert.deepEqual((await c.waitReply(id)).result, { stopReason: 'cancelled' });

    c.prompt(sessionId, 'drop');
    assert.equal(await c.closed, 1006);
  } finally {
    await agent.stop();
  }

  const crashing = await startAgent();
  const { c, sessionId } = await connected(crashing);
  c.prompt(sessionId, 'scenario:crash code=7');
  assert.deepEqual(await crashing.exited, { code: 7, signal: null });
  assert.ok(crashing.record().some((r) => r.kind === 'exit' && r.code === 7));
  await crashing.stop();
});

test('one-shot runs and start-up variants', async () => {
  const cases = [
    { args: ['--version'], code: 0, stdout: /^0\.9\.0-fake\n$/ },
    { args: ['--version'], env: 'version=2.1.0,version_on_stderr,version_exit=1', code: 1, stdout: /^$/, stderr: /^2\.1\.0\n$/ },
    { args: ['--help'], code: 0, stdout: /--experimental-acp/ },
    { args: ['--help'], env: 'help_bytes=5000,help_exit=3', code: 3, stdout: /^h{5000}$/ },
    { args: ['--help'], env: 'hang_on_help', code: null, timeoutMs: 600 },
    { args: ['mcp', 'auth', 'server-1'], code: 0, stdout: /^fake velka: mcp auth server-1\n$/ },
    { args: ['--experimental-acp'], code: 2, stderr: /--port/ },
    { args: ['--experimental-acp', '--port', 'abc'], code: 2, stderr: /--port/ },
    { args: ['--experimental-acp', '--port', '0'], env: 'exit_before_ready=0', code: 0, stdout: /^$/ },
    { args: ['--experimental-acp', '--port', '0'], env: 'ready_line=stderr,crash_after=200', code: 1, stdout: /^$/, stderr: /Velka ACP Server running/ },
    { args: ['--experimental-acp', '--port', '0'], env: 'ready_line=embedded,crash_after=100', code: 1, stdout: /^.+ >> Velka ACP Server running << .+\n$/ },
  ];
  for (const k of cases) {
    const r = await runOnce(k.args, { FAKE_AGENT_SCENARIO: k.env || '' }, k.timeoutMs);
    assert.equal(r.code, k.code, `${k.args} ${k.env}`);
    if (k.stdout) assert.match(r.stdout, k.stdout);
    if (k.stderr) assert.match(r.stderr, k.stderr);
  }

});

test('the //ready frame variants', async () => {
  const cases = [
    { env: 'ready_frame=never', frames: [] },
    { env: 'ready_frame=padded', frames: ['  //ready\n'] },
    { env: 'ready_frame=wrong', frames: ['//ready now'] },
    { file: 'ready_frame=after_noise\n', frames: [/"sessionUpdate":"agent_message_chunk"/, 'hello', '//ping', '//ready'] },
  ];
  for (const k of cases) {
    const cwd = tmpDir();
    if (k.file) fs.writeFileSync(path.join(cwd, '.fake-agent'), k.file);
    const agent = await startAgent({ cwd, env: { FAKE_AGENT_SCENARIO: k.env || '' } });
    try {
      const c = await Client.open(agent.url);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(c.frames.length, k.frames.length, k.env || k.file);
      k.frames.forEach((want, i) => (typeof want === 'string' ? assert.equal(c.frames[i], want) : assert.match(c.frames[i], want)));
      await c.close();
    } finally {
      await agent.stop();
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  }
});

test('strict cancel: only the notification cancels, after open permissions are answered', async () => {
  const agent = await startAgent({ env: { FAKE_AGENT_SCENARIO: 'session/cancel=strict' } });
  try {
    const c = await Client.open(agent.url);
    await c.waitFrame((f) => f === '//ready');
    const { result } = await c.request('session/new', { cwd: agent.dir, mcpServers: [] });
    const sessionId = result.sessionId;
    const promptId = c.prompt(sessionId, 'permission');
    const perm = await c.waitMethod('session/request_permission');
    // The request form is an unknown method and cancels nothing.
    const refused = await c.request('session/cancel', { sessionId });
    assert.equal(refused.error.code, -32601);
    // The notification cancels, but the turn waits for its open permission request.
    c.send({ jsonrpc: '2.0', method: 'session/cancel', params: { sessionId } });
    await assert.rejects(c.waitReply(promptId, 500));
    c.send({ id: perm.id, jsonrpc: '2.0', result: { outcome: { outcome: 'cancelled' } } });
    const reply = await c.waitReply(promptId, 5000);
    assert.deepEqual(reply.result, { stopReason: 'cancelled' });
    const kinds = agent.record().map((r) => r.kind);
    assert.ok(kinds.includes('cancel_waiting') && kinds.includes('cancel_done'));
    await c.close();
  } finally {
    await agent.stop();
  }
});
