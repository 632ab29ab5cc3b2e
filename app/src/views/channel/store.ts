// The channel preview's store: sample chat channels and their messages, in memory only. Every
// message the user sends gets one canned reply a second later; nothing leaves the page.
import { createMemo, createSignal } from 'solid-js';

export interface Channel {
  id: string;
  name: string;
  platform: string;
  icon: string;
  unreadCount: number;
  lastMessage?: string;
  lastMessageTime?: number;
}

export type Sender = { type: 'user'; userId: 'current-user'; userName: 'User' } | { type: 'assistant'; agentId: 'agent-1' };

export interface ChannelMessage {
  id: string;
  channelId: string;
  content: string;
  sender: Sender;
  type: 'text';
  status: 'sent';
  timestamp: number;
}

export interface ChannelType {
  id: string;
  nameZh: string;
  nameEn: string;
  icon: string;
  description: string;
  platform: string;
  bindingAnimation?: string;
}

export const CHANNEL_TYPES: ChannelType[] = [
  { id: 'worklink', nameZh: '工作连', nameEn: 'WorkLink', icon: '📱', description: '团队沟通与机器人消息', platform: 'worklink' },
  { id: 'officehub', nameZh: '办公通', nameEn: 'OfficeHub', icon: '💼', description: '智能移动办公平台', platform: 'officehub' },
];

export const SAMPLE_WORKSPACES = [
  { id: 'ws-1', name: '默认工作区', path: '/Users/user/workspace' },
  { id: 'ws-2', name: '项目A', path: '/Users/user/projects/project-a' },
  { id: 'ws-3', name: '测试环境', path: '/Users/user/test-env' },
];

export const CANNED_REPLY = '这是一条模拟回复（功能尚未完整实现）';
export const REPLY_DELAY_MS = 1000;

export function initialChannels(): Channel[] {
  return [
    { id: '1', name: CHANNEL_TYPES[0].nameEn, platform: CHANNEL_TYPES[0].platform, icon: '📱', unreadCount: 0 },
    { id: '2', name: CHANNEL_TYPES[1].nameEn, platform: CHANNEL_TYPES[1].platform, icon: '💼', unreadCount: 3, lastMessage: '新消息' },
    { id: '3', name: 'ChatMate', platform: 'chatmate', icon: '💬', unreadCount: 1, lastMessage: '你好' },
  ];
}

export function createChannelStore(opts: { now?: () => number; delayMs?: number } = {}) {
  const now = opts.now ?? Date.now;
  const delay = opts.delayMs ?? REPLY_DELAY_MS;
  const [channels, setChannels] = createSignal<Channel[]>(initialChannels());
  const [selectedChannelId, setSelectedChannelId] = createSignal<string | null>(null);
  const [messages, setMessages] = createSignal<ChannelMessage[]>([]);
  const [wizardOpen, setWizardOpen] = createSignal(false);

  const selectedChannel = createMemo(() => channels().find((c) => c.id === selectedChannelId()) ?? null);
  const activeMessages = createMemo(() => {
    const id = selectedChannelId();
    return id === null ? [] : messages().filter((m) => m.channelId === id);
  });
  const patch = (id: string, change: (c: Channel) => Channel) => setChannels((list) => list.map((c) => (c.id === id ? change(c) : c)));

  return {
    channels,
    selectedChannelId,
    messages,
    wizardOpen,
    selectedChannel,
    activeMessages,
    selectChannel: (id: string | null) => setSelectedChannelId(id),
    addChannel: (c: Channel) => setChannels((list) => [...list, c]),
    removeChannel(id: string) {
      setChannels((list) => list.filter((c) => c.id !== id));
      if (selectedChannelId() === id) setSelectedChannelId(null);
    },
    sendMessage(channelId: string, text: string) {
      const at = now();
      setMessages((list) => [
        ...list,
        { id: `msg-${at}`, channelId, content: text, sender: { type: 'user', userId: 'current-user', userName: 'User' }, type: 'text', status: 'sent', timestamp: at },
      ]);
      patch(channelId, (c) => ({ ...c, lastMessage: text, lastMessageTime: at }));
      setTimeout(() => {
        const replyAt = now();
        setMessages((list) => [
          ...list,
          { id: `msg-${replyAt}-assistant`, channelId, content: CANNED_REPLY, sender: { type: 'assistant', agentId: 'agent-1' }, type: 'text', status: 'sent', timestamp: replyAt },
        ]);
        if (selectedChannelId() !== channelId) patch(channelId, (c) => ({ ...c, unreadCount: c.unreadCount + 1 }));
      }, delay);
    },
    openWizard: () => setWizardOpen(true),
    closeWizard: () => setWizardOpen(false),
    completeWizard(typeId: string, workspaceId: string) {
      const type = CHANNEL_TYPES.find((t) => t.id === typeId);
      if (!type) return;
      const id = `channel-${now()}`;
      setChannels((list) => [...list, { id, name: type.nameEn, platform: typeId, icon: type.icon, unreadCount: 0 }]);
      setWizardOpen(false);
      setSelectedChannelId(id);
      console.log('[ChannelStore] Channel added:', { typeId, workspaceId, channelId: id });
    },
  };
}

export type ChannelStore = ReturnType<typeof createChannelStore>;
