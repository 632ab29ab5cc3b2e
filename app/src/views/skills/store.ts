// The skills tab's store: the workspace's skills, import, uninstall, and market installs with
// their progress.
import { createSignal } from 'solid-js';
import * as ipc from '../../ipc/ipc-api';
import { open as pickFolder } from '../../ipc/plugins/dialog';
import { openPath, revealItemInDir } from '../../ipc/plugins/opener';
import { createRunAction } from '../../lib/action';
import { errorText, withCacheHint } from '../../lib/helpers';
import type { CommandOutputResult } from '../../ipc/types';
import { installFailure, installName, type MarketSkill, type Progress, type SkillEntry } from './market';

const failureText = (e: unknown) => (typeof e === 'string' ? e : errorText(e));

export interface SkillsDeps {
  root: () => string;
  t: (key: string, vars?: Record<string, string | number>) => string;
  language: () => string;
}

export function createSkillsStore(deps: SkillsDeps) {
  const [skills, setSkills] = createSignal<SkillEntry[]>([]);
  const [status, setStatus] = createSignal<string | null>(null);
  const [error, setError] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [installing, setInstalling] = createSignal<ReadonlySet<string>>(new Set());
  const [installed, setInstalled] = createSignal<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = createSignal<Progress | null>(null);
  const [progressOpen, setProgressOpen] = createSignal(false);
  const [progressMessage, setProgressMessage] = createSignal('');
  const [installError, setInstallError] = createSignal('');
  const [shown, setShown] = createSignal<string | null>(null);
  let seq = 0;

  async function refresh() {
    const root = deps.root().trim();
    if (!root) {
      setSkills([]);
      setStatus(deps.t('skills.pick_workspace_first'));
      return;
    }
    const my = ++seq;
    try {
      const list = (await ipc.listLocalSkills(root)) as SkillEntry[];
      if (my !== seq) return;
      setSkills(list.map((s) => ({ name: s.name, description: s.description ?? '', path: s.path ?? '' })));
      setStatus(list.length ? null : deps.t('skills.no_skills_found'));
    } catch (e) {
      if (my !== seq) return;
      setSkills([]);
      setStatus(e instanceof Error && e.message ? e.message : deps.t('skills.failed_to_load'));
    }
  }

  const outcome = (r: CommandOutputResult, ok: string, failed: string) =>
    r.ok ? r.stdout?.trim() || ok : r.stderr?.trim() || r.stdout?.trim() || failed;

  const runAction = createRunAction({
    setBusy,
    setError,
    failureText: (e) => withCacheHint(failureText(e) || deps.t('skills.unknown_error')),
  });
  async function withBusy(work: () => Promise<void>) {
    setStatus(null);
    await runAction(null, work);
  }

  return {
    skills,
    status,
    error,
    busy,
    installing,
    installed,
    progress,
    progressOpen,
    progressMessage,
    installError,
    shown,
    refresh,
    importLocal: () =>
      // eslint-disable-next-line solid/reactivity -- the press's work: it reads the status the reload left
      withBusy(async () => {
        const root = deps.root().trim();
        if (!root) return void setError(deps.t('skills.pick_project_first'));
        const chosen = await pickFolder({ directory: true, title: deps.t('skills.select_skill_folder') });
        const source = Array.isArray(chosen) ? chosen[0] : chosen;
        if (!source) return;
        const r = await ipc.importSkill(root, source, { overwrite: false });
        // Success reads in the page's language; a refusal keeps the program's reason. The list's
        // reload clears the status: the import's outcome is shown again unless the reload has its own.
        const said = r.ok ? deps.t('skills.imported') : outcome(r, '', deps.t('skills.import_failed', { status: r.status ?? '' }));
        setStatus(said);
        await refresh();
        if (status() === null) setStatus(said);
      }),
    uninstall: (name: string) =>
      withBusy(async () => {
        const root = deps.root().trim();
        if (!root) return void setStatus(deps.t('skills.pick_workspace_first'));
        if (!name.trim()) return;
        const r = await ipc.uninstallSkill(root, name);
        setStatus(outcome(r, deps.t('skills.uninstalled'), deps.t('skills.uninstall_failed')));
        await refresh();
      }),
    async reveal() {
      const root = deps.root().trim();
      if (!root) return void setStatus(deps.t('skills.pick_workspace_first'));
      const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
      const base = root.replace(/[\\/]+$/, '');
      try {
        await openPath(`${base}${sep}.velka${sep}skills`);
      } catch {
        try {
          await openPath(`${base}${sep}.velka${sep}skill`);
        } catch {
          try {
            await revealItemInDir(`${base}${sep}.velka${sep}skill`);
          } catch (e) {
            setStatus(e instanceof Error && e.message ? e.message : deps.t('skills.reveal_failed'));
          }
        }
      }
    },
    /** A download progress payload, shown for the skill being installed. */
    onProgress(p: Progress) {
      if (shown() !== null) setProgress(p);
    },
    closeProgress() {
      setProgressOpen(false);
      setInstallError('');
    },
    async install(skill: MarketSkill, waitMs = 1500) {
      if (installing().has(skill.skillId)) return;
      const root = deps.root().trim();
      setProgress(null);
      setInstallError('');
      if (!root) {
        setProgressOpen(true);
        setInstallError(deps.t('app.error.pick_workspace_folder'));
        return;
      }
      const name = installName(skill, deps.language());
      if (!name) {
        setProgressOpen(true);
        setInstallError(deps.t('skills.invalid_name'));
        return;
      }
      setInstalling((s) => new Set(s).add(skill.skillId));
      setShown(skill.skillId);
      setProgressMessage(deps.t('skills.downloading'));
      setProgressOpen(true);
      try {
        const r = await ipc.installMarketSkill({ projectDir: root, skillName: name, downloadUrl: skill.downloadUrl });
        const failure = installFailure(r, deps.t('skills.install_error'));
        if (failure === null) {
          setInstalled((s) => new Set(s).add(skill.skillId));
          setProgressMessage(r.stdout?.trim() || deps.t('skills.install_complete'));
          setTimeout(() => {
            void refresh();
            setProgressOpen(false);
            setShown(null);
          }, waitMs);
        } else {
          setInstallError(failure);
          setProgressMessage('');
        }
      } catch (e) {
        console.error('Failed to install skill:', e);
        setInstallError(failureText(e));
      } finally {
        setInstalling((s) => {
          const n = new Set(s);
          n.delete(skill.skillId);
          return n;
        });
      }
    },
  };
}
export type SkillsStore = ReturnType<typeof createSkillsStore>;
