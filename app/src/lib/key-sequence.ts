// Key sequences that raise a window event (three quick Shift presses toggle developer mode).
export interface KeySequence {
  key: string;
  count: number;
  maxInterval: number;
  event: string;
}

export const BUFFER_MS = 2000;
export const DEV_MODE_EVENT = 'velka:toggle-dev-mode';
export const DEV_MODE_SEQUENCE: KeySequence = { key: 'Shift', count: 3, maxInterval: 500, event: DEV_MODE_EVENT };

/** Installs the listener on the document; returns the function that removes it. */
export function createKeySequenceListener(
  sequences: KeySequence[],
  target: Document = document,
  now: () => number = () => performance.now(),
): () => void {
  let buffer: { key: string; time: number }[] = [];
  const onKeyDown = (e: KeyboardEvent) => {
    // A held key repeats its key-down; only real presses count.
    if (e.repeat) return;
    const t = now();
    buffer.push({ key: e.key, time: t });
    while (buffer.length > 0 && t - buffer[0].time > BUFFER_MS) buffer.shift();
    for (const seq of sequences) {
      if (buffer.length < seq.count) continue;
      const last = buffer.slice(-seq.count);
      const match = last.every(
        (entry, i) => entry.key === seq.key && (i === 0 || entry.time - last[i - 1].time <= seq.maxInterval),
      );
      if (match) {
        e.preventDefault();
        window.dispatchEvent(new CustomEvent(seq.event));
        buffer = [];
        return;
      }
    }
  };
  target.addEventListener('keydown', onKeyDown);
  return () => target.removeEventListener('keydown', onKeyDown);
}
