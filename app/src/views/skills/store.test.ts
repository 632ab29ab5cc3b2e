// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';
import { createRoot } from 'solid-js';

const sent: { name: string; args: unknown }[] = [];
let reply: (name: string, args: unknown) => unknown = () => null;
vi.mock('../../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: unknown) => {
    sent.push({ name, args });
    return reply(name, args);
  }),
}));
const { createSkillsStore } = await import('./store');
const t = (k: string) => k;

const skill = (name: string, nameEn: string) => ({
  id: '1', name, nameEn, category: '', categoryEn: '', description: '', descriptionEn: '',
  downloadUrl: 'https://media.sorvanti.example/a.zip', skillId: 'sk', version: '1',
});

function setup(lang = 'en') {
  return createRoot(() => createSkillsStore({ root: () => '/p/w', t, language: () => lang }));
}

describe('market install', () => {
  test('an install error shows the program\'s reason in the progress dialog', async () => {
    sent.length = 0;
    reply = (n) => (n === 'install_market_skill' ? { ok: false, status: 1, stdout: '', stderr: "Domain 'evil.test' is not in the allowed list" } : []);
    const s = setup();
    await s.install(skill('pdf-tools', 'pdf-tools'));
    expect(s.progressOpen()).toBe(true);
    expect(s.installError()).toBe("Domain 'evil.test' is not in the allowed list");
    expect(s.installing().size).toBe(0);
  });

  test('a thrown failure text is shown unchanged', async () => {
    reply = (n) => {
      if (n === 'install_market_skill') throw 'Download failed with status: 404';
      return [];
    };
    const s = setup();
    await s.install(skill('pdf-tools', 'pdf-tools'));
    expect(s.installError()).toBe('Download failed with status: 404');
  });

  test('a name that is a path is never sent as one', async () => {
    sent.length = 0;
    reply = () => ({ ok: true, status: 0, stdout: '', stderr: '' });
    const s = setup('zh');
    await s.install(skill('../../.ssh', '../../.ssh'), 0);
    const call = sent.find((c) => c.name === 'install_market_skill');
    expect((call!.args as { input: { skillName: string } }).input.skillName).toBe('ssh');
    sent.length = 0;
    await s.install({ ...skill('..', '..'), skillId: 'sk2' }, 0);
    expect(sent.some((c) => c.name === 'install_market_skill')).toBe(false);
    expect(s.installError()).toBe('skills.invalid_name');
  });

  test('progress is shown while installing and success marks the skill installed', async () => {
    let release!: () => void;
    reply = (n) => (n === 'install_market_skill' ? new Promise((r) => (release = () => r({ ok: true, status: 0, stdout: '', stderr: '' }))) : []);
    const s = setup();
    const done = s.install(skill('pdf-tools', 'pdf-tools'), 0);
    await new Promise((r) => setTimeout(r, 0));
    s.onProgress({ downloaded: 512, total: 1024, percentage: 50 });
    expect(s.progress()).toEqual({ downloaded: 512, total: 1024, percentage: 50 });
    expect(s.installing().has('sk')).toBe(true);
    release();
    await done;
    expect(s.installed().has('sk')).toBe(true);
    expect(s.progressMessage()).toBe('skills.install_complete');
  });
});
