// One load of a viewer: loading, then ready or failed; a new path or a retry starts again and
// an answer that arrives after that is dropped.
import { createEffect, createSignal, on, onCleanup } from 'solid-js';
import { readFile } from '../../../ipc/plugins/fs';
import type { PackageKind } from './package-check-types';
import { checkPackage } from './workers';

export type LoadState<T> = { status: 'loading' } | { status: 'ready'; value: T } | { status: 'error'; error: unknown };

export function createLoad<T>(path: () => string, run: (path: string, isCurrent: () => boolean) => Promise<T>) {
  const [state, setState] = createSignal<LoadState<T>>({ status: 'loading' });
  let generation = 0;
  const load = () => {
    const mine = ++generation;
    const isCurrent = () => mine === generation;
    setState({ status: 'loading' });
    let started: Promise<T>;
    try {
      started = run(path(), isCurrent);
    } catch (e) {
      started = Promise.reject(e);
    }
    started.then(
      (value) => {
        if (isCurrent()) setState({ status: 'ready', value });
      },
      (error: unknown) => {
        if (isCurrent()) setState({ status: 'error', error });
      },
    );
  };
  createEffect(on(path, load));
  onCleanup(() => generation++);
  return { state, reload: load };
}

/** The load of a Word or PowerPoint file: its bytes are read and pass the package check, then
 *  `render` draws them. */
export function createPackageLoad(
  path: () => string,
  kind: PackageKind,
  render: (bytes: Uint8Array, isCurrent: () => boolean) => Promise<void>,
) {
  return createLoad(path, async (p, isCurrent) => {
    const bytes = await readFile(p);
    await checkPackage(bytes, kind);
    await render(bytes, isCurrent);
  });
}
