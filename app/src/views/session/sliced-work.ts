// Work that is cut into slices: each job does a small step at a time, and one slice steps the
// jobs for at most a budget of milliseconds of a frame before giving the page back (the browser
// lays out, paints and handles input between slices), so a burst of streamed text (hundreds of Markdown blocks
// closing at once) or a long answer opened from the store never holds the page for long. Jobs
// run in the order they were added; a job that is added again while waiting keeps its place.
// A job may also take its first steps at once (`eager`), so that what fits on screen right away
// does not flash up unstyled; eager steps and slices share one budget per window of a frame.

export interface SliceClock {
  now(): number;
  /** Runs `cb` at the next slice (the next animation frame in the page). */
  later(cb: () => void): void;
  /** When the current frame's work began (`now`'s time), if known: what the frame's other work
   *  (its events, say) has taken already is not there for the slices. */
  frameStart?(): number | null;
}

/** A job's step answers true while it has more to do. `left` tells how many milliseconds of the
 *  slice's budget are left (by the work's clock): a step that can cut its work short fits it in. */
export type Step = (left: () => number) => boolean;

// One slice per animation frame: the frame's layout then takes in what the slice added, once.
// (Slices as tasks of their own between frames were tried: the page then lays out more often
// and the whole stream took longer.)
const browserClock = (): SliceClock => ({
  now: () => performance.now(),
  later: (cb) => void (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)),
  frameStart: () => {
    const t = typeof document === 'object' ? document.timeline?.currentTime : null;
    return typeof t === 'number' ? t : null;
  },
});

/** The work of one frame that slices fit in, the frame's own included (see `frameStart`). */
export const FRAME_MS = 16;

/** The length of the window that eager steps share one budget in. */
export const WINDOW_MS = 16;

export class SlicedWork {
  private jobs: Step[] = [];
  private queued = new Set<Step>();
  private scheduled = false;
  private windowStart = -Infinity;
  private spent = 0;

  constructor(
    /** Milliseconds of steps per slice; a step that was started always ends. */
    readonly budget: number,
    private readonly clock: SliceClock = browserClock(),
  ) {}

  /**
   * Queues a job (again) to be stepped until it answers false. With `eager`, and nothing else
   * waiting, its first steps run now, as far as the current window's budget allows.
   */
  add(job: Step, eager = false): void {
    if (eager && this.jobs.length === 0) {
      const start = this.clock.now();
      const allowed = this.allowance(start);
      const left = () => allowed - (this.clock.now() - start);
      let more = true;
      while (more && left() > 0) more = this.step(job, left);
      this.spent += this.clock.now() - start;
      if (!more) return;
    }
    if (!this.queued.has(job)) {
      this.queued.add(job);
      this.jobs.push(job);
    }
    this.schedule();
  }

  /** Drops a job that has not finished (its owner went away). */
  remove(job: Step): void {
    if (!this.queued.delete(job)) return;
    this.jobs = this.jobs.filter((j) => j !== job);
  }

  get pending(): number {
    return this.jobs.length;
  }

  /** One slice: steps jobs until the window's budget is spent (one step at least) or nothing is left. */
  runSlice(): void {
    this.scheduled = false;
    const start = this.clock.now();
    const allowed = this.allowance(start);
    const left = () => allowed - (this.clock.now() - start);
    while (this.jobs.length > 0) {
      const job = this.jobs[0];
      if (!this.step(job, left)) {
        this.jobs.shift();
        this.queued.delete(job);
      }
      if (this.clock.now() - start >= allowed) break;
    }
    this.spent += this.clock.now() - start;
    if (this.jobs.length > 0) this.schedule();
  }

  /** What is left of the budget in the window that `now` falls in (a new window starts afresh). */
  private allowance(now: number): number {
    if (now - this.windowStart >= WINDOW_MS) {
      this.windowStart = now;
      this.spent = 0;
    }
    const frame = this.clock.frameStart?.() ?? null;
    const rest = frame === null || frame > now ? Infinity : FRAME_MS - (now - frame);
    return Math.min(this.budget - this.spent, rest);
  }

  private step(job: Step, left: () => number): boolean {
    try {
      return job(left);
    } catch (e) {
      console.error('Sliced work failed:', e);
      return false;
    }
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.clock.later(() => this.runSlice());
  }
}

/** The page's one queue for laying out Markdown: 12 ms, and never more than what the frame's own
 *  work (a stream's events, say) has left of its 16 ms (`FRAME_MS`); style and layout come on
 *  top, and blocks that wait for a later slice cost little (they are plain text, and off screen
 *  in a page the browser skips). */
export const markdownWork = new SlicedWork(12);
