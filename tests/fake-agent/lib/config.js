'use strict';
// Process-wide behaviour switches: FAKE_AGENT_SCENARIO holds comma-separated tokens, each either
// a bare name (a flag) or name=value. A file named ".fake-agent" in the working folder may add more
// tokens (commas or new lines between them); its tokens win over the environment's, so two
// workspaces in one test can behave differently.
const fs = require('node:fs');
const path = require('node:path');

function parseTokens(text, into) {
  for (const raw of String(text).split(/[,\n]/)) {
    const token = raw.trim();
    if (!token || token.startsWith('#')) continue;
    const eq = token.indexOf('=');
    if (eq < 0) into[token] = true;
    else into[token.slice(0, eq).trim()] = token.slice(eq + 1).trim();
  }
  return into;
}

function loadConfig(env = process.env, cwd = process.cwd()) {
  const cfg = parseTokens(env.FAKE_AGENT_SCENARIO || '', {});
  let local = null;
  try {
    local = fs.readFileSync(path.join(cwd, '.fake-agent'), 'utf8');
  } catch { /* no local override */ }
  if (local !== null) parseTokens(local, cfg);
  return cfg;
}

function intOf(value, fallback) {
  if (value === undefined || value === true || value === '') return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
}

module.exports = { loadConfig, parseTokens, intOf };
