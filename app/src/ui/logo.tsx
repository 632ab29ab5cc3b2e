export function Logo(props: { size?: number; class?: string }) {
  const size = () => props.size ?? 24;
  return (
    <img
      src="/velka-logo.svg"
      alt="Velka"
      width={size()}
      height={size()}
      class={`inline-block ${props.class ?? ''}`}
    />
  );
}
