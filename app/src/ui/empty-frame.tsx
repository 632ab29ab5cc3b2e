import type { JSX } from 'solid-js';
import { Logo } from './logo';

/** The frame of a view that is not built yet: its logo, its title and what is given inside. */
export function EmptyFrame(props: { view: string; title: string; children?: JSX.Element }) {
  return (
    <div class="flex h-full flex-col items-center justify-center gap-3 p-6 text-center" data-view={props.view}>
      <Logo size={40} />
      <h1 class="text-xl font-semibold text-gray-12">{props.title}</h1>
      {props.children}
    </div>
  );
}
