// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { fetchMarketSkills, installFailure, installName, isInstalled, parseMarketReply, progressView, slug, type MarketSkill } from './market';

const item = (over: Record<string, unknown>) => ({
  id: '1',
  name: JSON.stringify({ zh: '报表', en: 'Report Tools' }),
  category: 'tools',
  description: JSON.stringify({ zh: '描述', en: 'Desc' }),
  extInfo: JSON.stringify({ url: 'https://h/a.zip' }),
  skillId: 's1',
  version: '1.0',
  ...over,
});

describe('market reply', () => {
  test('bilingual texts, plain texts for both, missing url empty', () => {
    const [a, b] = parseMarketReply({ success: true, data: { data: [item({}), item({ name: 'pdf-tools', extInfo: '{}' })] } });
    expect(a).toMatchObject({ name: '报表', nameEn: 'Report Tools', category: 'tools', categoryEn: 'tools', downloadUrl: 'https://h/a.zip' });
    expect(b).toMatchObject({ name: 'pdf-tools', nameEn: 'pdf-tools', downloadUrl: '' });
  });
  test.each([[{ success: false }], [{ success: true, data: {} }], [null]])('refused reply %j', (r) => {
    expect(() => parseMarketReply(r)).toThrow('Failed to fetch market skills');
  });
  test('installed by slug or since shown', () => {
    const s = { name: '报表', nameEn: 'My Skill', skillId: 'x' } as MarketSkill;
    expect(slug('My Skill')).toBe('my-skill');
    expect(isInstalled(s, [{ name: 'my_skill' }], new Set())).toBe(true);
    expect(isInstalled(s, [{ name: 'other' }], new Set(['x']))).toBe(true);
    expect(isInstalled(s, [{ name: 'other' }], new Set())).toBe(false);
  });
});

describe('a market name never becomes a path outside the skills folder', () => {
  const skill = (name: string, nameEn: string) => ({ name, nameEn }) as MarketSkill;
  test.each([
    ['pdf-tools', 'pdf-tools', 'en', 'pdf-tools'],
    ['报表', 'Report Tools', 'zh', 'report-tools'],
    ['../../etc', '../../etc', 'en', 'etc'],
    ['..', '..', 'en', null],
    ['a/b', 'a/b', 'en', 'ab'],
    ['x', '/abs/path', 'en', 'abspath'],
    ['x', 'C:\\win\\sys', 'en', 'cwinsys'],
    ['好', '好', 'zh', null],
    ['ok', ' ', 'zh', 'ok'],
  ])('%s / %s (%s) -> %s', (name, nameEn, lang, want) => {
    const got = installName(skill(name, nameEn), lang);
    expect(got).toBe(want);
    if (got !== null) expect(got).toMatch(/^[a-z0-9]+(-[a-z0-9]+)*$/);
  });
});

describe('install outcome and progress', () => {
  test('an install error shows its reason', () => {
    expect(installFailure({ ok: false, stderr: 'Domain \'x\' is not in the allowed list' }, 'Installation failed')).toBe(
      "Domain 'x' is not in the allowed list",
    );
    expect(installFailure({ ok: false, stdout: 'why' }, 'Installation failed')).toBe('why');
    expect(installFailure({ ok: false }, 'Installation failed')).toBe('Installation failed');
    expect(installFailure({ ok: true, stderr: 'warn' }, 'x')).toBeNull();
  });
  test('progress texts and bar', () => {
    expect(progressView(null)).toEqual({ size: '', percent: '', width: 0 });
    expect(progressView({ downloaded: 1536, total: 3 * 1024 * 1024, percentage: 49.6 })).toEqual({ size: '1.5 KB / 3 MB', percent: '50%', width: 49.6 });
    expect(progressView({ downloaded: 2048, total: null, percentage: null })).toEqual({ size: '2 KB', percent: '', width: 0 });
  });
});

describe('the market list through the program', () => {
  test('the answer the program passes on is read as the market reply; its failures reach the view', async () => {
    const [skill] = await fetchMarketSkills(async () => ({ success: true, data: { data: [item({})] } }));
    expect(skill).toMatchObject({ nameEn: 'Report Tools', downloadUrl: 'https://h/a.zip' });
    await expect(fetchMarketSkills(async () => ({ success: false }))).rejects.toThrow('Failed to fetch market skills');
    await expect(fetchMarketSkills(() => Promise.reject('Failed to fetch market skills: timed out'))).rejects.toBe(
      'Failed to fetch market skills: timed out',
    );
  });
});
