import { createRoot, createSignal } from 'solid-js';
import { afterEach, expect, test, vi } from 'vitest';
import { followBottom } from './message-list';

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

/** A scroll area of `view` px over content of `content` px, with the frames and the size
 *  observer run when the test says so. */
function scrollArea(content: number, view: number) {
  let frames: FrameRequestCallback[] = [];
  let observed: ResizeObserverCallback | null = null;
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(cb: ResizeObserverCallback) {
        observed = cb;
      }
      observe() {}
      disconnect() {}
    },
  );
  const zone = document.body.appendChild(document.createElement('div'));
  const el = zone.appendChild(document.createElement('div'));
  el.appendChild(document.createElement('div'));
  let height = content;
  let top = 0;
  Object.defineProperty(el, 'scrollHeight', { get: () => height });
  Object.defineProperty(el, 'clientHeight', { get: () => view });
  Object.defineProperty(el, 'scrollTop', {
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, height - view));
    },
  });
  return {
    el,
    zone,
    toEnd: () => height - top - view,
    /** The view moves (by the reader or by the list) and its scroll event follows. */
    scrollTo(v: number) {
      el.scrollTop = v;
      el.dispatchEvent(new Event('scroll'));
    },
    /** The content grows; the size observer sees it after the frame's layout. */
    grow(by: number) {
      height += by;
      observed?.([], {} as ResizeObserver);
    },
    runFrames() {
      const now = frames;
      frames = [];
      for (const cb of now) cb(0);
      el.dispatchEvent(new Event('scroll'));
    },
  };
}

/** The list's following over `area`: `messages` is the jump (a message added), `answer` the
 *  growth of the newest answer. */
function follow(area: ReturnType<typeof scrollArea>) {
  const [messages, setMessages] = createSignal(10);
  const [answer, setAnswer] = createSignal(0);
  const dispose = createRoot((done) => {
    followBottom(area.el, () => [messages(), answer()], () => messages());
    return done;
  });
  area.scrollTo(2200);
  return { addMessage: () => setMessages((n) => n + 1), growAnswer: () => setAnswer((n) => n + 1), dispose };
}

test('a prompt sent right after the reader scrolled up follows its answer, although the list then moves the view up itself', () => {
  const area = scrollArea(3000, 800);
  const list = follow(area);
  // The reader wheels up to the start.
  area.zone.dispatchEvent(new Event('wheel'));
  area.scrollTo(1200);
  area.scrollTo(0);
  // A moment later, the prompt: the list goes to its end.
  list.addMessage();
  area.grow(120);
  area.runFrames();
  expect(area.toEnd()).toBe(0);
  // The rows at the end are measured smaller than guessed: the list keeps them in place by moving
  // the view up, still within the wheel's moment.
  area.scrollTo(area.el.scrollTop - 300);
  // The answer comes in: the reader sees it.
  list.growAnswer();
  area.grow(215);
  area.runFrames();
  expect(area.toEnd()).toBe(0);
  list.dispose();
});

test('the reader scrolling up while the answer streams stops the following until a new message', () => {
  const area = scrollArea(3000, 800);
  const list = follow(area);
  area.zone.dispatchEvent(new Event('wheel'));
  area.scrollTo(1500);
  list.growAnswer();
  area.grow(200);
  area.runFrames();
  expect(area.el.scrollTop).toBe(1500);
  list.addMessage();
  area.grow(100);
  area.runFrames();
  expect(area.toEnd()).toBe(0);
  list.dispose();
});
