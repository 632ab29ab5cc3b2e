// A failure shown in a box: its first line, the rest folded under it.
import { Show } from 'solid-js';

/** A failure in one line with the rest folded under it, selectable and wrapped. */
export function ErrorBox(props: { text: string | null | undefined; class?: string }) {
  const first = () => (props.text ?? '').split('\n')[0];
  const rest = () => (props.text ?? '').split('\n').slice(1).join('\n').trim();
  return (
    <Show when={props.text}>
      <div
        class={`rounded-lg border border-red-6 bg-red-2 px-3 py-2 text-sm text-red-11 ${props.class ?? ''}`}
        role="alert"
        data-error
      >
        <p class="whitespace-pre-wrap break-words select-text">{first()}</p>
        <Show when={rest()}>
          <details class="mt-1">
            <summary class="cursor-pointer text-xs">…</summary>
            <pre class="mt-1 max-h-48 overflow-auto whitespace-pre-wrap break-words font-mono text-xs select-text">{rest()}</pre>
          </details>
        </Show>
      </div>
    </Show>
  );
}
