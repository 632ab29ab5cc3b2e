// The dashboard refreshes a tab's data when the user switches to it: each tab has its steps, run
// one after another. Switching again abandons the steps not yet started; the tab last handled is
// not refreshed again until another tab was handled in between. Errors of the steps are the
// tabs' own to show: they never stop the runner.
import { createEffect, on, type Accessor } from 'solid-js';

export type RefreshStep = () => Promise<unknown> | unknown;

export interface TabRefresher<Tab extends string> {
  /** The tab shown now: starts its steps unless it is the tab last handled. */
  change(tab: Tab): void;
  /** Whether steps are running (tests). */
  running(): boolean;
}

export function createTabRefresher<Tab extends string>(steps: (tab: Tab) => readonly RefreshStep[]): TabRefresher<Tab> {
  let handled: Tab | null = null;
  let run = 0; // the current run's number: a run whose number is no longer current is abandoned
  let active = false;

  const start = async (mine: number, list: readonly RefreshStep[]) => {
    for (const step of list) {
      if (mine !== run) return;
      try {
        await step();
      } catch {
        // The step's own view shows its error.
      }
    }
    if (mine === run) active = false;
  };

  return {
    change(tab) {
      // A change abandons what the last one left to do.
      run += 1;
      active = false;
      if (tab === handled) return;
      handled = tab;
      const list = steps(tab);
      if (list.length === 0) return;
      active = true;
      void start(run, list);
    },
    running: () => active,
  };
}

/** What the dashboard refreshes when the user switches to a tab. */
export interface TabRefreshes {
  skills: () => Promise<unknown>;
  plugins: () => Promise<unknown>;
  projectPlugins: () => Promise<unknown>;
  mcp: () => Promise<unknown>;
}

/** The steps of each dashboard tab: the sessions tab reads the skills, then the project's plugins. */
export function dashboardTabSteps(r: TabRefreshes) {
  return (tab: string): readonly RefreshStep[] => {
    switch (tab) {
      case 'skills':
        return [r.skills];
      case 'plugins':
        return [r.plugins];
      case 'mcp':
        return [r.mcp];
      case 'sessions':
        return [r.skills, r.projectPlugins];
      default:
        return [];
    }
  };
}

/** Runs the tab's steps whenever `tab` changes, the tab shown at the start included. */
export function refreshOnTabChange<Tab extends string>(tab: Accessor<Tab>, r: TabRefreshes): TabRefresher<Tab> {
  const refresher = createTabRefresher<Tab>(dashboardTabSteps(r));
  createEffect(on(tab, (t) => refresher.change(t)));
  return refresher;
}

/** Runs `refresh` when the active workspace's folder changes while `tab` is the dashboard's tab,
 *  whatever view shows now, so that the tab lists the workspace of the moment when seen again. */
export function refreshOnWorkspaceChange(root: Accessor<string>, current: Accessor<string>, tab: string, refresh: () => unknown) {
  createEffect(
    on(
      root,
      () => {
        if (current() === tab) void refresh();
      },
      { defer: true },
    ),
  );
}
