// The dialogs of the session screen: the permission prompt and renaming (the model picker is
// ui/model-picker.tsx).
// Dialogs come from Kobalte, so focus is trapped inside and returns when they close.
import { Dialog, OVERLAY, PANEL } from '../../ui/dialog';
import ShieldAlert from 'lucide-solid/icons/shield-exclamation-point';
import { createEffect, createSignal, on, Show } from 'solid-js';
import { safeStringify } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { messageOf } from '../../lib/errors';
import type { PermissionRecord, PermissionResponse } from '../../lib/permission';

export function PermissionPrompt(props: {
  permission: PermissionRecord | null;
  busy: boolean;
  onRespond: (permission: PermissionRecord, response: PermissionResponse) => void;
}) {
  const { t } = useI18n();
  const patterns = () => {
    const p = (props.permission?.metadata as { patterns?: unknown } | null | undefined)?.patterns;
    return Array.isArray(p) && p.length > 0 ? p.join(', ') : 'N/A';
  };
  const hasDetails = () => {
    const m = props.permission?.metadata;
    return !!m && typeof m === 'object' && Object.keys(m).length > 0;
  };
  return (
    <Dialog open={!!props.permission} modal preventScroll={false}>
      <Dialog.Portal>
        <Dialog.Overlay class={OVERLAY} data-blur-behind />
        <Dialog.Content
          class={PANEL}
          data-permission-prompt
          onEscapeKeyDown={(e) => e.preventDefault()}
          onPointerDownOutside={(e) => e.preventDefault()}
        >
          <Show when={props.permission}>
            {(p) => (
              <>
                <div class="flex items-start gap-3">
                  <div class="rounded-lg bg-amber-3 p-2 text-amber-11">
                    <ShieldAlert size={20} />
                  </div>
                  <div class="min-w-0">
                    <Dialog.Title class="text-base font-semibold text-gray-12">{t('session.permission_required_title')}</Dialog.Title>
                    <Dialog.Description class="mt-0.5 text-sm text-gray-11">
                      {t('session.permission_required_description')}
                    </Dialog.Description>
                  </div>
                </div>
                <dl class="mt-4 grid gap-3 rounded-lg border border-line bg-gray-2 p-3 text-sm">
                  <div>
                    <dt class="text-[11px] font-semibold uppercase tracking-wide text-gray-11">{t('session.permission_label_uppercase')}</dt>
                    <dd class="mt-0.5 break-words text-gray-12" data-permission-title>
                      {p().title || p().tool || 'Unknown'}
                    </dd>
                  </div>
                  <div>
                    <dt class="text-[11px] font-semibold uppercase tracking-wide text-gray-11">{t('session.scope_label_uppercase')}</dt>
                    <dd class="mt-0.5 break-words font-mono text-[13px] text-gray-12">{patterns()}</dd>
                  </div>
                </dl>
                <Show when={hasDetails()}>
                  <details class="mt-3 text-sm">
                    <summary class="cursor-pointer text-gray-11">{t('session.details_label')}</summary>
                    <pre class="sv-pre">{safeStringify(p().metadata)}</pre>
                  </details>
                </Show>
                <div class="mt-5 flex flex-wrap justify-end gap-2">
                  <button type="button" class="sv-btn sv-btn-danger" disabled={props.busy} onClick={() => props.onRespond(p(), 'reject')} data-permission="reject">
                    {t('session.deny')}
                  </button>
                  <button type="button" class="sv-btn sv-btn-secondary" disabled={props.busy} onClick={() => props.onRespond(p(), 'once')} data-permission="once">
                    {t('session.once')}
                  </button>
                  <button type="button" class="sv-btn sv-btn-primary" disabled={props.busy} onClick={() => props.onRespond(p(), 'always')} data-permission="always">
                    {t('session.allow_for_session')}
                  </button>
                </div>
              </>
            )}
          </Show>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog>
  );
}

export function RenameSessionModal(props: {
  open: boolean;
  currentTitle: string;
  onClose: () => void;
  onSave: (title: string) => Promise<void>;
  onFailure: (text: string) => void;
}) {
  const { t } = useI18n();
  const [title, setTitle] = createSignal('');
  const [saving, setSaving] = createSignal(false);
  createEffect(on(() => props.open, (open) => open && setTitle(props.currentTitle)));
  const canSave = () => !saving() && title().trim() !== '' && title().trim() !== props.currentTitle.trim();
  const save = async () => {
    if (!canSave()) return;
    setSaving(true);
    try {
      await props.onSave(title());
      props.onClose();
    } catch (e) {
      props.onFailure(messageOf(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && !saving() && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class={OVERLAY} data-blur-behind />
        <Dialog.Content class={PANEL} data-rename-dialog>
          <Dialog.Title class="text-base font-semibold text-gray-12">{t('session.rename_title')}</Dialog.Title>
          <Dialog.Description class="mt-1 text-sm text-gray-11">{t('session.rename_description')}</Dialog.Description>
          <label class="mt-4 block text-sm font-medium text-gray-12">
            {t('session.rename_label')}
            <input
              class="mt-1.5 w-full rounded-lg border border-line-strong bg-gray-1 px-3 py-2 text-sm text-gray-12 outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
              value={title()}
              placeholder={t('session.rename_placeholder')}
              onInput={(e) => setTitle(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void save();
                }
              }}
              data-rename-input
            />
          </label>
          <div class="mt-5 flex justify-end gap-2">
            <button type="button" class="sv-btn sv-btn-secondary" disabled={saving()} onClick={() => props.onClose()}>
              {t('common.cancel')}
            </button>
            <button type="button" class="sv-btn sv-btn-primary" disabled={!canSave()} onClick={() => void save()} data-rename-save>
              {t('common.save')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog>
  );
}
