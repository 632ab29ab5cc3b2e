// The built-in suggestions of the plugins and MCP tabs.
export interface GuideStep {
  title: string;
  description: string;
  command?: string;
  note?: string;
  url?: string;
  path?: string;
}

export interface SuggestedPlugin {
  name: string;
  packageName: string;
  description: string;
  tags: string[];
  aliases?: string[];
  installMode: 'simple' | 'guided';
  steps?: GuideStep[];
}

const BROWSER_PACKAGE = '@dovuduvo-ai/dovuduvo-browser';

export const suggestedPlugins: SuggestedPlugin[] = [
  {
    name: 'dovuduvo-scheduler',
    packageName: 'dovuduvo-scheduler',
    description: 'Run scheduled jobs with the DovuDuvo scheduler plugin.',
    tags: ['automation', 'jobs'],
    installMode: 'simple',
  },
  {
    name: 'dovuduvo-browser',
    packageName: BROWSER_PACKAGE,
    description: 'Browser automation with a local extension + native host.',
    tags: ['browser', 'extension'],
    aliases: ['dovuduvo-browser'],
    installMode: 'guided',
    steps: [
      {
        title: 'Run the installer',
        description: 'Installs the extension + native host and prepares the local broker.',
        command: `bunx ${BROWSER_PACKAGE}@latest install`,
        note: `Use: npx ${BROWSER_PACKAGE}@latest install`,
      },
      {
        title: 'Load the extension',
        description: 'Open chrome://extensions, enable Developer mode, click Load unpacked, and select the extension folder.',
        url: 'chrome://extensions',
        path: '~/.velka-browser/extension',
      },
      { title: 'Pin the extension', description: 'Pin DovuDuvo Browser Automation in your browser toolbar.' },
      { title: 'Add plugin to config', description: 'Click Add to write the package into your configuration.' },
    ],
  },
];

export interface QuickConnectEntry {
  name: string;
  description: string;
  url: string;
  oauth: boolean;
}

export const quickConnect: QuickConnectEntry[] = [
  { name: 'Notion', description: 'Pages, databases, and project docs in sync.', url: 'https://mcp.notion.com/mcp', oauth: true },
  { name: 'Linear', description: 'Plan sprints and ship tickets faster.', url: 'https://mcp.linear.app/mcp', oauth: true },
  { name: 'Sentry', description: 'Track releases and resolve production errors.', url: 'https://mcp.sentry.dev/mcp', oauth: true },
  { name: 'Stripe', description: 'Inspect payments, invoices, and subscriptions.', url: 'https://mcp.stripe.com', oauth: true },
  { name: 'HubSpot', description: 'CRM notes, companies, and pipeline status.', url: 'https://mcp.hubspot.com/anthropic', oauth: true },
  { name: 'Context7', description: 'Search product docs with richer context.', url: 'https://mcp.context7.com/mcp', oauth: false },
];

/** The outside tool's page on MCP servers. */
export const MCP_DOCS_URL = 'https://dovuduvo.ai/docs/mcp-servers';
