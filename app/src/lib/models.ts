// The model label and the option list of the model picker.
import type { ModelRef } from './helpers';

export interface AvailableModel {
  id: string;
  name?: string | null;
  description?: string | null;
}

export interface ModelOption {
  modelID: string;
  title: string;
  description?: string;
  footer?: string;
}

export function prettifyModelId(id: string): string {
  const spaced = id.replace(/[_-]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (spaced === '') return id;
  return spaced
    .split(' ')
    .map((w) => (/\d/.test(w) || w.length <= 3 ? w.toUpperCase() : w[0].toUpperCase() + w.slice(1).toLowerCase()))
    .join(' ');
}

export function formatModelLabel(ref: ModelRef | null | undefined, models: readonly AvailableModel[]): string {
  if (!ref) return '';
  const found = models.find((m) => m.id === ref.modelID);
  return found?.name ? found.name : prettifyModelId(ref.modelID);
}

const collator = new Intl.Collator();

export function modelOptions(
  models: readonly AvailableModel[],
  defaultModel: ModelRef,
  texts: { fallback: string; isDefault: string },
): ModelOption[] {
  if (models.length === 0) return [{ modelID: defaultModel.modelID, title: defaultModel.modelID, footer: texts.fallback }];
  return [...models]
    .sort((a, b) => collator.compare(a.name || a.id, b.name || b.id))
    .map((m) => {
      const o: ModelOption = { modelID: m.id, title: m.name || m.id };
      if (m.description) o.description = m.description;
      if (m.id === defaultModel.modelID) o.footer = texts.isDefault;
      return o;
    });
}

export function filterModelOptions(options: readonly ModelOption[], query: string): ModelOption[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...options];
  return options.filter((o) => [o.title, o.description ?? '', o.footer ?? '', o.modelID].join(' ').toLowerCase().includes(q));
}

/** The default model after a reload of the list: kept when listed, else the agent's current
 *  one, else the first "glm", else the first "qwen-coder", else the first. */
export function pickDefaultModel(current: ModelRef, models: readonly AvailableModel[], currentModelId?: string | null): ModelRef {
  if (models.length === 0 || models.some((m) => m.id === current.modelID)) return current;
  const pick =
    models.find((m) => m.id === currentModelId) ??
    models.find((m) => m.id.toLowerCase().startsWith('glm')) ??
    models.find((m) => m.id.toLowerCase().startsWith('qwen-coder')) ??
    models[0];
  return { modelID: pick.id };
}

export function isRecoverableModelError(text: string): boolean {
  const t = text.toLowerCase();
  return (
    t.includes('not found or not started') ||
    t.includes('has no client') ||
    t.includes('instance not ready') ||
    /workspace[\s\S]*not found/.test(t)
  );
}
