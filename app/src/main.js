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

check();
