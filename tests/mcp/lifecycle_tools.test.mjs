// The session and the tools, as the official SDK client sees them: initialize, ping, tools/list
// and tools/call with its three kinds of outcome (a reply, a tool error, a protocol error).
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { ALL, DESTRUCTIVE, LOCAL, NOT_IDEMPOTENT, READ_ONLY } from './catalog.mjs';
import {
  alive,
  APP,
  programVersion,
  publishedTools,
  spawnRaw,
  startApp,
  startSandbox,
  startServer,
  textOf,
  withServer,
  withTimeout,
} from './fixture.mjs';

let sandbox;
before(async () => {
  sandbox = await startSandbox();
});
after(async () => {
  await sandbox?.stop();
});

const session = (options, fn) => withServer(sandbox, options, fn);

describe('initialize', () => {
  test('names the server, its version and its capabilities', () =>
    session({}, async ({ client, received }) => {
      const info = client.getServerVersion();
      assert.equal(info.name, 'tellwyn-call', JSON.stringify(info));
      assert.equal(info.version, programVersion(), JSON.stringify(info));
      const caps = client.getServerCapabilities();
      assert.equal(typeof caps.tools, 'object', `capabilities ${JSON.stringify(caps)}`);
      assert.equal(typeof caps.logging, 'object', `capabilities ${JSON.stringify(caps)}`);
      // Claiming what it does not serve would send hosts to methods that fail.
      for (const absent of ['resources', 'prompts', 'completions']) {
        assert.equal(caps[absent], undefined, `claims ${absent}: ${JSON.stringify(caps)}`);
      }
      assert.equal(received[0].result.protocolVersion, '2025-11-25');
    }));

  // The SDK always asks for its newest revision; older hosts are played by rewriting the
  // initialize request on its way out.
  const revisions = [
    { asked: '2025-11-25', answered: '2025-11-25' },
    { asked: '2025-06-18', answered: '2025-06-18' },
    { asked: '2025-03-26', answered: '2025-03-26' },
    { asked: '2024-11-05', answered: '2024-11-05' },
    { asked: '2024-10-07', answered: '2025-11-25' },
    { asked: '2099-01-01', answered: '2025-11-25' },
  ];
  for (const { asked, answered } of revisions) {
    test(`a client asking for ${asked} is answered ${answered} and served`, () => {
      const rewrite = (m) =>
        m.method === 'initialize' ? { ...m, params: { ...m.params, protocolVersion: asked } } : m;
      return session({ rewrite }, async ({ client, received }) => {
        assert.equal(received[0].result.protocolVersion, answered);
        const r = await client.callTool({ name: 'tellwyn_usage', arguments: {} });
        assert.ok(!r.isError, textOf(r));
      });
    });
  }

  test('ping answers an empty object', () =>
    session({}, async ({ client, received }) => {
      assert.deepEqual(await client.ping(), {});
      const pong = received.at(-1);
      assert.deepEqual(pong.result, {}, JSON.stringify(pong));
    }));
});

describe('tools/list', () => {
  let s;
  let tools;
  before(async () => {
    s = await startServer(sandbox, { args: ['-toolsets', 'all'] });
    ({ tools } = await s.client.listTools());
  });
  after(async () => {
    await s?.close();
  });

  test('lists every tool once, sorted by name', () => {
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, ALL);
    assert.deepEqual(names, [...publishedTools().keys()].sort(), 'differs from `tellwyn-call schema mcp`');
  });

  test('each tool has a title, a description and the published input schema, no output schema', () => {
    const published = publishedTools();
    for (const tool of tools) {
      assert.ok(typeof tool.title === 'string' && tool.title.trim() !== '', `${tool.name}: title ${tool.title}`);
      assert.equal(typeof tool.description, 'string', tool.name);
      assert.ok(tool.description.length > 20, `${tool.name}: description ${tool.description}`);
      assert.deepEqual(tool.inputSchema, published.get(tool.name).inputSchema, tool.name);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      const closed = tool.name !== 'tellwyn_update_agent';
      assert.equal(tool.inputSchema.additionalProperties === false, closed, `${tool.name}: additionalProperties`);
      assert.equal(tool.outputSchema, undefined, `${tool.name} has an outputSchema`);
    }
  });

  test('annotations tell hosts what each tool does', () => {
    const wrong = [];
    for (const { name, annotations: a } of tools) {
      const readOnly = READ_ONLY.has(name);
      const want = {
        readOnlyHint: readOnly,
        destructiveHint: DESTRUCTIVE.has(name),
        openWorldHint: !LOCAL.has(name),
      };
      if (readOnly) want.idempotentHint = true;
      if (NOT_IDEMPOTENT.has(name)) want.idempotentHint = false;
      const got = {};
      for (const k of Object.keys(want)) got[k] = a?.[k];
      // readOnlyHint and destructiveHint are written out: a missing destructiveHint means true.
      if (JSON.stringify(got) !== JSON.stringify(want)) wrong.push(`${name}: got ${JSON.stringify(a)} want ${JSON.stringify(want)}`);
      if (a && typeof a.idempotentHint !== 'boolean') wrong.push(`${name}: idempotentHint missing`);
    }
    assert.deepEqual(wrong, []);
  });
});

describe('tools/call', () => {
  let s;
  before(async () => {
    s = await startServer(sandbox, { args: ['-allow', 'buy_number,get_agent'] });
  });
  after(async () => {
    await s?.close();
    assert.deepEqual(s?.errors.map(String), [], 'the SDK reported protocol errors');
  });
  const call = (name, args = {}) => s.client.callTool({ name, arguments: args });

  test('a reply is the app JSON as text and as structured content', async () => {
    const r = await call('tellwyn_usage');
    assert.ok(!r.isError, textOf(r));
    const parsed = JSON.parse(textOf(r));
    assert.deepEqual(r.structuredContent, parsed);
    assert.equal(parsed.budget.remaining, '5.00');
  });

  test('local tools answer without the broker', async () => {
    const mark = await sandbox.mark();
    const mine = await call('tellwyn_mynumber');
    assert.ok(!mine.isError, textOf(mine));
    assert.deepEqual(mine.structuredContent, { entries: [] });
    const help = await call('tellwyn_help');
    assert.ok(!help.isError, textOf(help));
    assert.equal(help.structuredContent.backend, sandbox.broker, 'the app was not given the broker URL');
    assert.deepEqual(await sandbox.since(mark), []);
  });

  test('arguments reach the broker as given', async () => {
    const daily = await call('tellwyn_usage_daily', { days: 3 });
    assert.equal(daily.structuredContent?.days?.length, 3, textOf(daily));
    // Quotes, a backslash, a control character and text beyond ASCII must survive the trip.
    const name = 'Ada "Zoë" \\ Lovelace\t😀';
    const made = await call('tellwyn_create_contact', { name, phoneNumber: '+14155550123' });
    assert.ok(!made.isError, textOf(made));
    const contact = made.structuredContent.contact ?? made.structuredContent;
    assert.ok(contact.id, `no contact id in ${textOf(made)}`);
    assert.equal(contact.name, name, textOf(made));
    const got = await call('tellwyn_get_contact', { contact_id: contact.id });
    assert.ok(!got.isError, textOf(got));
    assert.equal((got.structuredContent.contact ?? got.structuredContent).name, name, textOf(got));
  });

  // Arguments are held to the tool's schema before anything is sent.
  const refused = [
    { name: 'tellwyn_buy_number', args: { country: 'US', agent_id: 'x' }, field: 'agent_id', why: 'unknown field' },
    { name: 'tellwyn_buy_number', args: {}, field: 'country', why: 'missing required field' },
    { name: 'tellwyn_get_contact', args: {}, field: 'contact_id', why: 'missing required path field' },
    { name: 'tellwyn_usage_daily', args: { days: 0 }, field: 'days', why: 'below the minimum' },
    { name: 'tellwyn_usage_daily', args: { days: '3' }, field: 'days', why: 'a string for an integer' },
    { name: 'tellwyn_usage_daily', args: { days: 2.5 }, field: 'days', why: 'a fraction for an integer' },
    { name: 'tellwyn_usage_by_agent', args: { period: 'decade' }, field: 'period', why: 'not one of the choices' },
    { name: 'tellwyn_send_message', args: { agent_id: 'a', to_number: '+14155550100' }, field: 'body', why: 'missing body' },
  ];
  for (const { name, args, field, why } of refused) {
    test(`${name} ${JSON.stringify(args)} (${why}) is a tool error and is not sent`, async () => {
      const mark = await sandbox.mark();
      const r = await call(name, args);
      assert.equal(r.isError, true, JSON.stringify(r));
      assert.match(textOf(r), new RegExp(field));
      assert.match(textOf(r), /nothing was sent/);
      assert.deepEqual(await sandbox.since(mark), []);
    });
  }

  test('the budget is untouched by refused purchases', async () => {
    const r = await call('tellwyn_usage');
    assert.equal(r.structuredContent.budget.spent, '0.00', textOf(r));
  });

  const brokerErrors = [
    { args: { agent_id: 'agent_999999' }, status: '404' },
    { args: { agent_id: 'sandbox:503' }, status: '503' },
  ];
  for (const { args, status } of brokerErrors) {
    test(`a broker ${status} is a tool error naming it`, async () => {
      const r = await call('tellwyn_get_agent', args);
      assert.equal(r.isError, true, JSON.stringify(r));
      assert.match(textOf(r), new RegExp(status));
      assert.equal(r.structuredContent, undefined, 'an error carries no structured content');
    });
  }

  const notOffered = [
    { name: 'tellwyn_nope', why: 'unknown' },
    { name: 'tellwyn_create_agent', why: 'in a toolset not chosen' },
    { name: 'tellwyn.usage', why: 'the method name, not the tool name' },
    { name: '', why: 'empty' },
  ];
  for (const { name, why } of notOffered) {
    test(`calling ${JSON.stringify(name)} (${why}) is invalid params`, async () => {
      const mark = await sandbox.mark();
      await assert.rejects(call(name, { name: 'Ada' }), (e) => {
        assert.ok(e instanceof McpError, String(e));
        assert.equal(e.code, -32602, e.message);
        return true;
      });
      assert.deepEqual(await sandbox.since(mark), []);
    });
  }
});

describe('where the app is', () => {
  test('-manifest gives the spawned app its version', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'tellwyn-manifest-'));
    try {
      const manifest = join(dir, 'manifest.json');
      await writeFile(manifest, JSON.stringify({ name: 'tellwyn', app_version: '9.8.7' }));
      const s = await startServer(sandbox, {
        where: ['-spawn', APP, '-identity', join(dir, 'id.json'), '-manifest', manifest],
      });
      try {
        const help = await s.client.callTool({ name: 'tellwyn_help', arguments: {} });
        assert.equal(help.structuredContent?.version, '9.8.7', textOf(help));
      } finally {
        await s.close();
      }
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('-socket serves a running app and leaves it running', async () => {
    const app = await startApp(sandbox);
    try {
      for (let round = 1; round <= 2; round++) {
        const s = await startServer(sandbox, { where: ['-socket', app.socket] });
        try {
          const r = await s.client.callTool({ name: 'tellwyn_usage', arguments: {} });
          assert.ok(!r.isError, `session ${round}: ${textOf(r)}`);
        } finally {
          await s.close();
        }
        assert.ok(alive(app.child.pid), `the app was stopped by session ${round}`);
      }
    } finally {
      await app.stop();
    }
  });

  test('an app that cannot be reached is a usage error at start (status 2)', async () => {
    const raw = await spawnRaw(sandbox, [], ['-socket', '/nonexistent/app.sock']);
    try {
      const { code } = await withTimeout(raw.exited, 5000, 'the server to exit');
      assert.equal(code, 2, raw.stderr);
      assert.match(raw.stderr, /app\.sock/);
      assert.deepEqual(raw.messages, []);
    } finally {
      await raw.close();
    }
  });
});
