// What an artifact's "Open" does: a file the page can show opens in the preview panel; any
// other file goes to the system (its default application on Windows, the file manager
// elsewhere), never run by the page itself.
import { isPreviewable, resolveArtifactPath } from './kinds';

export interface OpenableArtifact {
  id: string;
  name: string;
  path: string;
  size?: string;
}

export interface PreviewRequest<A extends OpenableArtifact = OpenableArtifact> {
  artifact: A;
  path: string;
}

export interface Opener {
  openPath(path: string): Promise<unknown>;
  revealItemInDir(path: string): Promise<unknown>;
}

export interface OpenArtifactDeps<A extends OpenableArtifact> {
  workspaceDir: string | null | undefined;
  openPreview: (request: PreviewRequest<A>) => void;
  /** Shows a notice; the caller clears it after `OPEN_NOTICE_MS`. */
  notify: (text: string) => void;
  t: (key: string) => string;
  desktop: boolean;
  windows: boolean;
  /** The opener plugin, loaded on first use. */
  loadOpener: () => Promise<Opener>;
}

export const OPEN_NOTICE_MS = 3000;

export type OpenOutcome = 'missing-path' | 'preview' | 'desktop-only' | 'opened' | 'revealed' | 'failed';

function failureText(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e.trim() !== '') return e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string' && (e as { message: string }).message) {
    return (e as { message: string }).message;
  }
  return fallback;
}

export async function openArtifact<A extends OpenableArtifact>(artifact: A, deps: OpenArtifactDeps<A>): Promise<OpenOutcome> {
  const path = resolveArtifactPath(artifact.path, deps.workspaceDir);
  if (path === null) {
    deps.notify(deps.t('session.artifact_path_missing'));
    return 'missing-path';
  }
  if (isPreviewable(artifact.name)) {
    deps.openPreview({ artifact, path });
    return 'preview';
  }
  if (!deps.desktop) {
    deps.notify(deps.t('session.desktop_only'));
    return 'desktop-only';
  }
  try {
    const opener = await deps.loadOpener();
    if (deps.windows) {
      await opener.openPath(path);
      deps.notify(deps.t('session.opened_toast'));
      return 'opened';
    }
    await opener.revealItemInDir(path);
    deps.notify(deps.t('session.revealed_toast'));
    return 'revealed';
  } catch (e) {
    deps.notify(failureText(e, deps.t('session.open_failed')));
    return 'failed';
  }
}
