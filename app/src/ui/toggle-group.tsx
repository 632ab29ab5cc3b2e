// A choice among a few options (theme, language): Kobalte's toggle group, so the group is one
// tab stop with arrow keys inside and each item announces whether it is pressed. The selected
// item has a quiet fill; pressing it again keeps it selected.
import { ToggleGroup } from '@kobalte/core/toggle-group';
import { For, type JSX } from 'solid-js';

export interface Choice<V extends string> {
  value: V;
  label: JSX.Element;
  /** The item's mark for tests and screenshots (data-choice). */
  id?: string;
}

export function ChoiceGroup<V extends string>(props: {
  label: string;
  value: V;
  options: readonly Choice<V>[];
  onChange: (value: V) => void;
  /** The attribute each item carries with its value, e.g. data-theme-choice. */
  itemAttribute?: string;
}) {
  return (
    <ToggleGroup
      aria-label={props.label}
      value={props.value}
      onChange={(v) => {
        if (v !== null) props.onChange(v as V);
      }}
      class="inline-flex flex-wrap gap-1 rounded-lg border border-line-strong bg-gray-2 p-1"
    >
      <For each={props.options}>
        {(option) => (
          <ToggleGroup.Item
            value={option.value}
            {...(props.itemAttribute ? { [props.itemAttribute]: option.value } : {})}
            class={
              'rounded-md px-3 py-1.5 text-sm text-gray-11 transition hover:bg-gray-a3 hover:text-gray-12 ' +
              'focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 ' +
              'data-[pressed]:bg-gray-a5 data-[pressed]:font-medium data-[pressed]:text-gray-12'
            }
          >
            {option.label}
          </ToggleGroup.Item>
        )}
      </For>
    </ToggleGroup>
  );
}
