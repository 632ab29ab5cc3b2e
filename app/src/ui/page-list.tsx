// A long list drawn inside an area that already scrolls (the dashboard's tab area, the workspace
// picker's list): only the rows near the visible part exist (virtua), and the area scrolls as it
// did, with whatever stands above the list.
import { Virtualizer, type VirtualizerHandle } from 'virtua/solid';
import { createSignal, onCleanup, onMount, Show, type Accessor, type JSX } from 'solid-js';

/** The nearest ancestor of `el` that scrolls vertically, or null. */
export function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

export function PageList<T>(props: {
  data: readonly T[];
  children: (item: T, index: Accessor<number>) => JSX.Element;
  /**
   * A row's usual height in px, for rows not measured yet. Given, the list also draws a margin of
   * rows beyond the visible part from the start (without it, a list that starts low in its area
   * could stop short of the area's bottom until it is scrolled).
   */
  itemSize: number;
  /** Rows with the same indexes stay in the page when scrolled away (the focused one). */
  keepMounted?: readonly number[];
  onHandle?: (handle: VirtualizerHandle) => void;
}) {
  let box!: HTMLDivElement;
  const [scroller, setScroller] = createSignal<HTMLElement | null>();
  // Where the list starts in the scrolled content: what stands above it moves it.
  const [margin, setMargin] = createSignal(0);
  onMount(() => {
    let frame = 0;
    let observer: ResizeObserver | undefined;
    const start = () => {
      if (!box.isConnected) {
        frame = requestAnimationFrame(start);
        return;
      }
      const area = scrollParent(box);
      if (area && typeof ResizeObserver === 'function') {
        const measure = () => setMargin(Math.max(0, box.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop - area.clientTop));
        measure();
        // Read after the frame's layout, whenever the area, a box that holds the list (something
        // put in above it grows them) or anything before the list on the way up changes size.
        observer = new ResizeObserver(measure);
        observer.observe(area);
        for (let el: HTMLElement | null = box; el && el !== area; el = el.parentElement) {
          if (el !== box) observer.observe(el);
          for (let s = el.previousElementSibling; s; s = s.previousElementSibling) observer.observe(s);
        }
      }
      setScroller(area);
    };
    start();
    onCleanup(() => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    });
  });
  // No border or padding of its own: the list starts where this box starts. The virtual list
  // turns its rows' pointer events off for a moment after every scroll event; here they stay on
  // (the style sheet, on data-page-list), so a press made just after a scroll reaches its row.
  return (
    <div ref={box} data-page-list>
      <Show when={scroller() !== undefined}>
        <Virtualizer
          data={props.data}
          scrollRef={scroller() ?? undefined}
          startMargin={margin()}
          itemSize={props.itemSize}
          keepMounted={props.keepMounted}
          ref={(h) => h && props.onHandle?.(h)}
        >
          {props.children}
        </Virtualizer>
      </Show>
    </div>
  );
}
