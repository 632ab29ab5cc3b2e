import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test, vi } from 'vitest';
import { FLIGHT_MS, FLIGHT_SETTLE_MS, FlyingItems } from './flying';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const placed = (el: HTMLElement, left: number, top: number) => {
  el.getBoundingClientRect = () => ({ left, top, width: 100, height: 20, right: left + 100, bottom: top + 20, x: left, y: top, toJSON: () => ({}) });
  return el;
};

test('a chip on a page whose frames lag behind its timers still flies the whole way before it goes', () => {
  vi.useFakeTimers();
  // Frames run only when the test says so: a busy page.
  let frames: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  const runFrame = () => {
    const now = frames;
    frames = [];
    for (const cb of now) cb(0);
  };
  document.body.innerHTML = '<div data-message-area><div data-message-role="assistant"></div></div><section id="sidebar-progress"></section>';
  placed(document.querySelector('[data-message-role]') as HTMLElement, 10, 300);
  placed(document.getElementById('sidebar-progress') as HTMLElement, 600, 40);
  const [todos, setTodos] = createSignal(1);
  const root = document.body.appendChild(document.createElement('div'));
  dispose = render(
    () => (
      <FlyingItems todoCount={todos()} artifactCount={0} workingFileCount={0} newestArtifact={null} labels={{ newTask: 'New task', fileModified: 'File Modified' }} />
    ),
    root,
  );
  vi.advanceTimersByTime(FLIGHT_SETTLE_MS);
  setTodos(2);
  const chip = () => document.querySelector<HTMLElement>('[data-flying-chip="todo"]');
  expect(chip()?.style.transform).toBe('none');
  // Long past the flight's time, but no frame has come: the chip waits where it starts.
  vi.advanceTimersByTime(FLIGHT_MS * 3);
  expect(chip()?.style.transform).toBe('none');
  runFrame();
  runFrame();
  expect(chip()?.style.transform).toBe('translate(590px, -260px) scale(0.3)');
  expect(chip()?.style.opacity).toBe('0');
  vi.advanceTimersByTime(FLIGHT_MS - 1);
  expect(chip()).not.toBeNull();
  vi.advanceTimersByTime(1);
  expect(chip()).toBeNull();
});
