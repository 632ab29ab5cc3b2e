// The logs tab: the page's own records (IndexedDB) or the program's log files, filtered by level
// and text. A large file is read in pieces, filtered in slices, and drawn a view of rows at a
// time, opened at its newest lines.
import ArrowLeft from 'lucide-solid/icons/arrow-left';
import FileText from 'lucide-solid/icons/file-text';
import FolderOpen from 'lucide-solid/icons/folder-open';
import { VList } from 'virtua/solid';
import { createEffect, createMemo, createSignal, For, Index, on, onCleanup, Show } from 'solid-js';
import * as ipc from '../../ipc/ipc-api';
import { openPath } from '../../ipc/plugins/opener';
import type { LogFileEntry } from '../../ipc/types';
import { errorText, relativeTime } from '../../lib/helpers';
import { createRunAction } from '../../lib/action';
import { useI18n } from '../../lib/i18n/context';
import { logger, type LogRecord } from '../../logs/logger';
import { Button } from '../../ui/button';
import { filterLinesSliced, filterRecords, formatLogSize, lineTone, readLinesInPieces, type LevelFilter } from './filter';

const LEVELS: LevelFilter[] = ['error', 'warn', 'info', 'debug', 'trace'];
const TONE: Record<string, string> = {
  error: 'text-red-11',
  warn: 'text-amber-11',
  info: 'text-blue-11',
  debug: 'text-gray-11',
};
const CARD: Record<string, string> = {
  error: 'border-red-6 bg-red-2',
  warn: 'border-amber-6 bg-amber-2',
  info: 'border-blue-6 bg-blue-2',
  debug: 'border-line bg-gray-2',
};
// The program's log lines: rows of one height in a box of a fixed height, with a few rows drawn
// beyond each edge of the view.
const LINE_ROW = 20;
const LINE_VIEW = 480;
const LINE_MARGIN = 10;
const fail = (e: unknown) => (typeof e === 'string' ? e : errorText(e));

export function LogsTab(props: { onBack?: () => void }) {
  const { t } = useI18n();
  const [source, setSource] = createSignal<'indexeddb' | 'backend'>('indexeddb');
  const [level, setLevel] = createSignal<LevelFilter>('all');
  const [search, setSearch] = createSignal('');
  const [records, setRecords] = createSignal<LogRecord[]>([]);
  const [files, setFiles] = createSignal<LogFileEntry[]>([]);
  const [selected, setSelected] = createSignal<string | null>(null);
  const [lines, setLines] = createSignal<string[]>([]);
  const [shownLines, setShownLines] = createSignal<number[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [folder, setFolder] = createSignal<string | null>(null);
  const [notice, setNotice] = createSignal('');

  async function loadRecords() {
    try {
      setRecords(await logger.query({ limit: 1000 }));
    } catch (e) {
      console.error('Failed to load logs from IndexedDB:', e);
    }
  }
  async function loadFiles() {
    try {
      setFiles(await ipc.logListFiles());
    } catch (e) {
      console.error('Failed to load backend log files:', e);
    }
  }
  // A newer read (another file, a refresh) or leaving the tab drops an unfinished one.
  let reading = 0;
  onCleanup(() => reading++);
  async function readFile(name: string) {
    const my = ++reading;
    setLoading(true);
    setNotice('');
    try {
      const read = await readLinesInPieces((offset, limit) => ipc.logReadLines(name, offset, limit), () => my !== reading);
      if (!read) return;
      setSelected(name);
      setLines(read);
    } catch (e) {
      if (my !== reading) return;
      console.error('Failed to load backend log file:', e);
      setNotice(t('logs.read_failed') + fail(e));
    } finally {
      if (my === reading) setLoading(false);
    }
  }

  setLoading(true);
  void loadRecords().finally(() => setLoading(false));
  void loadFiles();
  void ipc.logGetPath().then(setFolder, (e) => console.error('Failed to get log path:', e));

  // Filtering a file runs in slices; a newer filter (or leaving) cancels the running one.
  let generation = 0;
  onCleanup(() => generation++);
  createEffect(
    on([lines, level, search], ([ls, lv, q]) => {
      const my = ++generation;
      void filterLinesSliced(ls, lv, q, () => my !== generation).then((idx) => {
        if (idx) setShownLines(idx);
      });
    }),
  );
  // The file's lines are rows of one height, so only the rows in view (and a few around them) are
  // drawn, whatever the file's size: a list that measured or even counted its rows one by one
  // held the page for a noticeable moment once a file of half a million lines came in.
  let lineBox: HTMLDivElement | undefined;
  const [lineTop, setLineTop] = createSignal(0);
  const visibleRows = createMemo(() => {
    const n = shownLines().length;
    const first = Math.max(0, Math.floor(lineTop() / LINE_ROW) - LINE_MARGIN);
    const end = Math.min(n, Math.ceil((lineTop() + LINE_VIEW) / LINE_ROW) + LINE_MARGIN);
    const rows: number[] = [];
    for (let k = first; k < end; k++) rows.push(k);
    return rows;
  });
  // A file opened, or a filter changed: the newest lines are shown.
  createEffect(
    on([shownLines, selected], () =>
      queueMicrotask(() => {
        if (!lineBox) return;
        lineBox.scrollTop = lineBox.scrollHeight;
        setLineTop(lineBox.scrollTop);
      }),
    ),
  );

  const shownRecords = createMemo(() => filterRecords(records(), level(), search()));
  const filtering = () => level() !== 'all' || search().trim() !== '';

  async function refresh() {
    setLoading(true);
    try {
      if (source() === 'indexeddb') await loadRecords();
      else {
        await loadFiles();
        if (selected()) await readFile(selected()!);
      }
    } finally {
      setLoading(false);
    }
  }
  const runClear = createRunAction({
    setBusy: setLoading,
    setError: (text) => setNotice(text ?? ''),
    failureText: (e) => {
      console.error('Failed to clear logs:', e);
      return t('logs.clear_failed') + fail(e);
    },
  });
  async function clear() {
    if (!window.confirm(t('logs.clear_confirm'))) return;
    // eslint-disable-next-line solid/reactivity -- the press's work: it reads the source when pressed
    await runClear(null, async () => {
      if (source() === 'indexeddb') {
        await logger.clearIndexedDB();
        await loadRecords();
      } else {
        await ipc.logClear();
        await loadFiles();
        setLines([]);
        setSelected(null);
      }
      logger.info('Logs cleared', { source: source() });
    });
  }
  async function exportLogs() {
    setNotice('');
    try {
      let blob: Blob;
      let name: string;
      if (source() === 'indexeddb') {
        blob = new Blob([JSON.stringify(await logger.query({ limit: 10_000 }), null, 2)], { type: 'application/json' });
        name = `sorvanti-frontend-logs-${Date.now()}.json`;
      } else {
        if (!selected() || lines().length === 0) return void setNotice(t('logs.choose_first'));
        blob = new Blob([lines().join('\n')], { type: 'text/plain' });
        name = `${selected()}-export.txt`;
      }
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      a.click();
      URL.revokeObjectURL(url);
      logger.info('Logs exported', { source: source() });
    } catch (e) {
      console.error('Failed to export logs:', e);
      setNotice(t('logs.export_failed') + fail(e));
    }
  }

  const tab = (active: boolean) =>
    `rounded-md px-3 py-1.5 text-sm ${active ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3'}`;
  const control =
    'rounded-lg border border-line-strong bg-gray-1 px-3 py-2 text-sm text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8';

  return (
    <div class="flex h-full min-h-[480px] flex-col gap-4" data-tab-view="logs">
      <div class="flex items-start justify-between gap-4">
        <div>
          <h2 class="text-lg font-semibold text-gray-12">{t('logs.title')}</h2>
          <p class="mt-1 text-sm text-gray-11">{t('logs.subtitle')}</p>
        </div>
        <Show when={props.onBack}>
          <Button variant="ghost" onClick={() => props.onBack!()}>
            <ArrowLeft size={16} />
            {t('logs.back_to_dashboard')}
          </Button>
        </Show>
      </div>
      <div class="flex flex-wrap items-center gap-2">
        <div class="flex gap-1 rounded-lg border border-line p-1">
          <button type="button" data-source="indexeddb" class={tab(source() === 'indexeddb')} onClick={() => setSource('indexeddb')}>{t('logs.source.indexeddb')}</button>
          <button type="button" data-source="backend" class={tab(source() === 'backend')} onClick={() => setSource('backend')}>{t('logs.source.backend')}</button>
        </div>
        <select class={control} aria-label={t('logs.all_levels')} data-level value={level()} onChange={(e) => setLevel(e.currentTarget.value as LevelFilter)}>
          <option value="all">{t('logs.all_levels')}</option>
          <For each={LEVELS}>{(l) => <option value={l}>{t(`logs.level.${l}`)}</option>}</For>
        </select>
        <input class={`${control} min-w-48 flex-1`} data-log-search placeholder={t('logs.search_placeholder')} value={search()} onInput={(e) => setSearch(e.currentTarget.value)} />
        <Button variant="secondary" disabled={loading()} onClick={() => void refresh()} data-action="refresh-logs">{t('logs.refresh')}</Button>
        <Button variant="secondary" disabled={loading()} onClick={() => void exportLogs()} data-action="export-logs">{t('logs.export')}</Button>
        <Button variant="danger" disabled={loading()} onClick={() => void clear()} data-action="clear-logs">{t('logs.clear')}</Button>
        <Show when={folder()}>
          <Button variant="secondary" disabled={loading()} data-action="open-log-folder" onClick={() => openPath(folder()!).catch((e) => console.error('Failed to open log folder:', e))}>
            <FolderOpen size={16} />
            {t('logs.open_folder')}
          </Button>
        </Show>
      </div>
      <Show when={folder()}>
        <p class="break-all text-xs text-gray-11">{t('logs.path')}{folder()}</p>
      </Show>
      <Show when={notice()}>
        <div role="alert" class="rounded-lg border border-red-6 bg-red-2 px-4 py-2 text-sm text-red-11" data-logs-notice>{notice()}</div>
      </Show>
      <Show
        when={source() === 'backend'}
        fallback={
          <Show when={!loading()} fallback={<p class="text-sm text-gray-11">{t('common.loading')}</p>}>
            <Show when={shownRecords().length > 0} fallback={<p class="text-sm text-gray-11">{filtering() ? t('logs.no_match') : t('logs.no_logs')}</p>}>
              <VList data={shownRecords()} class="min-h-0 flex-1" style={{ height: '480px' }} data-record-list>
                {(r) => (
                  <div class="pb-2">
                    <div class={`rounded-lg border px-3 py-2 text-sm ${CARD[r.level] ?? 'border-line bg-gray-1'}`} data-record-level={r.level}>
                      <div class="flex items-center gap-2 text-xs text-gray-11">
                        <span>{new Date(r.timestamp).toLocaleString('zh-CN', { hour12: false })}</span>
                        <span class={`font-semibold ${TONE[r.level] ?? ''}`} data-level-badge>{LEVELS.includes(r.level as LevelFilter) ? t(`logs.level.${r.level}`) : r.level}</span>
                      </div>
                      <div class="mt-1 whitespace-pre-wrap break-words text-gray-12">{r.message}</div>
                      <Show when={r.context && typeof r.context === 'object' && Object.keys(r.context as object).length > 0}>
                        <details class="mt-1 text-xs text-gray-11">
                          <summary>{t('logs.context')}</summary>
                          <pre class="overflow-auto">{JSON.stringify(r.context, null, 2)}</pre>
                        </details>
                      </Show>
                    </div>
                  </div>
                )}
              </VList>
            </Show>
          </Show>
        }
      >
        <div class="flex min-h-0 flex-1 gap-4">
          <div class="w-64 shrink-0 overflow-auto rounded-lg border border-line" data-log-files>
            <div class="border-b border-line px-3 py-2 text-xs font-semibold text-gray-11">{t('logs.files')}</div>
            <Show when={files().length > 0} fallback={<p class="px-3 py-4 text-sm text-gray-11">{t('logs.no_files')}</p>}>
              <For each={files()}>
                {(f) => (
                  <button type="button" data-log-file={f.name} class={`flex w-full flex-col px-3 py-2 text-left text-sm ${selected() === f.name ? 'bg-blue-3' : 'hover:bg-gray-a3'}`} onClick={() => void readFile(f.name)}>
                    <span class="flex items-center gap-1.5 truncate text-gray-12"><FileText size={14} />{f.name}</span>
                    <span class="text-xs text-gray-11">{formatLogSize(f.size)} · {relativeTime(f.modified * 1000)}</span>
                  </button>
                )}
              </For>
            </Show>
          </div>
          <div class="flex min-w-0 flex-1 flex-col rounded-lg border border-line bg-gray-1">
            <Show when={selected()} fallback={<p class="p-4 text-sm text-gray-11">{t('logs.choose_file')}</p>}>
              <Show when={shownLines().length > 0} fallback={<p class="p-4 text-sm text-gray-11">{filtering() ? t('logs.no_match') : t('logs.file_empty')}</p>}>
                <div class="border-b border-line px-3 py-1 text-xs text-gray-11" data-line-count>{t('logs.lines', { count: shownLines().length })}</div>
                <div
                  ref={lineBox}
                  class="relative overflow-auto"
                  style={{ height: `${LINE_VIEW}px` }}
                  onScroll={(e) => setLineTop(e.currentTarget.scrollTop)}
                  data-line-list
                >
                  <div style={{ height: `${shownLines().length * LINE_ROW}px` }} />
                  <Index each={visibleRows()}>
                    {(k) => {
                      const line = () => lines()[shownLines()[k()]] ?? '';
                      const tone = () => lineTone(line());
                      return (
                        <div
                          class={`absolute left-0 whitespace-pre px-3 font-mono text-xs ${tone() ? TONE[tone()!] : 'text-gray-12'}`}
                          style={{ top: `${k() * LINE_ROW}px`, height: `${LINE_ROW}px`, 'line-height': `${LINE_ROW}px` }}
                          data-log-line
                        >
                          {line()}
                        </div>
                      );
                    }}
                  </Index>
                </div>
              </Show>
            </Show>
          </div>
        </div>
      </Show>
    </div>
  );
}
