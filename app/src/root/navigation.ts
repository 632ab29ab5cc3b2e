// Navigation: the dashboard's chosen tab, kept while other views show (the workspace area and
// the session view move to a tab too).
import { createSignal } from 'solid-js';
import { storeContext } from '../lib/store';

export const DASHBOARD_TABS = [
  'home',
  'sessions',
  'templates',
  'skills',
  'plugins',
  'mcp',
  'scheduler',
  'logs',
  'settings',
] as const;
export type DashboardTab = (typeof DASHBOARD_TABS)[number];
/** The tabs shown only in developer mode. */
export const DEVELOPER_TABS: readonly DashboardTab[] = ['plugins', 'mcp'];

export function createDashboardStore() {
  const [tab, setTab] = createSignal<DashboardTab>('home');
  return { tab, setTab };
}

export type DashboardStore = ReturnType<typeof createDashboardStore>;
export const [DashboardStoreProvider, useDashboardStore, useDashboardStoreOptional] = storeContext<DashboardStore>('Dashboard store');
