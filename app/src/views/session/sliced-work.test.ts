import { describe, expect, test } from 'vitest';
import { SlicedWork, WINDOW_MS } from './sliced-work';

// A clock that moves only when a step says how long it took, and slices that run when the test says.
function harness(budget: number) {
  let now = 1000;
  const waiting: (() => void)[] = [];
  const work = new SlicedWork(budget, { now: () => now, later: (cb) => void waiting.push(cb) });
  const slice = () => {
    now += WINDOW_MS; // the next frame
    waiting.shift()?.();
  };
  // A job of `steps` steps of `ms` each, writing its name at every step.
  const log: string[] = [];
  const job = (name: string, steps: number, ms: number) => {
    let left = steps;
    return () => {
      now += ms;
      log.push(name);
      return --left > 0;
    };
  };
  return { work, slice, job, log, waiting, advance: (ms: number) => (now += ms) };
}

describe('sliced work', () => {
  test('a slice steps jobs in order until the budget is spent, and the next slice goes on', () => {
    const h = harness(5);
    h.work.add(h.job('a', 3, 2));
    h.work.add(h.job('b', 2, 2));
    expect(h.log).toEqual([]);
    h.slice();
    expect(h.log).toEqual(['a', 'a', 'a']); // 6 ms: the step that passed the budget ends, nothing more starts
    h.slice();
    expect(h.log).toEqual(['a', 'a', 'a', 'b', 'b']);
    expect(h.work.pending).toBe(0);
    expect(h.waiting).toHaveLength(0);
  });

  test('one step runs in every slice, even one longer than the budget', () => {
    const h = harness(5);
    h.work.add(h.job('slow', 2, 40));
    h.slice();
    expect(h.log).toEqual(['slow']);
    h.slice();
    expect(h.log).toEqual(['slow', 'slow']);
    expect(h.work.pending).toBe(0);
  });

  test('a job added again while waiting keeps its place; a removed job takes no more steps', () => {
    const h = harness(100);
    const a = h.job('a', 5, 1);
    const b = h.job('b', 5, 1);
    h.work.add(a);
    h.work.add(b);
    h.work.add(a);
    h.work.remove(b);
    h.slice();
    expect(h.log).toEqual(['a', 'a', 'a', 'a', 'a']);
    expect(h.work.pending).toBe(0);
  });

  test('eager steps run at once within the window\'s budget, and the slices of that window get what is left', () => {
    const h = harness(6);
    h.work.add(h.job('first', 2, 2), true);
    expect(h.log).toEqual(['first', 'first']); // done at once: nothing queued
    expect(h.waiting).toHaveLength(0);
    h.work.add(h.job('second', 5, 2), true);
    expect(h.log).toEqual(['first', 'first', 'second']); // the window's 6 ms are spent
    expect(h.work.pending).toBe(1);
    // With work waiting, a new eager job queues behind it instead of jumping ahead.
    h.work.add(h.job('third', 1, 1), true);
    expect(h.log).toHaveLength(3);
    h.slice(); // a new window: 6 ms again
    expect(h.log).toEqual(['first', 'first', 'second', 'second', 'second', 'second']);
    h.slice();
    expect(h.log.slice(6)).toEqual(['second', 'third']);
    expect(h.work.pending).toBe(0);
  });

  test('a step is told what is left of the budget, in slices and in eager steps alike', () => {
    const h = harness(6);
    const seen: number[] = [];
    // A job that cuts its work into 1 ms pieces and stops when the budget is spent.
    const job = (pieces: number) => (left: () => number) => {
      while (pieces > 0 && left() > 0) {
        seen.push(left());
        h.advance(1);
        pieces--;
      }
      return pieces > 0;
    };
    h.work.add(job(10), true);
    expect(seen).toEqual([6, 5, 4, 3, 2, 1]);
    h.work.add(job(1)); // waits behind the first
    h.slice();
    expect(seen.slice(6)).toEqual([6, 5, 4, 3, 2]); // the first's last 4 ms, then the next job with 2 ms left
    expect(seen.length).toBe(11);
    expect(h.work.pending).toBe(0);
  });

  test('the frame\'s own work counts: steps get what is left of the frame when that is less than the budget', () => {
    let now = 1000;
    let frame: number | null = 1000;
    const waiting: (() => void)[] = [];
    const work = new SlicedWork(8, { now: () => now, later: (cb) => void waiting.push(cb), frameStart: () => frame });
    const log: number[] = [];
    const job = (steps: number) => () => {
      log.push(now);
      now += 2;
      return --steps > 0;
    };
    // The frame's events took 12 of its 16 ms: 4 ms of eager steps, not 8.
    now = 1012;
    work.add(job(2), true);
    expect(log).toEqual([1012, 1014]);
    expect(work.pending).toBe(0);
    // A frame's events that took all of it leave no eager step at all: the job waits its slice.
    now = 1040;
    frame = 1020;
    work.add(job(5), true);
    expect(log).toHaveLength(2);
    expect(work.pending).toBe(1);
    // A new frame: its slice has the whole budget, and at least one step runs even late in a frame.
    now = frame = 1050;
    waiting.shift()!();
    expect(log.slice(2)).toEqual([1050, 1052, 1054, 1056]);
    now = 1090;
    frame = 1070;
    waiting.shift()!();
    expect(log.slice(6)).toEqual([1090]);
    expect(work.pending).toBe(0);
    // Without a known frame start, only the budget counts.
    frame = null;
    now = 1200;
    work.add(job(6));
    waiting.shift()!();
    expect(log.slice(7)).toEqual([1200, 1202, 1204, 1206]);
  });

  test('a failing step ends its job and the others go on', () => {
    const h = harness(100);
    const errors = console.error;
    console.error = () => undefined;
    try {
      h.work.add(() => {
        throw new Error('bad block');
      });
      h.work.add(h.job('next', 1, 1));
      h.slice();
    } finally {
      console.error = errors;
    }
    expect(h.log).toEqual(['next']);
    expect(h.work.pending).toBe(0);
  });
});
