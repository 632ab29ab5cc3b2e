// The file previews' host side, seen from a page: files converted to asset addresses, an image
// shown from one, and an HTML file in a frame sandboxed with scripts only, which reports what it
// could reach. With the policy of the program's page (preview.html's meta element: frames and
// images from the asset protocol only). Query:
//   ?file=<html file>&other=<another file in scope>&image=<image file>&outside=<file out of scope>&trap=<address>
//   ?navigate=<address>: the top frame tries to leave for it, then says "still-here"; a path
//   (starting with "/") is converted to its asset address first.
// The report is the text of #report (body[data-state="done"]) and the event "preview-report".
import { invoke, eventsReady } from './bridge.js';

const query = new URLSearchParams(window.location.search);
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));

async function finish(report) {
  document.getElementById('report').textContent = JSON.stringify(report, null, 1);
  document.body.dataset.state = 'done';
  await invoke('plugin:event|emit', { event: 'preview-report', payload: report });
}

const settle = (promise) => promise.then((v) => `converted ${v}`, (e) => `refused: ${e}`);

function showImage(address) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
    img.onerror = () => resolve('error');
    img.src = address;
    document.body.append(img);
  });
}

async function preview() {
  await eventsReady();
  const report = {};
  const address = await invoke('plugin:asset|convert', { path: query.get('file') });
  const other = await invoke('plugin:asset|convert', { path: query.get('other') });
  report.address = address;
  report.outside = await settle(invoke('plugin:asset|convert', { path: query.get('outside') }));
  report.missing = await settle(invoke('plugin:asset|convert', { path: `${query.get('file')}.missing` }));
  report.image = await showImage(await invoke('plugin:asset|convert', { path: query.get('image') }));

  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.title = 'preview';
  frame.name = 'preview';
  let settled;
  const navigation = new Promise((resolve) => (settled = resolve));
  let pinging = null;
  const done = new Promise((resolve) => {
    window.addEventListener('message', (e) => {
      if (e.source !== frame.contentWindow || !e.data) return;
      if (e.data.kind === 'ready') {
        report.frameScripts = e.data.scripts === true;
        frame.contentWindow.postMessage(
          { kind: 'probe', pageOrigin: window.location.origin, trap: query.get('trap'), otherFile: other },
          '*',
        );
      } else if (e.data.kind === 'results') {
        report.attempts = e.data.attempts;
      } else if (e.data.kind === 'navigating') {
        // The frame tries to leave for the network: it is settled once the frame has loaded
        // whatever it was given instead, or still answers from where it was.
        frame.addEventListener('load', () => settled('the frame loaded something else'), { once: true });
        pinging = setInterval(() => frame.contentWindow?.postMessage({ kind: 'ping' }, '*'), 100);
      } else if (e.data.kind === 'pong') {
        settled('the frame stayed');
      }
      if (report.attempts && e.data.kind !== 'ready') resolve();
    });
  });
  frame.src = address;
  document.getElementById('root').append(frame);
  await done;
  report.navigation = await navigation;
  clearInterval(pinging);
  report.violations = violations;
  await finish(report);
}

async function leave(target) {
  await eventsReady();
  if (target.startsWith('/')) target = await invoke('plugin:asset|convert', { path: target });
  await invoke('plugin:event|emit', { event: 'leaving', payload: { target } });
  window.location.href = target;
  setTimeout(() => invoke('plugin:event|emit', { event: 'still-here', payload: { at: window.location.href } }), 1000);
}

if (query.has('navigate')) {
  leave(query.get('navigate'));
} else {
  preview().catch((e) => finish({ error: String(e) }));
}
