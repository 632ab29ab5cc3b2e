'use strict';
// Command line of the stand-in CLI: the protocol-server mode, the doctor's --version and --help
// runs, and "mcp ..." subcommands (recorded, then exit).
const fs = require('node:fs');
const path = require('node:path');
const { loadConfig, intOf } = require('./config.js');
const { openRecord, record } = require('./record.js');
const { startServer, tlsFiles } = require('./server.js');

const VERSION = '0.9.0-fake';
const READY_TEXT = 'Velka ACP Server running';
const RECORDED_ENV = [
  'VELKA_HOME', 'VELKA_CLI_SYSTEM_SETTINGS_PATH', 'PATH', 'PYTHONHOME', 'PIP_INDEX_URL',
  'HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'FAKE_AGENT_SCENARIO',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseArgs(argv) {
  const a = { acp: false, yes: false, stream: false, port: undefined, version: false, help: false,
    sub: null, unknown: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--experimental-acp') a.acp = true;
    else if (arg === '-y' || arg === '--yolo') a.yes = true;
    else if (arg === '--stream') a.stream = true;
    else if (arg === '--version' || arg === '-v') a.version = true;
    else if (arg === '--help' || arg === '-h') a.help = true;
    else if (arg === '--port') a.port = i + 1 < argv.length ? argv[++i] : '';
    else if (arg.startsWith('--port=')) a.port = arg.slice(7);
    else if (i === 0 && !arg.startsWith('-')) { a.sub = arg; a.unknown.push(...argv.slice(1)); break; }
    else a.unknown.push(arg);
  }
  return a;
}

function recordedEnv(env) {
  const names = [...RECORDED_ENV, ...String(env.FAKE_AGENT_RECORD_ENV || '').split(',')
    .map((s) => s.trim()).filter(Boolean)];
  const out = {};
  for (const n of names) out[n] = env[n] === undefined ? null : env[n];
  return out;
}

function finish(code) {
  record('exit', { code });
  process.exit(code);
}

function helpText(cfg) {
  const n = intOf(cfg.help_bytes, -1);
  if (n >= 0) return 'h'.repeat(n);
  return [
    'Usage: velka [options]',
    '',
    'Options:',
    '  --experimental-acp  Serve the agent protocol over a WebSocket',
    '  --port <n>          Port for --experimental-acp (127.0.0.1)',
    '  --stream            Stream partial output',
    '  -y, --yolo          Approve every tool call',
    '  -v, --version       Print the version',
    '  -h, --help          Print this help',
    '',
  ].join('\n');
}

// Never settles and keeps the process alive (an idle pending promise alone would let node exit).
const forever = () => new Promise(() => { setInterval(() => {}, 1 << 30); });

async function oneShot(args, cfg) {
  if (args.version) {
    if (cfg.hang_on_version) await forever();
    const text = typeof cfg.version === 'string' ? cfg.version : VERSION;
    if (cfg.version_on_stderr) process.stderr.write(text + '\n');
    else process.stdout.write(text + '\n');
    return finish(intOf(cfg.version_exit, 0));
  }
  if (cfg.hang_on_help) await forever();
  const text = helpText(cfg);
  if (cfg.help_on_stderr) process.stderr.write(text);
  else process.stdout.write(text);
  return finish(intOf(cfg.help_exit, 0));
}

// FAKE_AGENT_PARENT_PID names the process that starts the agent directly. Once the agent's
// parent is no longer that process (it died and the agent was handed to another), the agent
// ends, so an agent started by a test that is killed does not hold the test run's output open.
function watchParent(env) {
  const text = String(env.FAKE_AGENT_PARENT_PID || '');
  if (!/^\d+$/.test(text)) return;
  const parent = Number(text);
  const check = () => {
    if (process.ppid === parent) return;
    record('parent_gone', { pid: parent });
    finish(0);
  };
  check();
  setInterval(check, 200).unref();
}

async function main(argv) {
  const cfg = loadConfig();
  openRecord();
  const args = parseArgs(argv);
  record('start', {
    argv, cwd: process.cwd(), execPath: process.execPath, script: process.argv[1],
    args: { acp: args.acp, yes: args.yes, stream: args.stream, port: args.port ?? null,
      version: args.version, help: args.help, sub: args.sub, unknown: args.unknown },
    env: recordedEnv(process.env), scenario: cfg,
  });
  watchParent(process.env);

  if (args.version || args.help) return oneShot(args, cfg);
  if (args.sub !== null) {
    process.stdout.write(`fake velka: ${args.sub} ${args.unknown.join(' ')}\n`);
    return finish(0);
  }
  if (!args.acp) {
    process.stderr.write('fake velka: only --experimental-acp mode is implemented\n');
    return finish(2);
  }
  const port = /^\d+$/.test(String(args.port ?? '')) ? Number(args.port) : NaN;
  if (!(port >= 0 && port <= 65535)) {
    process.stderr.write(`fake velka: --port needs a number from 0 to 65535, got ${JSON.stringify(args.port ?? null)}\n`);
    return finish(2);
  }

  process.on('SIGTERM', () => finish(143));
  // A parent that stops reading must not crash the agent with EPIPE.
  process.stdout.on('error', () => {});
  process.stderr.on('error', () => {});
  // A test that forgets to stop its agent does not leave it running for ever.
  const lifetime = intOf(cfg.lifetime, 15 * 60 * 1000);
  if (lifetime > 0) {
    setTimeout(() => { record('lifetime_over', { ms: lifetime }); finish(0); }, lifetime).unref();
  }
  process.on('SIGINT', () => finish(130));

  const noisy = intOf(cfg.noisy, 0);
  if (noisy > 0) {
    const chunk = 'noise '.repeat(Math.ceil(noisy / 6)).slice(0, noisy);
    for (let i = 0; i < noisy; i += 64 * 1024) {
      process.stdout.write(chunk.slice(i, i + 64 * 1024) + '\n');
      process.stderr.write(chunk.slice(i, i + 64 * 1024) + '\n');
    }
  }
  if (cfg.exit_before_ready !== undefined) {
    await sleep(intOf(cfg.exit_before_ready_delay, 0));
    if (cfg.exit_before_ready_after_file) {
      while (!fs.existsSync(cfg.exit_before_ready_after_file)) await sleep(50);
    }
    return finish(intOf(cfg.exit_before_ready, 1));
  }
  const listenDelay = intOf(cfg.listen_delay, 0);
  if (listenDelay > 0) await sleep(listenDelay);
  if (cfg.listen_in_use_once !== undefined) {
    // The first start in this folder meets its port taken, as Node.js reports it.
    const marker = path.join(process.cwd(), '.fake-listen-in-use');
    if (!fs.existsSync(marker)) {
      fs.writeFileSync(marker, '');
      process.stderr.write(`fake velka: cannot listen on 127.0.0.1:${port}: listen EADDRINUSE: address already in use 127.0.0.1:${port}\n`);
      return finish(1);
    }
  }

  let actual;
  let tls;
  try {
    tls = tlsFiles();
  } catch (err) {
    process.stderr.write(`fake velka: cannot read the TLS certificate or key: ${err.message}\n`);
    return finish(2);
  }
  try {
    actual = await startServer({ port, cfg, args, exit: finish, tls });
  } catch (err) {
    process.stderr.write(`fake velka: cannot listen on 127.0.0.1:${port}: ${err.message}\n`);
    return finish(1);
  }
  record('listening', { port: actual });

  await sleep(intOf(cfg.ready_delay, 0));
  // A test that must see the program while the agent starts says when it may be ready.
  if (cfg.ready_after_file) {
    while (!fs.existsSync(cfg.ready_after_file)) await sleep(50);
  }
  const url = `${tls ? 'wss' : 'ws'}://127.0.0.1:${actual}/acp`;
  const mode = cfg.ready_line || 'stdout';
  if (mode === 'stdout') process.stdout.write(`${READY_TEXT} on ${url}\n`);
  else if (mode === 'embedded') process.stdout.write(`[fake] status:   >> ${READY_TEXT} <<   (${url})\n`);
  else if (mode === 'stderr') process.stderr.write(`${READY_TEXT} on ${url}\n`);
  record('ready_line', { mode, port: actual });

  // A process of the agent's own that keeps its output open (for `output_holder` ms) after the
  // agent itself has ended, as a tool the agent started may.
  if (cfg.output_holder !== undefined) {
    const ms = intOf(cfg.output_holder, 30000);
    const holder = require('node:child_process').spawn(process.execPath, ['-e', `setTimeout(() => {}, ${ms})`], {
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    holder.unref();
    record('output_holder', { pid: holder.pid, ms });
  }

  if (cfg.crash_after !== undefined) {
    setTimeout(() => finish(intOf(cfg.crash_exit, 1)), intOf(cfg.crash_after, 0));
  }
}

module.exports = { main, parseArgs, READY_TEXT, VERSION };
