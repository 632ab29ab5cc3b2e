// Spreadsheets (xlsx, xls, csv): the file's bytes are read by a worker into sheets of cell texts;
// one tab per sheet, the selected one as a table whose first row is the header. Rows are drawn
// as the reader scrolls towards them.
import { createEffect, createSignal, For, Match, on, onCleanup, Show, Switch } from 'solid-js';
import { readFile } from '../../../ipc/plugins/fs';
import { useI18n } from '../../../lib/i18n/context';
import { fileExtension } from './kinds';
import { createLoad } from './load';
import type { SheetData } from './sheet-types';
import { ErrorView, failureMessage, LoadingOverlay } from './viewer-states';
import { readSheets } from './workers';
import type { ViewerProps } from './file-viewer';

const ROW_STEP = 200;

function SheetTable(props: { sheet: SheetData }) {
  const { t } = useI18n();
  const [shown, setShown] = createSignal(ROW_STEP);
  let sentinel: HTMLDivElement | undefined;
  createEffect(on(() => props.sheet, () => setShown(ROW_STEP)));
  createEffect(() => {
    if (!sentinel || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setShown((n) => Math.min(n + ROW_STEP, props.sheet.rows.length));
    });
    io.observe(sentinel);
    onCleanup(() => io.disconnect());
  });
  const width = () => props.sheet.rows.reduce((m, r) => Math.max(m, r.length), 0);
  return (
    <div class="sv-pv-sheet-scroll">
      <table class="sv-pv-sheet" data-sheet-table>
        <tbody>
          <For each={props.sheet.rows.slice(0, shown())}>
            {(row, i) => (
              <tr classList={{ 'sv-pv-sheet-head': i() === 0 }}>
                <For each={Array.from({ length: width() }, (_, c) => row[c] ?? '')}>{(cell) => <td>{cell}</td>}</For>
              </tr>
            )}
          </For>
        </tbody>
      </table>
      <div ref={sentinel} class="h-4" style={{ display: shown() < props.sheet.rows.length ? 'block' : 'none' }} />
      <Show when={props.sheet.truncated}>
        <p class="sv-pv-note" data-sheet-truncated>
          {t('file_viewer.sheet_truncated', { rows: props.sheet.rows.length })}
        </p>
      </Show>
    </div>
  );
}

export default function SheetViewer(props: ViewerProps) {
  const { t } = useI18n();
  const [selected, setSelected] = createSignal(0);
  const { state, reload } = createLoad(
    () => props.filePath,
    async (path) => {
      try {
        const bytes = await readFile(path);
        const sheets = await readSheets(bytes, fileExtension(props.fileName));
        setSelected(0);
        return sheets;
      } catch (e) {
        console.error('Failed to load Excel file:', e);
        throw e;
      }
    },
  );
  const sheets = () => {
    const s = state();
    return s.status === 'ready' ? s.value : [];
  };
  return (
    <div class="sv-pv-sheet-viewer" data-viewer="excel">
      <Switch>
        <Match when={state().status === 'loading'}>
          <LoadingOverlay text={t('file_viewer.loading.excel')} />
        </Match>
        <Match when={state().status === 'error'}>
          <ErrorView
            title={t('file_viewer.error.load_failed')}
            message={failureMessage((state() as { error: unknown }).error, t('file_viewer.error.excel_failed'))}
            retryLabel={t('file_viewer.retry')}
            onRetry={reload}
          />
        </Match>
        <Match when={state().status === 'ready'}>
          <div class="sv-pv-tabs" role="tablist" data-sheet-tabs>
            <For each={sheets()}>
              {(sheet, i) => (
                <button
                  type="button"
                  role="tab"
                  aria-selected={selected() === i()}
                  classList={{ 'sv-pv-tab': true, 'sv-pv-tab-active': selected() === i() }}
                  onClick={() => setSelected(i())}
                  data-sheet-tab={sheet.name}
                >
                  {sheet.name}
                </button>
              )}
            </For>
          </div>
          <Show when={sheets()[selected()]} keyed>
            {(sheet) => <SheetTable sheet={sheet} />}
          </Show>
        </Match>
      </Switch>
    </div>
  );
}
