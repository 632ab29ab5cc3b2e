// The skills market's pure parts: the market reply read into skills, which ones are installed,
// the name a market skill is installed under, and the progress the install dialog shows.
import { fetchMarketList } from '../../ipc/ipc-api';
import { formatBytes } from '../../lib/helpers';

export interface MarketSkill {
  id: string;
  name: string;
  nameEn: string;
  category: string;
  categoryEn: string;
  description: string;
  descriptionEn: string;
  downloadUrl: string;
  skillId: string;
  version: string;
}

export interface SkillEntry {
  name: string;
  description?: string;
  path?: string;
}

export interface Progress {
  downloaded: number;
  total?: number | null;
  percentage?: number | null;
}

const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));

function bilingual(raw: unknown): { zh: string; en: string } {
  const s = text(raw);
  try {
    const v = JSON.parse(s);
    if (v && typeof v === 'object') return { zh: text(v.zh), en: text(v.en) };
  } catch {
    /* plain text */
  }
  return { zh: s, en: s };
}

/** The market reply as skills; a reply that is not a success throws. */
export function parseMarketReply(reply: unknown): MarketSkill[] {
  const r = reply as { success?: unknown; data?: { data?: unknown } } | null;
  if (!r || r.success !== true || !Array.isArray(r.data?.data)) throw new Error('Failed to fetch market skills');
  return (r.data!.data as Record<string, unknown>[]).map((item) => {
    const name = bilingual(item.name);
    const category = bilingual(item.category);
    const description = bilingual(item.description);
    let downloadUrl = '';
    try {
      const ext = JSON.parse(text(item.extInfo));
      if (ext && typeof ext.url === 'string') downloadUrl = ext.url;
    } catch {
      /* no address */
    }
    return {
      id: text(item.id),
      name: name.zh,
      nameEn: name.en,
      category: category.zh,
      categoryEn: category.en,
      description: description.zh,
      descriptionEn: description.en,
      downloadUrl,
      skillId: text(item.skillId),
      version: text(item.version),
    };
  });
}

export const slug = (s: string) => s.toLowerCase().replace(/[\s_]/g, '-');

export function isInstalled(skill: MarketSkill, local: readonly SkillEntry[], installedIds: ReadonlySet<string>): boolean {
  if (installedIds.has(skill.skillId)) return true;
  const names = new Set(local.map((e) => slug(e.name)));
  return names.has(slug(skill.name)) || names.has(slug(skill.nameEn));
}

const KEBAB = /^[a-z0-9]+(-[a-z0-9]+)*$/;

/**
 * The folder name a market skill installs under: a plain kebab-case name, never a path (no
 * separator, no dot segment), so it stays inside the skills folder. The name shown in the
 * current language when it is one, else the slug of the English name; null when neither is.
 */
export function installName(skill: MarketSkill, language: string): string | null {
  const shown = (language === 'zh' ? skill.name : skill.nameEn).trim();
  if (KEBAB.test(shown)) return shown;
  const fallback = slug(skill.nameEn.trim()).replace(/[^a-z0-9-]/g, '').replace(/-+/g, '-').replace(/^-|-$/g, '');
  return KEBAB.test(fallback) ? fallback : null;
}

/** The text of an install's outcome: the program's reason, or a fixed text when it gave none. */
export function installFailure(result: { ok: boolean; stderr?: string; stdout?: string }, fallback: string): string | null {
  if (result.ok) return null;
  return (result.stderr ?? '').trim() || (result.stdout ?? '').trim() || fallback;
}

/** "1.5 KB / 3 MB", "50%" and the bar's width for a progress payload. */
export function progressView(p: Progress | null) {
  if (!p) return { size: '', percent: '', width: 0 };
  const size = p.total ? `${formatBytes(p.downloaded)} / ${formatBytes(p.total)}` : formatBytes(p.downloaded);
  const pct = typeof p.percentage === 'number' && Number.isFinite(p.percentage) ? Math.max(0, Math.min(100, p.percentage)) : null;
  return { size, percent: pct === null ? '' : `${Math.round(pct)}%`, width: pct ?? 0 };
}

/**
 * The market's list. The program fetches it (the page's own policy lets it reach nothing
 * outside the program) and answers the market's reply as it came; `load` stands in for that call.
 */
export async function fetchMarketSkills(load: () => Promise<unknown> = fetchMarketList): Promise<MarketSkill[]> {
  return parseMarketReply(await load());
}
