// A path or address on one line, cut in the middle.

/** A path or address cut in the middle, whole on hover and selectable. */
export function MiddleText(props: { text: string; class?: string }) {
  return (
    <span class={`block truncate font-mono text-[13px] select-text ${props.class ?? ''}`} title={props.text} dir="ltr">
      {props.text}
    </span>
  );
}
