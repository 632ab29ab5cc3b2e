import { Show, splitProps, type JSX } from 'solid-js';

export interface TextInputProps extends JSX.InputHTMLAttributes<HTMLInputElement> {
  label?: JSX.Element;
  hint?: JSX.Element;
}

export function TextInput(props: TextInputProps) {
  const [local, rest] = splitProps(props, ['label', 'hint', 'class']);
  return (
    <label class="block">
      <Show when={local.label}>
        <div class="mb-1 text-xs font-medium text-gray-11">{local.label}</div>
      </Show>
      <input
        class={
          'w-full rounded-lg border border-line-strong bg-gray-1 px-3 py-2 text-sm text-gray-12 placeholder:text-gray-9 ' +
          'focus:border-blue-8 focus:outline-none focus:ring-2 focus:ring-blue-a5 ' +
          (local.class ?? '')
        }
        {...rest}
      />
      <Show when={local.hint}>
        <div class="mt-1 text-xs text-gray-11">{local.hint}</div>
      </Show>
    </label>
  );
}
