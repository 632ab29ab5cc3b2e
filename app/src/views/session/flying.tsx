// Flying chips: when the todo list, the artifacts or the working files grow, a small chip flies
// from where it happened in the conversation to the sidebar section that now holds it.
import Check from 'lucide-solid/icons/check';
import FileText from 'lucide-solid/icons/file-text';
import Folder from 'lucide-solid/icons/folder';
import { createEffect, createSignal, For, on, onCleanup, onMount, type Accessor } from 'solid-js';

export type FlightKind = 'todo' | 'artifact' | 'file';

/** The screen settles this long after it shows before anything flies. */
export const FLIGHT_SETTLE_MS = 2000;
export const FLIGHT_MS = 1000;
const EASING = 'cubic-bezier(0.16,1,0.3,1)';

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

interface Flight {
  id: number;
  kind: FlightKind;
  label: string;
  from: Box;
  dx: number;
  dy: number;
  moved: Accessor<boolean>;
}

/**
 * Whether a count's change launches a flight: only a growth from a count above zero (a list
 * that fills from nothing, such as a session just opened, never flies).
 */
export const grows = (before: number | undefined, now: number) => before !== undefined && before > 0 && now > before;

const boxOf = (el: Element | null): Box | null => {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  // A section that is not laid out (the sidebar of a narrow window) is no target.
  return r.width > 0 || r.height > 0 ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
};

const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export interface FlyingItemsProps {
  /** The todo items with content, the artifacts and the working files, counted. */
  todoCount: number;
  artifactCount: number;
  workingFileCount: number;
  /** The newest artifact, for the artifact chip. */
  newestArtifact: { id: string; name: string } | null;
  labels: { newTask: string; fileModified: string };
}

export function FlyingItems(props: FlyingItemsProps) {
  const [flights, setFlights] = createSignal<Flight[]>([]);
  const [armed, setArmed] = createSignal(false);
  let next = 0;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const frames = new Set<number>();
  const frame = (fn: () => void) => {
    const id = requestAnimationFrame(() => {
      frames.delete(id);
      fn();
    });
    frames.add(id);
  };
  const later = (fn: () => void, ms: number) => {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  };
  onMount(() => later(() => setArmed(true), FLIGHT_SETTLE_MS));
  onCleanup(() => {
    for (const id of timers) clearTimeout(id);
    for (const id of frames) cancelAnimationFrame(id);
  });

  const lastAnswer = () => {
    const rows = document.querySelectorAll('[data-message-area] [data-message-role="assistant"]');
    return rows.length > 0 ? rows[rows.length - 1] : null;
  };

  const launch = (kind: FlightKind, label: string, source: Element | null, targetId: string) => {
    const from = boxOf(source);
    const to = boxOf(document.getElementById(targetId));
    if (!from || !to || reducedMotion()) return;
    const [moved, setMoved] = createSignal(false);
    const flight: Flight = { id: ++next, kind, label, from, dx: to.left - from.left, dy: to.top - from.top, moved };
    setFlights((list) => [...list, flight]);
    // Drawn once where it starts, then moved: two frames, so the start is on screen first. Its
    // time to land counts from the move, so a busy page's late frames do not cut the flight short.
    frame(() =>
      frame(() => {
        setMoved(true);
        later(() => setFlights((list) => list.filter((f) => f !== flight)), FLIGHT_MS);
      }),
    );
  };

  // The artifact's card may not be drawn yet in the frame its count grows: looked for again
  // over up to four frames, and on a busy page that draws it later still, the chip starts from
  // the answer that holds it.
  const launchArtifact = (artifact: { id: string; name: string }, tries = 4) => {
    const card = document.querySelector(`[data-message-area] [data-artifact-id="${CSS.escape(artifact.id)}"]`);
    if (card || tries <= 1) return launch('artifact', artifact.name, card ?? lastAnswer(), 'sidebar-artifacts');
    frame(() => launchArtifact(artifact, tries - 1));
  };

  // The counts are remembered at every change, also before the screen has settled. (Named as
  // Solid names what makes a computation: the count is tracked, the flight is not.)
  const createGrowthEffect = (count: () => number, fly: () => void) =>
    createEffect(
      on(count, (now, before) => {
        if (armed() && grows(before, now)) fly();
      }),
    );
  createGrowthEffect(
    () => props.todoCount,
    () => launch('todo', props.labels.newTask, lastAnswer(), 'sidebar-progress'),
  );
  createGrowthEffect(
    () => props.artifactCount,
    () => {
      const newest = props.newestArtifact;
      if (newest) launchArtifact(newest);
    },
  );
  createGrowthEffect(
    () => props.workingFileCount,
    () => launch('file', props.labels.fileModified, lastAnswer(), 'sidebar-context'),
  );

  return (
    <div class="sv-flights" aria-hidden="true" data-flights-armed={armed() ? '' : undefined}>
      <For each={flights()}>
        {(f) => (
          <div
            class="sv-flying-chip"
            data-flying-chip={f.kind}
            style={{
              left: `${f.from.left}px`,
              top: `${f.from.top}px`,
              transform: f.moved() ? `translate(${f.dx}px, ${f.dy}px) scale(0.3)` : 'none',
              opacity: f.moved() ? 0 : 1,
              transition: `transform ${FLIGHT_MS}ms ${EASING}, opacity ${FLIGHT_MS}ms ${EASING}`,
            }}
          >
            {f.kind === 'todo' ? <Check size={13} /> : f.kind === 'artifact' ? <FileText size={13} /> : <Folder size={13} />}
            <span>{f.label}</span>
          </div>
        )}
      </For>
    </div>
  );
}
