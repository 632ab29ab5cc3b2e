// The one place that names the parts views show of each other (view-parts.ts).
import { CalendarDrawer } from '../views/calendar/drawer';
import { LogsTab } from '../views/logs/logs-tab';
import { McpTab } from '../views/mcp/mcp-tab';
import { PluginsTab } from '../views/plugins/plugins-tab';
import { SchedulerTab } from '../views/scheduler/scheduler-tab';
import { SettingsTab } from '../views/settings/settings-tab';
import { SkillsTab } from '../views/skills/skills-tab';
import { TemplateEditorModal, TemplatesTab } from '../views/templates/templates-tab';
import { WorkspaceSwitchButton } from '../views/workspaces/components';
import { WorkspaceDialogs, createWorkspaceDialogsState } from '../views/workspaces/dialogs';
import type { ViewParts } from './view-parts';

export const viewParts: ViewParts = {
  tabs: {
    templates: TemplatesTab,
    settings: SettingsTab,
    scheduler: SchedulerTab,
    skills: SkillsTab,
    logs: LogsTab,
    plugins: PluginsTab,
    mcp: McpTab,
  },
  CalendarDrawer,
  TemplateEditorModal,
  WorkspaceSwitchButton,
  WorkspaceDialogs,
  createWorkspaceDialogsState,
};
