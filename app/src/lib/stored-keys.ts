// The preferences kept under plain local-storage keys: restored once when the root mounts, in
// a fixed order, and written by effects on every change from then on (so the first write
// stores the restored value or the default).
import { createEffect, createSignal, on } from 'solid-js';
import { parseModelRef, type ModelRef } from './helpers';
import { writeKey } from './persist';
import {
  DEFAULT_MODEL_KEY,
  DEFAULT_MODEL_REF,
  DEMO_MODE_KEY,
  DEMO_SEQUENCE_KEY,
  MODEL_VARIANT_KEY,
  SHOW_THINKING_KEY,
} from './i18n';

export const DEFAULT_BASE_URL = 'http://127.0.0.1:4096';
export const DEMO_SEQUENCES = ['cold-open', 'scheduler', 'summaries', 'groceries'] as const;
export const NOTION_STATES = ['disconnected', 'connecting', 'connected', 'error'] as const;
export type EngineSource = 'sidecar' | 'path';
export type DemoSequence = (typeof DEMO_SEQUENCES)[number];
export type NotionStatus = (typeof NOTION_STATES)[number];

export const KEYS = {
  baseUrl: 'velka.baseUrl',
  clientDirectory: 'velka.clientDirectory',
  engineSource: 'velka.engineSource',
  defaultModel: DEFAULT_MODEL_KEY,
  showThinking: SHOW_THINKING_KEY,
  modelVariant: MODEL_VARIANT_KEY,
  demoMode: DEMO_MODE_KEY,
  demoSequence: DEMO_SEQUENCE_KEY,
  updateAutoCheck: 'velka.updateAutoCheck',
  updateLastCheckedAt: 'velka.updateLastCheckedAt',
  notionStatus: 'velka.notionStatus',
  notionStatusDetail: 'velka.notionStatusDetail',
  notionSkillInstalled: 'velka.notionSkillInstalled',
} as const;

const write = writeKey;

export function createStoredPreferences(desktop: boolean) {
  const [baseUrl, setBaseUrl] = createSignal(DEFAULT_BASE_URL);
  const [clientDirectory, setClientDirectory] = createSignal('');
  const [engineSource, setEngineSource] = createSignal<EngineSource>(desktop ? 'sidecar' : 'path');
  const [defaultModel, setDefaultModel] = createSignal<ModelRef>({ ...DEFAULT_MODEL_REF });
  const [showThinking, setShowThinking] = createSignal(false);
  const [modelVariant, setModelVariant] = createSignal<string | null>(null);
  const [demoMode, setDemoMode] = createSignal(false);
  const [demoSequence, setDemoSequence] = createSignal<DemoSequence>('cold-open');
  const [updateAutoCheck, setUpdateAutoCheck] = createSignal(true);
  const [updateLastCheckedAt, setUpdateLastCheckedAt] = createSignal<number | null>(null);
  const [notionStatus, setNotionStatus] = createSignal<NotionStatus>('disconnected');
  const [notionStatusDetail, setNotionStatusDetail] = createSignal<string | null>(null);
  const [notionSkillInstalled, setNotionSkillInstalled] = createSignal(false);

  /** Reads every key once, in order; a storage failure ends the restore (the keys not yet
   *  read keep their defaults). Then starts the effects that write them. */
  function restore() {
    try {
      const get = (k: string) => localStorage.getItem(k);
      const url = get(KEYS.baseUrl);
      if (url) setBaseUrl(url);
      const dir = get(KEYS.clientDirectory);
      if (dir) setClientDirectory(dir);
      const source = get(KEYS.engineSource);
      if (source === 'sidecar' || source === 'path') setEngineSource(source);
      const model = parseModelRef(get(KEYS.defaultModel));
      if (model) setDefaultModel(model);
      const thinking = get(KEYS.showThinking);
      if (thinking !== null) {
        try {
          const v = JSON.parse(thinking);
          if (typeof v === 'boolean') setShowThinking(v);
        } catch {
          // not a flag: the default stays
        }
      }
      const variant = get(KEYS.modelVariant);
      if (variant && variant.trim() !== '') setModelVariant(variant.trim());
      const demo = get(KEYS.demoMode);
      if (demo !== null) setDemoMode(demo === '1');
      const sequence = get(KEYS.demoSequence);
      if ((DEMO_SEQUENCES as readonly string[]).includes(sequence ?? '')) setDemoSequence(sequence as DemoSequence);
      const auto = get(KEYS.updateAutoCheck);
      if (auto === '0' || auto === '1') setUpdateAutoCheck(auto === '1');
      const last = Number(get(KEYS.updateLastCheckedAt));
      if (Number.isFinite(last) && last > 0) setUpdateLastCheckedAt(last);
      const notion = get(KEYS.notionStatus);
      if ((NOTION_STATES as readonly string[]).includes(notion ?? '')) setNotionStatus(notion as NotionStatus);
      const detail = get(KEYS.notionStatusDetail);
      if (detail !== null) setNotionStatusDetail(detail);
      else if (notionStatus() === 'connecting') setNotionStatusDetail('Reload required');
      setNotionSkillInstalled(get(KEYS.notionSkillInstalled) === '1');
    } catch {
      // storage unavailable: defaults stay
    }

    createEffect(on(baseUrl, (v) => write(KEYS.baseUrl, v)));
    createEffect(on(clientDirectory, (v) => write(KEYS.clientDirectory, v)));
    createEffect(on(engineSource, (v) => write(KEYS.engineSource, v)));
    createEffect(on(defaultModel, (v) => write(KEYS.defaultModel, v.modelID)));
    createEffect(on(showThinking, (v) => write(KEYS.showThinking, JSON.stringify(v))));
    createEffect(on(modelVariant, (v) => write(KEYS.modelVariant, v && v.trim() !== '' ? v : null)));
    createEffect(on(demoMode, (v) => write(KEYS.demoMode, v ? '1' : '0')));
    createEffect(on(demoSequence, (v) => write(KEYS.demoSequence, v)));
    createEffect(on(updateAutoCheck, (v) => write(KEYS.updateAutoCheck, v ? '1' : '0')));
  }

  return {
    restore,
    baseUrl,
    setBaseUrl,
    clientDirectory,
    setClientDirectory,
    engineSource,
    setEngineSource,
    defaultModel,
    setDefaultModel,
    showThinking,
    setShowThinking,
    modelVariant,
    setModelVariant,
    demoMode,
    setDemoMode,
    demoSequence,
    setDemoSequence,
    updateAutoCheck,
    setUpdateAutoCheck,
    updateLastCheckedAt,
    setUpdateLastCheckedAt,
    notionStatus,
    setNotionStatus,
    notionStatusDetail,
    setNotionStatusDetail,
    notionSkillInstalled,
    setNotionSkillInstalled,
  };
}

export type StoredPreferences = ReturnType<typeof createStoredPreferences>;
