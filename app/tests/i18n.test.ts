import { afterEach, describe, expect, test, vi } from 'vitest';
import en from '../src/lib/i18n/en.json';
import zh from '../src/lib/i18n/zh.json';
import { getLanguage, isSupportedLanguage, loadLanguage, LANGUAGE_KEY, setLanguage, translate, TEXTS } from '../src/lib/i18n';

// The tables as received, plus the texts the views added: the session screen 20 (thinking, tool
// and step labels, notices of the agent and export commands; a failed answer's label and a prompt
// not sent), the workspace views dashboard +9,
// onboarding +2, templates +5, workspace +5, app +1, the sign-in screen 5, and the scheduler +2,
// skills +1 and logs +21 of their tabs, the calendar's more link +1; the file viewers +12 (the
// viewers' own loading and error texts, a file not found, a sheet cut short, a PDF page's label);
// the MCP tab +6 (why its server list is empty or failed to load, and a configuration write
// refused without a reason); the session store +3 (a rename without a name, a session it does
// not list, a failed connect); the session screen +6 (a tool call left unfinished; a prompt not
// sent because the agent stopped or its server is out of reach, why its start failed, starting
// it and its notice; a task not started because the agent cannot be reached +2); the create
// dialog's confirm while it works +1; the task editor's hour and minute fields, named apart +2;
// the set-aside notice's sessions whose start was lost, one or many +2; a session not opened
// because the workspace's agent has stopped +1.
const NAMESPACE_COUNTS: Record<string, number> = {
  settings: 166, mcp: 127 + 6, scheduler: 90 + 2, session: 85 + 33, skills: 83, onboarding: 76, dashboard: 82 + 1, calendar: 33 + 1,
  common: 32, plugins: 24, channel: 21, status: 17, templates: 19, app: 14, file_viewer: 12 + 12, logs: 30, workspace: 13,
  file_preview: 8, login: 10, task: 1, store: 2 + 7,
};
const placeholders = (text: string) => (text.match(/\{\{?\w+\}\}?/g) ?? []).sort();

afterEach(() => {
  localStorage.clear();
  setLanguage('en');
  vi.restoreAllMocks();
});

describe('text tables', () => {
  test('both tables hold the same keys, none empty, with the same placeholders', () => {
    expect(Object.keys(zh)).toEqual(Object.keys(en));
    for (const [key, text] of Object.entries(en)) {
      expect(text, key).not.toBe('');
      expect((zh as Record<string, string>)[key], key).not.toBe('');
      expect(placeholders((zh as Record<string, string>)[key]), key).toEqual(placeholders(text));
    }
  });

  test('the namespaces hold the listed keys plus the five the views use', () => {
    const counts: Record<string, number> = {};
    for (const key of Object.keys(en)) counts[key.split('.')[0]] = (counts[key.split('.')[0]] ?? 0) + 1;
    expect(counts).toEqual(NAMESPACE_COUNTS);
    for (const key of ['status.connecting_workspace', 'app.no_workspace_selected', 'session.no_session', 'session.interrupt_failed', 'session.stop']) {
      expect(en).toHaveProperty([key]);
    }
  });

  test('texts given as they stand', () => {
    expect(en['login.tagline']).toBe('Intelligent Workflow Assistant');
    expect(en['scheduler.error.workspace_not_found']).toBe('Workspace not found: {{path}}');
    expect(en['settings.reset_confirmation_hint']).toBe('Type <span class="font-mono">RESET</span> to confirm. Velka will restart.');
    expect(en['mcp.auth.oauth_not_supported_hint'].split('\n')).toHaveLength(4);
  });

  test.each([
    ['scheduler.run_now', 'Run Now'],
    ['scheduler.pause_task', 'Pause Task'],
    ['scheduler.resume_task', 'Resume Task'],
    ['scheduler.edit_task', 'Edit Task'],
    ['scheduler.delete_task', 'Delete Task'],
    ['scheduler.view_session', 'View Results'],
    ['scheduler.modal_title', 'New Scheduled Task'],
    ['scheduler.modal_subtitle', 'Configure automated task execution'],
    ['scheduler.edit_modal_title', 'Edit Scheduled Task'],
    ['scheduler.edit_modal_subtitle', 'Modify task configuration'],
    ['scheduler.name_label', 'Task Name'],
    ['scheduler.name_placeholder', 'e.g., Daily Data Summary'],
    ['scheduler.prompt_label', 'Task Prompt'],
    ['scheduler.prompt_placeholder', 'Describe the task to execute...'],
    ['scheduler.schedule_label', 'Execution Time'],
    ['scheduler.retry_label', 'Failure Handling'],
    ['scheduler.retry_enabled', 'Auto-retry on failure'],
    ['scheduler.retry_count', 'Retry Count'],
    ['calendar.view_session', 'View Session'],
    ['calendar.clear_all', 'Clear All'],
    ['calendar.more', '+{n} more'],
  ])('%s reads %s', (key, text) => {
    expect((en as Record<string, string>)[key]).toBe(text);
  });

  test.each([
    ['logs.read_failed', '加载日志文件失败: '],
    ['logs.clear_failed', '清空日志失败: '],
    ['logs.export_failed', '导出日志失败: '],
  ])('%s reads %s in Chinese', (key, text) => {
    expect((zh as Record<string, string>)[key]).toBe(text);
  });
});

// The file viewers' own loading texts are fixed word for word, three dots included.
const VERBATIM_ZH: Record<string, string> = {
  'file_viewer.loading.excel': '正在加载Excel文件...',
  'file_viewer.loading.word': '正在加载Word文档...',
  'file_viewer.loading.ppt': '正在加载PPT文件...',
  'file_viewer.loading.markdown': '正在加载Markdown文档...',
};

test('the texts name the agent the user works with, Velka, never this program', () => {
  for (const table of [en, zh] as Record<string, string>[]) {
    for (const [key, text] of Object.entries(table)) expect(text, key).not.toMatch(/Sorvanti/i);
  }
});

test('Chinese ellipses are two ellipsis characters, never three dots', () => {
  for (const [key, text] of Object.entries(zh as Record<string, string>)) {
    if (key in VERBATIM_ZH) {
      expect(text, key).toBe(VERBATIM_ZH[key]);
      continue;
    }
    expect(text, key).not.toMatch(/\.\.\./);
    expect(text.replace(/……/g, ''), key).not.toMatch(/…/);
  }
  expect((zh as Record<string, string>)['common.loading']).toBe('加载中……');
});

describe('translate', () => {
  test('falls back to English, then to the key; an empty text counts as missing', () => {
    expect(translate('settings.title', 'zh')).toBe('设置');
    expect(translate('no.such_key', 'zh')).toBe('no.such_key');
    TEXTS.zh['common.save'] = '';
    try {
      expect(translate('common.save', 'zh')).toBe('Save');
    } finally {
      TEXTS.zh['common.save'] = (zh as Record<string, string>)['common.save'];
    }
  });
});

describe('language choice', () => {
  test('setLanguage stores a supported value; an unsupported one warns and falls back to English', () => {
    setLanguage('zh');
    expect(getLanguage()).toBe('zh');
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('zh');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setLanguage('fr');
    expect(warn).toHaveBeenCalledWith('Invalid locale: fr, falling back to "en"');
    expect(getLanguage()).toBe('en');
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('en');
  });

  test('loadLanguage applies a stored valid value and leaves an invalid one in storage', () => {
    localStorage.setItem(LANGUAGE_KEY, 'zh');
    expect(loadLanguage()).toBe('zh');
    expect(getLanguage()).toBe('zh');
    setLanguage('en');
    localStorage.setItem(LANGUAGE_KEY, 'de');
    expect(loadLanguage()).toBe('en');
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('de');
    expect(isSupportedLanguage('zh')).toBe(true);
    expect(isSupportedLanguage(3)).toBe(false);
  });
});
