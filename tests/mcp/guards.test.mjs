// Which tools a server offers (-toolsets, -read-only, -allow, -deny), that a tool it does not
// offer cannot be called, and that a guard it cannot read stops it from starting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { ALL, DEFAULT, READ_ONLY, TOOLSETS } from './catalog.mjs';
import { spawnRaw, startSandbox, startServer, withTimeout } from './fixture.mjs';

let sandbox;
before(async () => {
  sandbox = await startSandbox();
});
after(async () => {
  await sandbox?.stop();
});

const sorted = (names) => [...new Set(names)].sort();
const isDelete = (n) => n.startsWith('tellwyn_delete_');

// Each case: the guards, and the exact tool list they must give.
const cases = [
  { args: [], want: DEFAULT },
  { args: ['-toolsets', 'all'], want: ALL },
  { args: ['-toolsets', 'usage'], want: sorted(TOOLSETS.usage) },
  { args: ['-toolsets', 'agents,numbers'], want: sorted([...TOOLSETS.agents, ...TOOLSETS.numbers]) },
  { args: ['-toolsets', 'agent_setup'], want: sorted(TOOLSETS.agent_setup) },
  { args: ['-read-only'], want: DEFAULT.filter((n) => READ_ONLY.has(n)) },
  { args: ['-toolsets', 'all', '-read-only'], want: ALL.filter((n) => READ_ONLY.has(n)) },
  { args: ['-toolsets', 'all', '-deny', 'delete_*'], want: ALL.filter((n) => !isDelete(n)) },
  { args: ['-toolsets', 'all', '-deny', 'tellwyn_delete_*,buy_number'], want: ALL.filter((n) => !isDelete(n) && n !== 'tellwyn_buy_number') },
  { args: ['-allow', 'buy_number'], want: sorted([...DEFAULT, 'tellwyn_buy_number']) },
  { args: ['-allow', 'tellwyn_buy_number'], want: sorted([...DEFAULT, 'tellwyn_buy_number']) },
  { args: ['-toolsets', 'usage', '-allow', '*_agent'], want: sorted([...TOOLSETS.usage, ...ALL.filter((n) => n.endsWith('_agent'))]) },
  { args: ['-read-only', '-allow', 'place_call'], want: DEFAULT.filter((n) => READ_ONLY.has(n)) },
  { args: ['-read-only', '-allow', 'list_voices'], want: sorted([...DEFAULT.filter((n) => READ_ONLY.has(n)), 'tellwyn_list_voices']) },
  { args: ['-allow', 'buy_number', '-deny', 'buy_number'], want: DEFAULT },
  { args: ['-toolsets', 'none', '-allow', 'usage,help'], want: ['tellwyn_help', 'tellwyn_usage'] },
  { args: ['-deny', 'send_message,place_call'], want: DEFAULT.filter((n) => n !== 'tellwyn_send_message' && n !== 'tellwyn_place_call') },
];

describe('tool lists', () => {
  for (const { args, want } of cases) {
    test(`${args.join(' ') || '(no guards)'} lists ${want.length} tools`, async () => {
      const s = await startServer(sandbox, { args });
      try {
        const { tools } = await s.client.listTools();
        const names = tools.map((t) => t.name);
        const extra = names.filter((n) => !want.includes(n));
        const missing = want.filter((n) => !names.includes(n));
        assert.deepEqual({ extra, missing }, { extra: [], missing: [] });
        assert.deepEqual(names, want, 'not sorted by name');
        if (args.includes('-read-only')) {
          for (const t of tools) assert.equal(t.annotations?.readOnlyHint, true, t.name);
        }
      } finally {
        await s.close();
      }
    });
  }
});

describe('tools not offered cannot be called', () => {
  const calls = [
    { args: ['-read-only'], name: 'tellwyn_send_message', arguments: { agent_id: 'a', to_number: '+14155550100', body: 'hi' } },
    { args: ['-read-only', '-allow', 'place_call'], name: 'tellwyn_place_call', arguments: { agentId: 'a', toNumber: '+14155550100' } },
    { args: ['-toolsets', 'all', '-deny', 'delete_*'], name: 'tellwyn_delete_contact', arguments: { contact_id: 'contact_000001' } },
    { args: ['-toolsets', 'usage'], name: 'tellwyn_mynumber', arguments: {} },
    { args: [], name: 'tellwyn_buy_number', arguments: { country: 'US' } },
  ];
  for (const { args, name, arguments: a } of calls) {
    test(`${name} under ${args.join(' ') || '(no guards)'} is invalid params, never sent`, async () => {
      const s = await startServer(sandbox, { args });
      try {
        const mark = await sandbox.mark();
        await assert.rejects(s.client.callTool({ name, arguments: a }), (e) => {
          assert.ok(e instanceof McpError, String(e));
          assert.equal(e.code, -32602, e.message);
          return true;
        });
        assert.deepEqual(await sandbox.since(mark), []);
      } finally {
        await s.close();
      }
    });
  }
});

describe('guards that cannot be read stop the server', () => {
  const bad = [
    ['-toolsets', 'bogus'],
    ['-limit', 'usage=x'],
    ['-limit', 'usage=1/fortnight'],
    ['-limit', 'usage'],
    ['-timeout', 'soon'],
    ['-connections', '0'],
    ['-frobnicate'],
  ];
  for (const args of bad) {
    test(`${JSON.stringify(args.join(' '))} is refused at start`, async () => {
      const raw = await spawnRaw(sandbox, args);
      try {
        const { code } = await withTimeout(raw.exited, 5000, 'the server to exit');
        assert.notEqual(code, 0, 'exit status');
        assert.notEqual(raw.stderr.trim(), '', 'no message on stderr');
        assert.deepEqual(raw.messages, [], 'wrote to stdout');
      } finally {
        await raw.close();
      }
    });
  }
});
