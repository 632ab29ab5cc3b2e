import { splitProps, type JSX } from 'solid-js';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'outline' | 'danger';

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-gray-12 text-gray-1 hover:bg-gray-11 border border-transparent',
  secondary: 'bg-gray-2 text-gray-12 border border-line-strong hover:bg-gray-3',
  ghost: 'bg-transparent text-gray-11 hover:bg-gray-a3 hover:text-gray-12 border border-transparent',
  outline: 'bg-transparent text-gray-12 border border-gray-7 hover:bg-gray-a2',
  danger: 'bg-red-3 text-red-11 border border-red-6 hover:bg-red-4',
};
const BASE =
  'inline-flex items-center justify-center gap-2 rounded-lg px-4 py-2 text-sm font-medium transition ' +
  'focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 active:scale-[0.98] ' +
  'disabled:opacity-50 disabled:cursor-not-allowed disabled:active:scale-100';

export interface ButtonProps extends JSX.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

export function Button(props: ButtonProps) {
  const [local, rest] = splitProps(props, ['variant', 'type', 'disabled', 'title', 'class', 'children']);
  return (
    <button
      type={local.type ?? 'button'}
      disabled={local.disabled}
      aria-disabled={local.disabled ? 'true' : undefined}
      title={local.title}
      class={`${BASE} ${VARIANTS[local.variant ?? 'primary']} ${local.class ?? ''}`}
      {...rest}
    >
      {local.children}
    </button>
  );
}
