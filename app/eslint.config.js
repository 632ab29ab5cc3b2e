// The page's linter: ESLint's and typescript-eslint's recommended rules, eslint-plugin-solid's
// (reactivity lost by destructuring props or reading them once, effects that read nothing...),
// and no-shadow, which catches a parameter that hides a constant of the same name (the type
// checker does not).
import js from '@eslint/js';
import { defineConfig, globalIgnores } from 'eslint/config';
import tseslint from 'typescript-eslint';
import solid from 'eslint-plugin-solid/configs/typescript';

export default defineConfig(
  globalIgnores(['dist/']),
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}', 'tests/**/*.{ts,tsx}'],
    ...solid,
    rules: {
      ...solid.rules,
      // Our own helpers that take accessors and read them inside effects of their own.
      'solid/reactivity': ['warn', { customReactiveFunctions: ['followBottom', 'refreshOnWorkspaceChange', 'returnFocusOnClose'] }],
    },
  },
  {
    // The tests hand the page the program's JSON (at times malformed on purpose) through mocks
    // that read back whatever the test wrote: typing each mock's arguments would restate the test.
    files: ['**/*.test.{ts,tsx}', 'tests/**/*.{ts,tsx}'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
  {
    rules: {
      // The base rule does not know TypeScript's declarations (types, enums, overloads).
      'no-shadow': 'off',
      '@typescript-eslint/no-shadow': 'error',
    },
  },
);
