// A minimal page that shows the bridge works: it asks the program for its version, has the
// program send an event back, and turns green when both arrived.
import { invoke, listen, transport, eventsReady } from './bridge.js';

const $ = (id) => document.getElementById(id);

async function check() {
  $('transport').textContent = transport() ?? 'none';
  if (!transport()) {
    document.body.dataset.state = 'failed';
    return;
  }
  let gotEvent;
  const event = new Promise((resolve) => (gotEvent = resolve));
  await listen('bridge-check', (e) => gotEvent(e.payload));
  await eventsReady();
  try {
    const version = await invoke('plugin:app|version');
    $('answer').textContent = version;
    await invoke('plugin:event|emit', { event: 'bridge-check', payload: { version } });
    const payload = await event;
    $('event').textContent = JSON.stringify(payload);
    document.body.dataset.state = 'ok';
  } catch (e) {
    $('answer').textContent = String(e);
    document.body.dataset.state = 'failed';
  }
}

// ?bench=N: N calls, then the rate is sent as the event "bench-result". &cmds=a,b runs each
// command in turn (default: the version plugin), &callers=1,8 with that many callers sharing the
// N calls, &rounds=R the whole set R times over; "bench-done" follows the last figure.
async function bench(n) {
  const query = new URLSearchParams(window.location.search);
  const cmds = (query.get('cmds') ?? 'plugin:app|version').split(',');
  const callerCounts = (query.get('callers') ?? '1').split(',').map(Number);
  const rounds = Number(query.get('rounds') ?? 1);
  for (let round = 0; round < rounds; round++) {
    for (const callers of callerCounts) {
      for (const cmd of cmds) {
        const each = Math.ceil(n / callers);
        let failures = 0;
        const start = performance.now();
        await Promise.all(
          Array.from({ length: callers }, async () => {
            for (let i = 0; i < each; i++) await invoke(cmd).catch(() => failures++);
          }),
        );
        const ms = performance.now() - start;
        const calls = each * callers;
        await invoke('plugin:event|emit', {
          event: 'bench-result',
          payload: { cmd, callers, round, calls, failures, ms, per_second: (calls * 1000) / ms },
        });
      }
    }
  }
  await invoke('plugin:event|emit', { event: 'bench-done', payload: {} });
}

const benchCalls = Number(new URLSearchParams(window.location.search).get('bench'));
check().then(() => (benchCalls > 0 ? bench(benchCalls) : undefined));
