// What the server is expected to offer, written out by hand from the interface (not read from
// the server's code): the toolsets and the hints hosts act on.
const t = (names) => names.map((n) => `tellwyn_${n}`);

export const TOOLSETS = {
  local: t(['mynumber', 'help']),
  usage: t(['usage', 'usage_daily', 'usage_monthly', 'usage_by_number', 'usage_by_agent']),
  agents: t(['list_agents', 'get_agent', 'list_agent_conversations', 'list_agent_calls']),
  agent_setup: t([
    'list_voices', 'create_agent', 'update_agent', 'delete_agent', 'attach_number', 'detach_number',
  ]),
  numbers: t([
    'list_numbers', 'buy_number', 'get_number', 'release_number', 'list_number_messages',
    'list_number_calls', 'get_contact_card', 'set_contact_card', 'delete_contact_card',
  ]),
  messages: t([
    'send_message', 'react', 'list_conversations', 'get_conversation', 'update_conversation',
    'list_conversation_messages', 'typing', 'set_background', 'clear_background',
  ]),
  calls: t(['list_calls', 'place_call', 'get_call', 'end_call', 'get_transcript']),
  contacts: t(['list_contacts', 'create_contact', 'get_contact', 'update_contact', 'delete_contact']),
  webhooks: t([
    'get_webhook', 'set_webhook', 'delete_webhook', 'list_webhook_deliveries',
    'webhook_delivery_stats', 'test_webhook', 'get_agent_webhook', 'set_agent_webhook',
    'delete_agent_webhook',
  ]),
};

export const ALL = Object.values(TOOLSETS).flat().sort();
export const DEFAULT = ['local', 'usage', 'agents', 'messages', 'calls', 'contacts']
  .flatMap((s) => TOOLSETS[s])
  .sort();

// Tools that only read: they may run without asking.
export const READ_ONLY = new Set([
  ...TOOLSETS.local,
  ...TOOLSETS.usage,
  ...t([
    'list_voices', 'list_agents', 'get_agent', 'list_agent_conversations', 'list_agent_calls',
    'list_numbers', 'get_number', 'list_number_messages', 'list_number_calls', 'get_contact_card',
    'list_conversations', 'get_conversation', 'list_conversation_messages', 'list_calls',
    'get_call', 'get_transcript', 'list_contacts', 'get_contact', 'get_webhook',
    'list_webhook_deliveries', 'webhook_delivery_stats', 'get_agent_webhook',
  ]),
]);

// Tools that destroy something that cannot be had back: every removal and ending a call.
export const DESTRUCTIVE = new Set(
  t([
    'delete_agent', 'detach_number', 'release_number', 'delete_contact_card', 'clear_background',
    'end_call', 'delete_contact', 'delete_webhook', 'delete_agent_webhook',
  ]),
);

// Writes that must not be retried blindly: each call sends, buys, dials or creates again.
export const NOT_IDEMPOTENT = new Set(
  t(['send_message', 'place_call', 'buy_number', 'create_agent', 'create_contact', 'react']),
);

// Tools answered by the app itself, without the broker.
export const LOCAL = new Set(TOOLSETS.local);
