import { afterEach, describe, expect, test } from 'vitest';
import { createKeySequenceListener, DEV_MODE_EVENT, DEV_MODE_SEQUENCE } from '../src/lib/key-sequence';

let clock = 0;
let remove: (() => void) | null = null;
afterEach(() => remove?.());

function run(presses: [key: string, at: number, repeat?: boolean][]): number {
  let toggles = 0;
  const count = () => toggles++;
  window.addEventListener(DEV_MODE_EVENT, count);
  remove = createKeySequenceListener([DEV_MODE_SEQUENCE], document, () => clock);
  for (const [key, at, repeat] of presses) {
    clock = at;
    document.dispatchEvent(new KeyboardEvent('keydown', { key, repeat: !!repeat, cancelable: true }));
  }
  window.removeEventListener(DEV_MODE_EVENT, count);
  return toggles;
}

describe('developer-mode key sequence', () => {
  test.each([
    ['three Shift presses 400 ms apart', [['Shift', 0], ['Shift', 400], ['Shift', 800]], 1],
    ['a 600 ms gap', [['Shift', 0], ['Shift', 600], ['Shift', 900]], 0],
    ['a letter in between', [['Shift', 0], ['Shift', 200], ['a', 400], ['Shift', 600]], 0],
    ['six quick presses toggle twice', [['Shift', 0], ['Shift', 100], ['Shift', 200], ['Shift', 300], ['Shift', 400], ['Shift', 500]], 2],
    ['a held Shift repeating does not count', [['Shift', 0], ['Shift', 30, true], ['Shift', 60, true], ['Shift', 90, true]], 0],
    ['repeats between real presses are ignored', [['Shift', 0], ['Shift', 30, true], ['Shift', 300], ['Shift', 330, true], ['Shift', 600]], 1],
  ] as [string, [string, number, boolean?][], number][])('%s', (_name, presses, toggles) => {
    expect(run(presses)).toBe(toggles);
  });
});
