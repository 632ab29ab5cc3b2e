'use strict';
// Appends one JSON object per line to the file named by FAKE_AGENT_RECORD. Several agent processes
// may share one file: every line carries the writer's pid, and each line is a single append.
const fs = require('node:fs');

const started = process.hrtime.bigint();
let file = null;
let fd = null;
let recordSent = true;

function openRecord(env = process.env) {
  file = env.FAKE_AGENT_RECORD || null;
  recordSent = env.FAKE_AGENT_RECORD_SENT !== '0';
  if (file) fd = fs.openSync(file, 'a');
}

function record(kind, fields) {
  if (fd === null) return;
  if (kind === 'send' && !recordSent) return;
  const t = Number((process.hrtime.bigint() - started) / 1000n) / 1000;
  const line = JSON.stringify({ kind, pid: process.pid, t, ...fields }) + '\n';
  try {
    fs.writeSync(fd, line);
  } catch { /* a full disk must not change the agent's behaviour */ }
}

// The record file's path, or null when nothing is recorded.
const recordFile = () => file;

module.exports = { openRecord, record, recordFile };
