// The settings tab: the signed-in user, the connection, theme and language, updates, and in
// developer mode the model defaults, demo mode, the start-up mode and the engine source. The
// tab holds only the profile; every control changes a stored preference or calls a store.
import Globe from 'lucide-solid/icons/globe';
import HardDrive from 'lucide-solid/icons/hard-drive';
import { createMemo, createSignal, For, onMount, Show, type JSX } from 'solid-js';
import { getUserProfile } from '../../ipc/ipc-api';
import { clearModePref, safeStringify } from '../../lib/helpers';
import { LANGUAGE_OPTIONS, type Language } from '../../lib/i18n';
import { useI18n } from '../../lib/i18n/context';
import { DEMO_SEQUENCES, type DemoSequence, type EngineSource } from '../../lib/stored-keys';
import type { ThemePreference } from '../../lib/theme';
import { useTheme } from '../../lib/theme-context';
import { logger } from '../../logs/logger';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { ChoiceGroup } from '../../ui/toggle-group';
import { useCacheStore } from '../../root/maintenance/cache';
import { CacheRepairRow } from './cache-section';
import { useResetStore } from '../../root/maintenance/reset';
import { ResetRows } from './reset-section';
import { useUpdateStore } from '../../root/maintenance/updates';
import { anyActiveRunsOf } from '../../root/maintenance/updates-provider';
import { UpdatesSection } from './updates-section';
import { useSessionArea } from '../../root/session-area';
import { filterModelOptions, formatModelLabel, modelOptions } from '../../lib/models';
import { ModelPickerModal } from '../../ui/model-picker';
import { useWorkspaceArea } from '../../root/workspace-area';
import { useDemoStoreOptional } from '../../root/demo/area';
import { headerStatus } from '../../lib/header';
import { reasonOf } from '../../lib/workspace-model';

interface UserProfile {
  userId?: string;
  userName?: string;
  email?: string;
  avatar?: string;
}

const THEMES: { value: ThemePreference; key: string }[] = [
  { value: 'system', key: 'settings.theme_system' },
  { value: 'light', key: 'settings.theme_light' },
  { value: 'dark', key: 'settings.theme_dark' },
];
const DEMO_KEYS: Record<DemoSequence, string> = {
  'cold-open': 'settings.demo_cold_open',
  scheduler: 'settings.demo_scheduler',
  summaries: 'settings.demo_summaries',
  groceries: 'settings.demo_groceries',
};

function Section(props: { id: string; title: string; hint?: string; children: JSX.Element }) {
  return (
    <section class="rounded-xl border border-line bg-gray-2 p-5" data-section={props.id}>
      <h2 class="text-sm font-semibold text-gray-12">{props.title}</h2>
      <Show when={props.hint}>
        <p class="mt-1 text-xs text-gray-11">{props.hint}</p>
      </Show>
      <div class="mt-4 space-y-4">{props.children}</div>
    </section>
  );
}

function Row(props: { label: string; hint?: string; children: JSX.Element }) {
  return (
    <div class="flex flex-wrap items-center justify-between gap-3">
      <div class="min-w-0">
        <div class="text-sm text-gray-12">{props.label}</div>
        <Show when={props.hint}>
          <div class="text-xs text-gray-11">{props.hint}</div>
        </Show>
      </div>
      <div class="shrink-0">{props.children}</div>
    </div>
  );
}

// A profile picture is shown only when it comes with the profile itself (a data: image); a remote
// address is never fetched, so opening settings tells no other host that the user is here, and
// the page's policy, which allows images from its own origin only, is kept.
export function localAvatar(url: string | undefined | null): string | null {
  return url && /^data:image\/(png|jpeg|gif|webp);/i.test(url) ? url : null;
}

function Pill(props: { on: boolean; onClick: () => void; disabled?: boolean; id: string }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      disabled={props.disabled}
      class={`rounded-full px-3 py-1 text-xs font-medium focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-50 ${props.on ? 'bg-green-3 text-green-12 ring-1 ring-inset ring-green-7' : 'bg-gray-4 text-gray-12'}`}
      onClick={() => props.onClick()}
      data-pill={props.id}
    >
      {props.on ? t('common.on') : t('common.off')}
    </button>
  );
}

export function SettingsTab() {
  const { t, language, setLanguage } = useI18n();
  const app = useAppState();
  const theme = useTheme();
  const area = useWorkspaceArea();
  const prefs = area.prefs;
  const demo = useDemoStoreOptional();
  const updates = useUpdateStore();
  const reset = useResetStore();
  const cache = useCacheStore();
  const session = useSessionArea();
  const anyActiveRuns = () => anyActiveRunsOf(session.store.sessions(), session.store.sessionStatusById());
  const [profile, setProfile] = createSignal<UserProfile | null>(null);
  const [loading, setLoading] = createSignal(true);
  const [avatarFailed, setAvatarFailed] = createSignal(false);

  onMount(async () => {
    if (!app.desktop) {
      setLoading(false);
      return;
    }
    logger.info('[Settings] Invoking get_user_profile command...');
    try {
      setProfile(await getUserProfile());
    } catch (e) {
      logger.warn('[Settings] get_user_profile failed', { error: reasonOf(e) });
      setProfile(null);
    }
    setLoading(false);
  });

  // The default model's picker: the choice is stored at once and used by new sessions and templates.
  const [pickerOpen, setPickerOpen] = createSignal(false);
  const [modelQuery, setModelQuery] = createSignal('');
  const defaultModel = () => session.actions.defaultModel();
  const options = createMemo(() =>
    modelOptions(session.actions.availableModels(), defaultModel(), { fallback: t('settings.model_fallback'), isDefault: t('settings.model_default') }),
  );
  const filteredOptions = createMemo(() => filterModelOptions(options(), modelQuery()));
  const openDefaultModelPicker = () => {
    setModelQuery('');
    setPickerOpen(true);
  };

  const editVariant = () => {
    const answer = window.prompt(t('settings.model_variant_prompt'), prefs.modelVariant() ?? '');
    if (answer === null) return;
    const v = answer.trim();
    prefs.setModelVariant(v === '' ? null : v);
  };

  return (
    <div class="max-w-2xl space-y-4" data-tab-body="settings">
      <Show when={!loading() && profile()}>
        {(p) => (
          <div class="flex items-center gap-3 rounded-xl border border-line bg-gray-2 p-4" data-section="profile">
            <Show
              when={localAvatar(p().avatar) && !avatarFailed()}
              fallback={
                <div class="flex h-12 w-12 items-center justify-center rounded-full bg-gray-8 text-lg font-semibold text-white">
                  {(p().userName ?? '?').charAt(0).toUpperCase()}
                </div>
              }
            >
              <img src={localAvatar(p().avatar)!} alt={p().userName ?? ''} class="h-12 w-12 rounded-full" onError={() => setAvatarFailed(true)} />
            </Show>
            <div class="min-w-0">
              <div class="truncate text-sm font-medium text-gray-12">{p().userName}</div>
              <div class="truncate text-xs text-gray-11">
                {t('settings.email_label')}: {p().email}
              </div>
            </div>
          </div>
        )}
      </Show>

      <Section id="connection" title={t('settings.connection_title')}>
        <div class="text-sm text-gray-12" data-connection-status>
          {headerStatus({ hasClient: session.client() !== null, version: app.connection.version, live: app.connection.live }, t)}
        </div>
        <div class="truncate font-mono text-[13px] text-gray-11" title={prefs.baseUrl()}>
          {prefs.baseUrl()}
        </div>
      </Section>

      <Show when={app.developerMode()}>
        <Section id="model" title={t('settings.model_title')} hint={t('settings.model_hint')}>
          <div class="flex flex-wrap items-center justify-between gap-3">
            <div class="min-w-0">
              <div class="truncate text-sm text-gray-12" data-default-model-label>
                {formatModelLabel(defaultModel(), session.actions.availableModels())}
              </div>
              <div class="truncate font-mono text-xs text-gray-11" data-default-model-id>
                {defaultModel().modelID}
              </div>
            </div>
            <Button variant="secondary" class="shrink-0 px-3 py-1" disabled={app.busy()} onClick={openDefaultModelPicker} data-change-default-model>
              {t('common.change')}
            </Button>
          </div>
          <Row label={t('settings.thinking_label')} hint={t('settings.thinking_hint')}>
            <Pill id="thinking" on={prefs.showThinking()} disabled={app.busy()} onClick={() => prefs.setShowThinking(!prefs.showThinking())} />
          </Row>
          <Row label={t('settings.model_variant_label')}>
            <div class="flex items-center gap-2">
              <span class="text-sm text-gray-11" data-model-variant>
                {prefs.modelVariant() ?? t('common.default_parens')}
              </span>
              <Button variant="secondary" class="px-3 py-1" disabled={app.busy()} onClick={editVariant} data-edit-variant>
                {t('common.edit')}
              </Button>
            </div>
          </Row>
        </Section>
      </Show>

      <Section id="appearance" title={t('settings.appearance_title')} hint={t('settings.appearance_hint')}>
        <ChoiceGroup
          label={t('settings.appearance_title')}
          value={theme.preference()}
          options={THEMES.map((x) => ({ value: x.value, label: t(x.key) }))}
          onChange={theme.setPreference}
          itemAttribute="data-theme-choice"
        />
        <p class="text-xs text-gray-11">{t('settings.theme_system_hint')}</p>
        <div>
          <h3 class="text-sm font-semibold text-gray-12">{t('settings.language_title')}</h3>
          <p class="mt-1 text-xs text-gray-11">{t('settings.language_hint')}</p>
          <div class="mt-3">
            <ChoiceGroup<Language>
              label={t('settings.language_title')}
              value={language()}
              options={LANGUAGE_OPTIONS.map((o) => ({ value: o.value, label: o.nativeName }))}
              onChange={setLanguage}
              itemAttribute="data-language-choice"
            />
          </div>
        </div>
      </Section>

      <Show when={app.developerMode()}>
        <Section id="demo" title={t('settings.demo_mode_title')} hint={t('settings.demo_mode_hint')}>
          <Row label={t('settings.enable_demo_mode_label')} hint={t('settings.enable_demo_mode_hint')}>
            <Pill id="demo" on={prefs.demoMode()} disabled={app.busy()} onClick={() => prefs.setDemoMode(!prefs.demoMode())} />
          </Row>
          <div class="flex flex-wrap gap-2">
            <For each={DEMO_SEQUENCES}>
              {(seq) => (
                <Button
                  variant={prefs.demoSequence() === seq ? 'primary' : 'secondary'}
                  class="px-3 py-1"
                  aria-pressed={prefs.demoSequence() === seq}
                  disabled={app.busy() || !prefs.demoMode()}
                  onClick={() => (demo ? demo.setDemoSequence(seq) : prefs.setDemoSequence(seq))}
                  data-demo-sequence={seq}
                >
                  {t(DEMO_KEYS[seq])}
                </Button>
              )}
            </For>
          </div>
          <p class="text-xs text-gray-11">{t('settings.demo_sequences_hint')}</p>
        </Section>
      </Show>

      <Section id="updates" title={t('settings.updates_title')} hint={t('settings.updates_hint')}>
        <Show when={app.version()}>
          <div class="text-xs text-gray-11">v{app.version()}</div>
        </Show>
        <UpdatesSection
          desktop={app.desktop}
          store={updates}
          autoCheck={prefs.updateAutoCheck()}
          onToggleAutoCheck={() => prefs.setUpdateAutoCheck(!prefs.updateAutoCheck())}
          busy={app.busy()}
          anyActiveRuns={anyActiveRuns()}
          pill={(p) => <Pill id={p.id} on={p.on} onClick={p.onClick} />}
        />
      </Section>

      <Show when={app.developerMode()}>
        <Section id="startup" title={`${area.mode() === 'client' ? t('onboarding.client_mode') : t('onboarding.run_local')}`}>
          <div class="flex items-center gap-2 text-sm text-gray-12" data-startup-mode={area.mode() ?? ''}>
            <Show when={area.mode()}>
              {(mode) => (mode() === 'client' ? <Globe size={16} class="text-gray-11" aria-hidden="true" /> : <HardDrive size={16} class="text-gray-11" aria-hidden="true" />)}
            </Show>
            <span>
              {area.mode() ?? '—'} {t('settings.mode_suffix')}
            </span>
          </div>
          <div class="flex flex-wrap gap-2">
            <Button variant="secondary" class="px-3 py-1" disabled={app.busy()} onClick={() => void area.workspaces.engine.stopHost()} data-switch-mode>
              {t('settings.switch_mode')}
            </Button>
            <Button variant="secondary" class="px-3 py-1" disabled={app.busy()} onClick={() => clearModePref()} data-reset-startup>
              {t('settings.reset_startup_label')}
            </Button>
          </div>
          <p class="text-xs text-gray-11">{t('settings.reset_startup_hint')}</p>
        </Section>
        <Section id="advanced" title={t('settings.advanced_title')} hint={t('settings.advanced_hint')}>
          <Show when={app.desktop && area.mode() === 'host'}>
            <Row label={t('settings.engine_source_label')} hint={t('settings.engine_source.hint')}>
              <ChoiceGroup<EngineSource>
                label={t('settings.engine_source_label')}
                value={prefs.engineSource()}
                options={[
                  { value: 'sidecar', label: t('settings.engine_source.bundled') },
                  { value: 'path', label: t('settings.engine_source.system') },
                ]}
                onChange={prefs.setEngineSource}
                itemAttribute="data-engine-source"
              />
            </Row>
          </Show>
          <ResetRows store={reset} busy={app.busy()} anyActiveRuns={anyActiveRuns()} />
        </Section>
        <Section id="developer" title={t('settings.developer_title')}>
          <CacheRepairRow store={cache} desktop={app.desktop} />
          <div>
            <div class="text-sm text-gray-12">{t('settings.pending_permissions_label')}</div>
            <pre tabIndex={0} class="mt-1 max-h-40 overflow-auto rounded-lg border border-line bg-gray-1 p-3 text-xs text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8">
              {safeStringify(session.store.pendingPermissions())}
            </pre>
          </div>
          <div>
            <div class="text-sm text-gray-12">{t('settings.recent_events_label')}</div>
            <pre tabIndex={0} class="mt-1 max-h-40 overflow-auto rounded-lg border border-line bg-gray-1 p-3 text-xs text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8">
              {safeStringify(session.store.events())}
            </pre>
          </div>
        </Section>
      </Show>
      <ModelPickerModal
        open={pickerOpen()}
        target="default"
        options={options()}
        filteredOptions={filteredOptions()}
        query={modelQuery()}
        setQuery={setModelQuery}
        current={defaultModel()}
        onSelect={(ref) => {
          session.actions.setDefaultModel(ref);
          setPickerOpen(false);
        }}
        onClose={() => setPickerOpen(false)}
      />
    </div>
  );
}
