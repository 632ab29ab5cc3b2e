// How a store reaches the components: through a context, never through props.
import { createContext, useContext, type JSX } from 'solid-js';

/** A context for one store: `const [Provider, useX, useXOptional] = storeContext<XStore>('X')`;
 *  `useXOptional()` is null where no provider is above (a view shown on its own in a test). */
export function storeContext<S>(name: string) {
  const Context = createContext<S>();
  function Provider(props: { value: S; children: JSX.Element }) {
    // eslint-disable-next-line solid/reactivity -- read once: a store is one object for its provider's life, and a value written `createX()` must be made once
    return <Context.Provider value={props.value}>{props.children}</Context.Provider>;
  }
  function use(): S {
    const v = useContext(Context);
    if (v === undefined) throw new Error(`${name} context is missing`);
    return v;
  }
  function useOptional(): S | null {
    return useContext(Context) ?? null;
  }
  return [Provider, use, useOptional] as const;
}
