// The server on its own pipes, without the SDK: what a broken or hostile host can write, and
// how the server ends. Every line it writes must be one JSON-RPC message.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { alive, childrenOf, sleep, spawnRaw, startSandbox, withTimeout } from './fixture.mjs';

let sandbox;
before(async () => {
  sandbox = await startSandbox();
});
after(async () => {
  await sandbox?.stop();
});

const big = (n) => 'x'.repeat(n);
const MB5 = 5 * 1024 * 1024;

// Each case: a line, and what must come back for it: an error with one of `codes` and the id
// `id` (a list when either is allowed), or nothing (`none`). A ping follows every case and
// must be answered.
const cases = [
  { what: 'not JSON', line: 'hello there', codes: [-32700], id: null },
  { what: 'JSON cut short', line: '{"jsonrpc":"2.0","id":1,', codes: [-32700], id: null },
  { what: 'a number', line: '42', codes: [-32600], id: null },
  { what: 'null', line: 'null', codes: [-32600], id: null },
  { what: 'a string', line: '"ping"', codes: [-32600], id: null },
  { what: 'an empty array', line: '[]', codes: [-32600], id: null },
  { what: 'no jsonrpc member', line: '{"id":2,"method":"ping"}', codes: [-32600], id: [2, null] },
  { what: 'jsonrpc 1.0', line: '{"jsonrpc":"1.0","id":3,"method":"ping"}', codes: [-32600], id: [3, null] },
  { what: 'no method', line: '{"jsonrpc":"2.0","id":4}', codes: [-32600], id: [4, null] },
  { what: 'a method that is a number', line: '{"jsonrpc":"2.0","id":5,"method":7}', codes: [-32600], id: [5, null] },
  { what: 'an object id', line: '{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', codes: [-32600], id: null },
  { what: 'an unknown method', line: '{"jsonrpc":"2.0","id":1,"method":"nope"}', codes: [-32601], id: 1 },
  { what: 'resources/list, not served', line: '{"jsonrpc":"2.0","id":6,"method":"resources/list"}', codes: [-32601], id: 6 },
  { what: 'tools/call without params', line: '{"jsonrpc":"2.0","id":7,"method":"tools/call"}', codes: [-32602], id: 7 },
  { what: 'tools/call with array params', line: '{"jsonrpc":"2.0","id":8,"method":"tools/call","params":[]}', codes: [-32602, -32600], id: 8 },
  { what: 'a tool name that is a number', line: '{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":42}}', codes: [-32602], id: 9 },
  { what: 'arguments that are a string', line: '{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"tellwyn_usage","arguments":"x"}}', codes: [-32602], id: 10 },
  { what: 'arguments that are an array', line: '{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"tellwyn_usage","arguments":[1]}}', codes: [-32602], id: 11 },
  { what: 'an unknown tool', line: '{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"tellwyn_nope","arguments":{}}}', codes: [-32602], id: 12 },
  { what: 'an unknown log level', line: '{"jsonrpc":"2.0","id":13,"method":"logging/setLevel","params":{"level":"loud"}}', codes: [-32602], id: 13 },
  { what: 'tools/list with a string cursor param list', line: '{"jsonrpc":"2.0","id":14,"method":"tools/list","params":"x"}', codes: [-32602, -32600], id: [14, null] },
  { what: 'a notification of an unknown method', line: '{"jsonrpc":"2.0","method":"notifications/nope"}', none: true },
  { what: 'a request-like notification', line: '{"jsonrpc":"2.0","method":"tools/list"}', none: true },
  { what: 'a cancellation of nothing', line: '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}}', none: true },
  { what: 'a stray response', line: '{"jsonrpc":"2.0","id":99,"result":{}}', none: true },
  { what: 'a stray error response', line: '{"jsonrpc":"2.0","id":98,"error":{"code":-1,"message":"x"}}', none: true },
  { what: 'a 5 MB line of junk', line: big(MB5), codes: [-32700, -32600], id: null },
  { what: 'a 5 MB string in a request', line: `{"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"tellwyn_usage","arguments":{"pad":"${big(MB5)}"}}}`, any: true },
];

describe('bad input is answered and survived', () => {
  let raw;
  before(async () => {
    raw = await spawnRaw(sandbox);
    const init = await raw.initialize();
    assert.ok(init.result, JSON.stringify(init));
  });
  after(async () => {
    await raw?.close();
  });

  cases.forEach((c, i) => {
    test(c.what, async () => {
      const from = raw.messages.length;
      await raw.send(c.line);
      const pingId = `ping-${i}`;
      await raw.send({ jsonrpc: '2.0', id: pingId, method: 'ping' });
      const pong = await raw.waitFor((m) => m.id === pingId, 10000, from, 'the ping after it');
      assert.deepEqual(pong.result, {}, JSON.stringify(pong));
      await sleep(100);
      const answers = raw.messages.slice(from).filter((m) => m.id !== pingId && m.method !== 'notifications/message');
      const shown = JSON.stringify(answers).slice(0, 1000);
      if (c.none) {
        assert.deepEqual(answers, [], `answered: ${shown}`);
      } else if (c.any) {
        assert.ok(answers.length <= 1, `more than one answer: ${shown}`);
      } else {
        assert.equal(answers.length, 1, `answers: ${shown}`);
        const [a] = answers;
        assert.equal(a.jsonrpc, '2.0', shown);
        assert.ok(a.error, `not an error: ${shown}`);
        assert.ok(c.codes.includes(a.error.code), `code ${a.error.code}, want ${c.codes}: ${shown}`);
        assert.equal(typeof a.error.message, 'string', shown);
        const ids = Array.isArray(c.id) ? c.id : [c.id];
        assert.ok(ids.includes(a.id), `id ${JSON.stringify(a.id)}, want ${JSON.stringify(c.id)}`);
      }
    });
  });

  test('string ids are echoed as they were sent', async () => {
    for (const id of ['s-1', '', 'ü-1', 0, -7, 2 ** 40]) {
      const r = await raw.request(id, 'ping');
      assert.deepEqual(r, { jsonrpc: '2.0', id, result: {} });
    }
  });

  test('many requests in one write are all answered', async () => {
    const ids = Array.from({ length: 200 }, (_, i) => `burst-${i}`);
    const from = raw.messages.length;
    await raw.send(ids.map((id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' })).join('\n'));
    await raw.waitFor((m) => m.id === ids.at(-1), 10000, from, 'the last pong');
    await sleep(100);
    const answered = raw.messages.slice(from).map((m) => m.id);
    assert.deepEqual(answered.sort(), [...ids].sort());
  });

  test('stdout carried JSON-RPC messages only', () => {
    assert.deepEqual(raw.junk.map((l) => l.slice(0, 200)), []);
    for (const m of raw.messages) assert.equal(m?.jsonrpc, '2.0', JSON.stringify(m).slice(0, 200));
  });
});

describe('answers under load', () => {
  // Answers written by the calls' threads while the reading thread answers and logs refusals
  // (to stderr): every request is answered exactly once, on a line of its own. Four servers,
  // 400 rounds each of a call that reaches the app and one refused before it is sent.
  for (let round = 1; round <= 4; round++) {
    test(`each request is answered exactly once (server ${round})`, async () => {
      const raw = await spawnRaw(sandbox);
      try {
        await raw.initialize();
        const from = raw.messages.length;
        const ids = [];
        for (let i = 0; i < 400; i++) {
          ids.push(`a${i}`, `r${i}`);
          await raw.send({ jsonrpc: '2.0', id: `a${i}`, method: 'tools/call', params: { name: 'tellwyn_mynumber', arguments: {} } });
          await (Math.random() < 0.5 ? new Promise((r) => setImmediate(r)) : sleep(Math.random() * 2));
          await raw.send({ jsonrpc: '2.0', id: `r${i}`, method: 'tools/call', params: { name: 'tellwyn_usage_daily', arguments: { days: 0 } } });
        }
        await raw.request('end', 'ping');
        await sleep(200);
        const got = raw.messages.slice(from).map((m) => m.id).filter((id) => id !== 'end');
        const count = new Map();
        for (const id of got) count.set(id, (count.get(id) ?? 0) + 1);
        const twice = [...count].filter(([, n]) => n > 1).map(([id, n]) => `${id} x${n}`);
        const missing = ids.filter((id) => !count.has(id));
        assert.deepEqual({ twice, missing, junk: raw.junk }, { twice: [], missing: [], junk: [] });
      } finally {
        await raw.close();
      }
    });
  }
});

describe('cancellation on the wire', () => {
  test('a cancelled request is never answered, others are', async () => {
    const raw = await spawnRaw(sandbox, ['-toolsets', 'all']);
    try {
      await raw.initialize();
      const t0 = Date.now();
      await raw.send({
        jsonrpc: '2.0',
        id: 'slow',
        method: 'tools/call',
        params: { name: 'tellwyn_get_agent', arguments: { agent_id: 'sandbox:slow=3s' }, _meta: { progressToken: 'tok' } },
      });
      await sleep(300);
      await raw.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'slow', reason: 'test' } });
      const pong = await raw.request('after', 'ping');
      assert.deepEqual(pong.result, {});
      const usage = await raw.request('usage', 'tools/call', { name: 'tellwyn_usage', arguments: {} });
      assert.ok(usage.result && !usage.result.isError, JSON.stringify(usage));
      await sleep(Math.max(0, 4000 - (Date.now() - t0)));
      assert.deepEqual(raw.messages.filter((m) => m.id === 'slow'), [], 'answered after cancellation');
      const lateProgress = raw.messages.filter(
        (m) => m.method === 'notifications/progress' && m.params?.progressToken === 'tok',
      );
      // The first tick would come after 1 s; the call was cancelled at 0.3 s.
      assert.deepEqual(lateProgress, [], 'progress after cancellation');
    } finally {
      await raw.close();
    }
  });
});

describe('ending', () => {
  // The app the server spawned, once a call has made sure it runs.
  async function appOf(raw) {
    const r = await raw.request('warm', 'tools/call', { name: 'tellwyn_mynumber', arguments: {} });
    assert.ok(r.result && !r.result.isError, JSON.stringify(r));
    const kids = childrenOf(raw.child.pid);
    assert.equal(kids.length, 1, `children of the server: ${kids}`);
    return kids[0];
  }

  test('end of input stops the server with status 0, and its app with it', async () => {
    const raw = await spawnRaw(sandbox);
    try {
      await raw.initialize();
      const app = await appOf(raw);
      const t0 = Date.now();
      raw.child.stdin.end();
      const { code, signal } = await withTimeout(raw.exited, 3000, 'the server to exit at end of input');
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, raw.stderr);
      assert.ok(Date.now() - t0 < 2000, `took ${Date.now() - t0} ms`);
      for (let i = 0; i < 30 && alive(app); i++) await sleep(100);
      assert.ok(!alive(app), `the app (pid ${app}) outlived the server`);
      assert.deepEqual(raw.junk, []);
    } finally {
      await raw.close();
    }
  });

  test('end of input with a call in flight still ends promptly with status 0', async () => {
    const raw = await spawnRaw(sandbox, ['-toolsets', 'all']);
    try {
      await raw.initialize();
      const app = await appOf(raw);
      await raw.send({
        jsonrpc: '2.0',
        id: 'slow',
        method: 'tools/call',
        params: { name: 'tellwyn_get_agent', arguments: { agent_id: 'sandbox:slow=3s' } },
      });
      await sleep(200);
      raw.child.stdin.end();
      const { code, signal } = await withTimeout(raw.exited, 5000, 'the server to exit at end of input');
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, raw.stderr);
      for (let i = 0; i < 30 && alive(app); i++) await sleep(100);
      assert.ok(!alive(app), `the app (pid ${app}) outlived the server`);
      assert.deepEqual(raw.junk, []);
    } finally {
      await raw.close();
    }
  });
});
