export function Spinner(props: { class?: string }) {
  return (
    <div
      role="status"
      class={`h-6 w-6 animate-spin rounded-full border-2 border-gray-6 border-t-gray-12 ${props.class ?? ''}`}
    />
  );
}
