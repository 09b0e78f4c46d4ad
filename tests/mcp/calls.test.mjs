// Calls in flight, through the official SDK client: several at once, cancelled, reporting
// progress, logged, timed out, limited, and held for the person's consent (elicitation).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ElicitRequestSchema, LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { notificationsOf, sleep, startSandbox, textOf, withServer } from './fixture.mjs';

let sandbox;
before(async () => {
  sandbox = await startSandbox();
});
after(async () => {
  await sandbox?.stop();
});

const session = (options, fn) => withServer(sandbox, options, fn);

// A call the sandbox holds for 3 s, then answers 404.
const SLOW = { name: 'tellwyn_get_agent', arguments: { agent_id: 'sandbox:slow=3s' } };
// Progress comes each second; an answer at 2.5 s does not meet a tick. (The SDK runs
// notification handlers a microtask later than response handlers, so a tick read in the same
// chunk as the answer is reported as progress for an unknown token.)
const SLOW_PROGRESS = { name: 'tellwyn_get_agent', arguments: { agent_id: 'sandbox:slow=2500ms' } };
const USAGE = { name: 'tellwyn_usage', arguments: {} };
const ALL = ['-toolsets', 'all'];
const usageRequests = (reqs) => reqs.filter((r) => r.path.endsWith('/v1/usage')).length;

describe('calls in flight', () => {
  test('a fast call is not held behind a slow one', () =>
    session({ args: ALL }, async ({ client }) => {
      const t0 = Date.now();
      const order = [];
      const slow = client.callTool(SLOW).then((r) => (order.push('slow'), r));
      const fast = client.callTool(USAGE).then((r) => (order.push(`fast after ${Date.now() - t0} ms`), r));
      const [s, f] = await Promise.all([slow, fast]);
      assert.equal(order.length, 2);
      assert.match(order[0], /^fast/, `order: ${order}`);
      assert.ok(Date.now() - t0 >= 2900, 'the slow call was not slow');
      assert.ok(!f.isError, textOf(f));
      assert.equal(s.isError, true, textOf(s));
      assert.match(textOf(s), /404/);
    }));

  test('-connections 1 holds the second call until the first is answered', () =>
    session({ args: [...ALL, '-connections', '1'] }, async ({ client }) => {
      const t0 = Date.now();
      const slow = client.callTool(SLOW);
      const fast = client.callTool(USAGE).then((r) => ({ r, at: Date.now() - t0 }));
      const [, f] = await Promise.all([slow, fast]);
      assert.ok(!f.r.isError, textOf(f.r));
      assert.ok(f.at >= 2900, `the second call was answered after ${f.at} ms, beside the first`);
    }));

  test('a cancelled call gets no answer and the session goes on', () =>
    session({ args: ALL }, async ({ client, sent, received }) => {
      const abort = new AbortController();
      setTimeout(() => abort.abort('the person changed their mind'), 300);
      await assert.rejects(client.callTool(SLOW, undefined, { signal: abort.signal }));
      const id = sent.find((m) => m.method === 'tools/call').id;
      assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === id));
      const next = await client.callTool(USAGE);
      assert.ok(!next.isError, textOf(next));
      await sleep(3500); // past the moment the broker answered the cancelled call
      assert.deepEqual(received.filter((m) => m.id === id), [], 'answered a cancelled request');
      assert.deepEqual(notificationsOf({ received }, 'notifications/progress'), []);
    }));

  test('progress is reported while a call runs, and only when asked for', () =>
    session({ args: ALL }, async ({ client, received }) => {
      const t0 = Date.now();
      const seen = [];
      const r = await client.callTool(SLOW_PROGRESS, undefined, {
        onprogress: (p) => seen.push({ ...p, at: Date.now() - t0 }),
      });
      const done = Date.now() - t0;
      assert.equal(r.isError, true); // the 404 after the wait
      assert.ok(seen.length >= 1, 'no progress in 2.5 s');
      assert.ok(seen[0].at >= 500, `first progress after ${seen[0].at} ms`);
      for (const p of seen) assert.ok(p.at < done, `progress after the result: ${JSON.stringify(p)}`);
      for (let i = 1; i < seen.length; i++) {
        assert.ok(seen[i].progress > seen[i - 1].progress, `progress must increase: ${JSON.stringify(seen)}`);
      }
      const before = notificationsOf({ received }, 'notifications/progress').length;
      await client.callTool(SLOW_PROGRESS);
      assert.equal(notificationsOf({ received }, 'notifications/progress').length, before, 'progress without a token');
    }));

  test('the per-call wait is -timeout', () =>
    session({ args: [...ALL, '-timeout', '1s'] }, async ({ client }) => {
      const t0 = Date.now();
      const r = await client.callTool(SLOW);
      const took = Date.now() - t0;
      assert.equal(r.isError, true, JSON.stringify(r));
      assert.ok(took < 2500, `answered after ${took} ms`);
      assert.match(textOf(r), /time|deadline/i);
      const next = await client.callTool(USAGE);
      assert.ok(!next.isError, textOf(next));
    }));
});

describe('logging', () => {
  const LEVELS = ['debug', 'info', 'notice', 'warning', 'error', 'critical', 'alert', 'emergency'];

  test('at debug, a call is logged with the tool name', () =>
    session({}, async ({ client }) => {
      const logs = [];
      client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params));
      await client.setLoggingLevel('debug');
      const r = await client.callTool(USAGE);
      assert.ok(!r.isError, textOf(r));
      await sleep(100);
      assert.ok(logs.some((l) => JSON.stringify(l).includes('tellwyn_usage')), `logs: ${JSON.stringify(logs)}`);
      for (const l of logs) assert.ok(LEVELS.includes(l.level), JSON.stringify(l));
    }));

  test('nothing below the level set is sent', () =>
    session({}, async ({ client }) => {
      const logs = [];
      client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params));
      await client.setLoggingLevel('error');
      await client.callTool(USAGE);
      await client.callTool({ name: 'tellwyn_get_contact', arguments: { contact_id: 'contact_999999' } });
      await sleep(100);
      const below = logs.filter((l) => LEVELS.indexOf(l.level) < LEVELS.indexOf('error'));
      assert.deepEqual(below, []);
    }));
});

describe('limits', () => {
  const cases = [
    { limit: 'usage=1', allowed: 1 },
    { limit: 'usage=2/h', allowed: 2 },
    { limit: 'tellwyn_usage=1,send_message=5/m', allowed: 1 },
  ];
  for (const { limit, allowed } of cases) {
    test(`-limit ${limit} lets ${allowed} through, then refuses without sending`, () =>
      session({ args: ['-limit', limit] }, async ({ client }) => {
        const mark = await sandbox.mark();
        for (let i = 0; i < allowed; i++) {
          const r = await client.callTool(USAGE);
          assert.ok(!r.isError, `call ${i + 1}: ${textOf(r)}`);
        }
        const over = await client.callTool(USAGE);
        assert.equal(over.isError, true, JSON.stringify(over));
        assert.match(textOf(over), /limit/);
        assert.match(textOf(over), new RegExp(limit.split(',')[0].replace(/^tellwyn_/, '(tellwyn_)?')));
        assert.equal(usageRequests(await sandbox.since(mark)), allowed);
        const other = await client.callTool({ name: 'tellwyn_usage_daily', arguments: { days: 1 } });
        assert.ok(!other.isError, `another tool is not limited: ${textOf(other)}`);
      }));
  }
});

describe('limits under load', () => {
  // Calls made at once race for the last allowances; each must be answered exactly once (the
  // SDK reports a second answer to an id through onerror). Four fresh servers, 20 calls each.
  for (let round = 1; round <= 4; round++) {
    test(`-limit usage=2 lets exactly 2 of 20 calls made at once through (server ${round})`, () =>
      session({ args: ['-limit', 'usage=2'] }, async ({ client, received }) => {
        const mark = await sandbox.mark();
        const results = await Promise.all(Array.from({ length: 20 }, () => client.callTool(USAGE)));
        const through = results.filter((r) => !r.isError);
        assert.equal(through.length, 2, JSON.stringify(results.map(textOf)));
        for (const r of results.filter((r) => r.isError)) assert.match(textOf(r), /limit/);
        assert.equal(usageRequests(await sandbox.since(mark)), 2);
        const answers = received.filter((m) => m.id !== undefined && m.method === undefined).map((m) => m.id);
        const twice = answers.filter((id, i) => answers.indexOf(id) !== i);
        assert.deepEqual(twice, [], 'ids answered more than once');
      }));
  }
});

describe('confirmations', () => {
  // What the person answers, and whether the call then goes through.
  const answers = [
    { what: 'accepts', answer: { action: 'accept', content: { confirm: true } }, through: true },
    { what: 'declines', answer: { action: 'decline' }, through: false },
    { what: 'cancels', answer: { action: 'cancel' }, through: false },
    { what: 'accepts with confirm false', answer: { action: 'accept', content: { confirm: false } }, through: false },
  ];
  for (const { what, answer, through } of answers) {
    test(`the person ${what}: ${through ? 'the call goes through' : 'nothing is sent'}`, () => {
      const asked = [];
      const setup = (client) =>
        client.setRequestHandler(ElicitRequestSchema, (req) => {
          asked.push(req.params);
          return answer;
        });
      return session({ args: ['-confirm', 'usage'], capabilities: { elicitation: {} }, setup }, async ({ client }) => {
        const mark = await sandbox.mark();
        const r = await client.callTool(USAGE);
        assert.equal(asked.length, 1, `elicitations: ${JSON.stringify(asked)}`);
        const [q] = asked;
        assert.match(q.message, /usage/);
        assert.equal(q.requestedSchema.type, 'object');
        assert.deepEqual(Object.keys(q.requestedSchema.properties), ['confirm']);
        assert.equal(q.requestedSchema.properties.confirm.type, 'boolean');
        const sent = usageRequests(await sandbox.since(mark));
        if (through) {
          assert.ok(!r.isError, textOf(r));
          assert.equal(r.structuredContent.budget.remaining, '5.00');
          assert.equal(sent, 1);
        } else {
          assert.equal(r.isError, true, JSON.stringify(r));
          assert.match(textOf(r), /nothing was sent/);
          assert.equal(sent, 0);
        }
      });
    });
  }

  test('a host that fails the elicitation sends nothing', () => {
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, () => {
        throw new Error('the host fell over');
      });
    return session({ args: ['-confirm', 'usage'], capabilities: { elicitation: {} }, setup }, async ({ client }) => {
      const mark = await sandbox.mark();
      const r = await client.callTool(USAGE);
      assert.equal(r.isError, true, JSON.stringify(r));
      assert.equal(usageRequests(await sandbox.since(mark)), 0);
    });
  });

  test('without the elicitation capability a confirmed tool is refused, unasked', () =>
    session({ args: ['-confirm', 'usage'] }, async ({ client, received }) => {
      const mark = await sandbox.mark();
      const r = await client.callTool(USAGE);
      assert.equal(r.isError, true, JSON.stringify(r));
      assert.match(textOf(r), /confirm/);
      assert.equal(usageRequests(await sandbox.since(mark)), 0);
      assert.deepEqual(received.filter((m) => m.method === 'elicitation/create'), []);
    }));

  test('two confirmations at once are told apart', () => {
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, async (req) => {
        // tellwyn_usage is asked first and answered last, and declined; usage_daily accepted.
        if (req.params.message.includes('usage_daily')) return { action: 'accept', content: { confirm: true } };
        await sleep(500);
        return { action: 'decline' };
      });
    return session(
      { args: ['-confirm', 'usage,usage_daily'], capabilities: { elicitation: {} }, setup },
      async ({ client }) => {
        const mark = await sandbox.mark();
        const plain = client.callTool(USAGE);
        await sleep(50);
        const daily = client.callTool({ name: 'tellwyn_usage_daily', arguments: { days: 2 } });
        const [p, d] = await Promise.all([plain, daily]);
        assert.equal(p.isError, true, textOf(p));
        assert.match(textOf(p), /declined/);
        assert.ok(!d.isError, textOf(d));
        assert.equal(d.structuredContent.days.length, 2);
        const reqs = await sandbox.since(mark);
        assert.equal(usageRequests(reqs), 0);
        assert.equal(reqs.filter((r) => r.path.includes('/v1/usage/daily')).length, 1);
      },
    );
  });

  test('other calls go on while the person is asked', () => {
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, async () => {
        await sleep(1500);
        return { action: 'accept', content: { confirm: true } };
      });
    return session({ args: ['-confirm', 'usage'], capabilities: { elicitation: {} }, setup }, async ({ client }) => {
      const t0 = Date.now();
      const order = [];
      const held = client.callTool(USAGE).then((r) => (order.push('held'), r));
      const free = client.callTool({ name: 'tellwyn_mynumber', arguments: {} }).then((r) => (order.push(`free after ${Date.now() - t0} ms`), r));
      const [h, f] = await Promise.all([held, free]);
      assert.match(order[0], /^free/, `order: ${order}`);
      assert.ok(!h.isError, textOf(h));
      assert.ok(!f.isError, textOf(f));
    });
  });

  test('a call cancelled while the person is asked is never sent nor answered', () => {
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, async () => {
        await sleep(1000);
        return { action: 'accept', content: { confirm: true } };
      });
    return session(
      { args: ['-confirm', 'usage'], capabilities: { elicitation: {} }, setup },
      async ({ client, sent, received }) => {
        const mark = await sandbox.mark();
        const abort = new AbortController();
        setTimeout(() => abort.abort('never mind'), 300);
        await assert.rejects(client.callTool(USAGE, undefined, { signal: abort.signal }));
        const id = sent.find((m) => m.method === 'tools/call').id;
        await sleep(1500); // past the person's late consent
        assert.deepEqual(received.filter((m) => m.id === id), [], 'answered a cancelled request');
        assert.equal(usageRequests(await sandbox.since(mark)), 0, 'sent after the call was cancelled');
        const next = await client.callTool({ name: 'tellwyn_mynumber', arguments: {} });
        assert.ok(!next.isError, textOf(next));
      },
    );
  });

  test('tools not named in -confirm run without asking', () => {
    const asked = [];
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, (req) => {
        asked.push(req.params);
        return { action: 'decline' };
      });
    return session({ args: ['-confirm', 'send_message'], capabilities: { elicitation: {} }, setup }, async ({ client }) => {
      const r = await client.callTool(USAGE);
      assert.ok(!r.isError, textOf(r));
      assert.deepEqual(asked, []);
    });
  });

  test('send_message is held for consent, and sent once given', () => {
    const asked = [];
    const setup = (client) =>
      client.setRequestHandler(ElicitRequestSchema, (req) => {
        asked.push(req.params);
        return { action: 'accept', content: { confirm: true } };
      });
    return session(
      { args: ['-confirm', 'send_message', '-allow', 'create_agent'], capabilities: { elicitation: {} }, setup },
      async ({ client }) => {
        const agent = await client.callTool({ name: 'tellwyn_create_agent', arguments: { name: 'Ada' } });
        assert.ok(!agent.isError, textOf(agent));
        const agentId = agent.structuredContent.id ?? agent.structuredContent.agent?.id;
        assert.deepEqual(asked, [], 'create_agent was not to be confirmed');
        const mark = await sandbox.mark();
        const r = await client.callTool({
          name: 'tellwyn_send_message',
          arguments: { agent_id: agentId, to_number: '+14155550100', body: 'hello from the tests' },
        });
        assert.equal(asked.length, 1);
        assert.match(asked[0].message, /send_message/);
        // The sandbox may refuse the text (an agent without a number); what matters is that the
        // call reached the broker once consent was given.
        assert.ok(!/nothing was sent/.test(textOf(r)), textOf(r));
        const posts = (await sandbox.since(mark)).filter((q) => q.method === 'POST' && q.path.endsWith('/v1/messages'));
        assert.equal(posts.length, 1, textOf(r));
      },
    );
  });
});
