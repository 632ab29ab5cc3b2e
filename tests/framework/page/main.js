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

// ?bench=N: N calls back to back, then the rate is sent as the event "bench-result".
async function bench(n) {
  const start = performance.now();
  for (let i = 0; i < n; i++) await invoke('plugin:app|version');
  const ms = performance.now() - start;
  await invoke('plugin:event|emit', { event: 'bench-result', payload: { calls: n, ms, per_second: (n * 1000) / ms } });
}

const benchCalls = Number(new URLSearchParams(window.location.search).get('bench'));
check().then(() => (benchCalls > 0 ? bench(benchCalls) : undefined));
