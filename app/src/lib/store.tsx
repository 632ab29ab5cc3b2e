// How a store reaches the components: through a context, never through props.
import { createContext, useContext, type JSX } from 'solid-js';

/** A context for one store: `const [Provider, useX] = storeContext<XStore>('X')`. */
export function storeContext<S>(name: string) {
  const Context = createContext<S>();
  function Provider(props: { value: S; children: JSX.Element }) {
    return <Context.Provider value={props.value}>{props.children}</Context.Provider>;
  }
  function use(): S {
    const v = useContext(Context);
    if (v === undefined) throw new Error(`${name} context is missing`);
    return v;
  }
  return [Provider, use] as const;
}
