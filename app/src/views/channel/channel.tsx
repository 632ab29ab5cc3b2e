// The channel preview: a frame for now.
import { useI18n } from '../../lib/i18n/context';
import { EmptyFrame } from '../../ui/empty-frame';

export function Channel() {
  const { t } = useI18n();
  return <EmptyFrame view="channel" title={t('channel.title')} />;
}
