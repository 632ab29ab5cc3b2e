// The parts of one view that another shows: each tab the dashboard lists beside its own two, the
// calendar drawer and the template editor over the dashboard, and the workspace chip and dialogs
// of the dashboard and the session screen. Views never import each other; the root names these
// parts once (view-parts-table.ts) and the views read them from this context.
import type { CalendarDrawer } from '../views/calendar/drawer';
import type { LogsTab } from '../views/logs/logs-tab';
import type { McpTab } from '../views/mcp/mcp-tab';
import type { PluginsTab } from '../views/plugins/plugins-tab';
import type { SchedulerTab } from '../views/scheduler/scheduler-tab';
import type { SettingsTab } from '../views/settings/settings-tab';
import type { SkillsTab } from '../views/skills/skills-tab';
import type { TemplateEditorModal, TemplatesTab } from '../views/templates/templates-tab';
import type { WorkspaceSwitchButton } from '../views/workspaces/components';
import type { WorkspaceDialogs, createWorkspaceDialogsState } from '../views/workspaces/dialogs';
import { storeContext } from '../lib/store';

export interface ViewParts {
  tabs: {
    templates: typeof TemplatesTab;
    settings: typeof SettingsTab;
    scheduler: typeof SchedulerTab;
    skills: typeof SkillsTab;
    logs: typeof LogsTab;
    plugins: typeof PluginsTab;
    mcp: typeof McpTab;
  };
  CalendarDrawer: typeof CalendarDrawer;
  TemplateEditorModal: typeof TemplateEditorModal;
  WorkspaceSwitchButton: typeof WorkspaceSwitchButton;
  WorkspaceDialogs: typeof WorkspaceDialogs;
  /** The open flags of the workspace dialogs, one set for each view that shows them. */
  createWorkspaceDialogsState: typeof createWorkspaceDialogsState;
}

export const [ViewPartsProvider, useViewParts] = storeContext<ViewParts>('View parts');
