// Shared fixture of the MCP end-to-end tests: a tellwyn-sandbox on a loopback port, and
// `tellwyn-call mcp` started against it either by the official SDK client (startServer) or as a
// bare child process that the test writes lines to (spawnRaw).
//
// The programs come from TELLWYN_CALL, TELLWYN_APP and TELLWYN_SANDBOX (set by ctest), else from
// the build folder next to this one.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '../../build');
export const CALL = process.env.TELLWYN_CALL || join(build, 'tools/tellwyn-call/tellwyn-call');
export const APP = process.env.TELLWYN_APP || join(build, 'cmd/tellwyn-app/tellwyn-app');
export const SANDBOX =
  process.env.TELLWYN_SANDBOX || join(build, 'tools/tellwyn-sandbox/tellwyn-sandbox');
for (const p of [CALL, APP, SANDBOX]) {
  if (!existsSync(p)) throw new Error(`fixture: ${p} is missing (build it, or set TELLWYN_*)`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// withTimeout rejects with a message naming what was awaited when p takes longer than ms.
export function withTimeout(p, ms, what) {
  let timer;
  const t = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([p, t]).finally(() => clearTimeout(timer));
}

// The tool list that `tellwyn-call schema mcp` publishes, by name: what the server must offer.
let schemaCache;
export function publishedTools() {
  if (!schemaCache) {
    const out = spawnSyncText(CALL, ['schema', 'mcp']);
    schemaCache = new Map(JSON.parse(out).tools.map((t) => [t.name, t]));
  }
  return schemaCache;
}

export function programVersion() {
  return spawnSyncText(CALL, ['-version']).trim().split(/\s+/).pop();
}

function spawnSyncText(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
}

// The sandbox and a directly started app do not read their input, so a test process that dies
// before its after() hooks would leave them running; the servers end with their input.
const strays = new Set();
process.on('exit', () => {
  for (const child of strays) child.kill('SIGKILL');
});
function killAtExit(child) {
  strays.add(child);
  child.on('exit', () => strays.delete(child));
}

// startSandbox starts tellwyn-sandbox on a free loopback port. `requests` collects its request
// log ({method, path, status}), which shows what reached the broker.
export async function startSandbox() {
  const child = spawn(SANDBOX, ['-listen', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  killAtExit(child);
  const requests = [];
  const log = [];
  const exited = once(child, 'exit');
  const url = await withTimeout(
    new Promise((resolveUrl, reject) => {
      child.on('error', reject);
      exited.then(([code]) => reject(new Error(`tellwyn-sandbox exited (${code}): ${log.join('\n')}`)));
      createInterface({ input: child.stderr }).on('line', (line) => {
        log.push(line);
        const l = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
        if (l) resolveUrl(l[1]);
        const r = /tellwyn-sandbox: (GET|POST|PUT|PATCH|DELETE) (\S+) (\d{3}) /.exec(line);
        if (r) requests.push({ method: r[1], path: r[2], status: Number(r[3]) });
      });
    }),
    10000,
    'tellwyn-sandbox to listen',
  );
  return {
    url,
    broker: `${url}/io.karvo.tellwyn`,
    requests,
    // The sandbox logs a request after answering it. mark() waits for the log to catch up with
    // the answers already received and gives a position in it; since(mark) the requests logged
    // after that position, once the log has caught up again.
    async mark() {
      await sleep(150);
      return requests.length;
    },
    async since(mark) {
      await sleep(150);
      return requests.slice(mark);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

// A transport that hands every message to the SDK's stdio transport and keeps a copy of what
// went each way, so that tests can see what the SDK hides (a late answer to a cancelled request,
// progress without a token, the initialize result). `rewrite` may change an outgoing message.
class RecordingTransport {
  constructor(inner, rewrite) {
    this.inner = inner;
    this.rewrite = rewrite;
    this.received = [];
    this.sent = [];
  }
  async start() {
    this.inner.onmessage = (m, extra) => {
      this.received.push(m);
      this.onmessage?.(m, extra);
    };
    this.inner.onerror = (e) => this.onerror?.(e);
    this.inner.onclose = () => this.onclose?.();
    return this.inner.start();
  }
  async send(message, options) {
    const m = this.rewrite ? this.rewrite(message) : message;
    this.sent.push(m);
    return this.inner.send(m, options);
  }
  async close() {
    return this.inner.close();
  }
}

// serverArgs is the command line of `tellwyn-call mcp` for a state folder: the app spawned with
// an identity in that folder, unless `where` says otherwise (such as ['-socket', PATH]).
function serverArgs(dir, args, where) {
  return ['mcp', ...(where ?? ['-spawn', APP, '-identity', join(dir, 'id.json')]), ...args];
}

async function stateDir() {
  const dir = await mkdtemp(join(tmpdir(), 'tellwyn-mcp-'));
  await mkdir(join(dir, 'home'));
  return dir;
}

function serverEnv(dir, sandbox) {
  return { PATH: process.env.PATH, HOME: join(dir, 'home'), TELLWYN_BACKEND_URL: sandbox.broker };
}

// startServer starts `tellwyn-call mcp ARGS` through the SDK's StdioClientTransport and connects
// a Client to it. options: args (the guards), where (how to reach the app, instead of -spawn),
// capabilities (of the client), setup(client) called before connecting (request handlers),
// rewrite(message) applied to outgoing messages.
// The session keeps `errors` (what the SDK reported through onerror: a line that is not JSON-RPC,
// an answer to an id it no longer waits for, progress for an unknown token) and `stderr`.
export async function startServer(sandbox, options = {}) {
  const { args = [], where, capabilities = {}, setup, rewrite } = options;
  const dir = await stateDir();
  const stdio = new StdioClientTransport({
    command: CALL,
    args: serverArgs(dir, args, where),
    env: serverEnv(dir, sandbox),
    stderr: 'pipe',
  });
  const session = { dir, stderr: '', errors: [] };
  stdio.stderr.on('data', (d) => {
    session.stderr += d;
  });
  const transport = new RecordingTransport(stdio, rewrite);
  const client = new Client({ name: 'tellwyn-mcp-tests', version: '1.0.0' }, { capabilities });
  client.onerror = (e) => session.errors.push(e);
  setup?.(client);
  try {
    await withTimeout(client.connect(transport), 15000, 'initialize');
  } catch (e) {
    await client.close().catch(() => {});
    await rm(dir, { recursive: true, force: true });
    e.message += `\nserver stderr:\n${session.stderr}`;
    throw e;
  }
  return Object.assign(session, {
    client,
    transport,
    received: transport.received,
    sent: transport.sent,
    async close() {
      await client.close();
      await rm(dir, { recursive: true, force: true });
    },
  });
}

// withServer runs fn with a connected server and closes it afterwards, whatever happens; it
// fails when the SDK reported something on the side (a non-JSON line, an answer to an id it no
// longer waits for, progress for an unknown token).
export async function withServer(sandbox, options, fn) {
  const s = await startServer(sandbox, options);
  try {
    await fn(s);
    assert.deepEqual(s.errors.map(String), [], 'the SDK reported protocol errors');
  } finally {
    await s.close();
  }
}

// Messages of a session that are notifications of one method.
export function notificationsOf(session, method) {
  return session.received.filter((m) => m.method === method && m.id === undefined);
}

// text of a tools/call result: its only content block, which must be text.
export function textOf(result) {
  if (!Array.isArray(result.content) || result.content.length !== 1) {
    throw new Error(`expected one content block, got ${JSON.stringify(result)}`);
  }
  const [block] = result.content;
  if (block.type !== 'text' || typeof block.text !== 'string') {
    throw new Error(`expected a text block, got ${JSON.stringify(block)}`);
  }
  return block.text;
}

// spawnRaw starts `tellwyn-call mcp ARGS` as a plain child process. Every stdout line is parsed
// as JSON into `messages` (a line that does not parse goes to `junk`); send writes one line.
export async function spawnRaw(sandbox, args = [], where = undefined) {
  const dir = await stateDir();
  const child = spawn(CALL, serverArgs(dir, args, where), {
    env: serverEnv(dir, sandbox),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const raw = { dir, child, messages: [], junk: [], stderr: '', waiters: [] };
  raw.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  child.stdin.on('error', () => {}); // a server that exits early is reported by the test, not EPIPE
  child.stderr.on('data', (d) => {
    raw.stderr += d;
  });
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
    try {
      raw.messages.push(JSON.parse(line));
    } catch {
      raw.junk.push(line);
    }
    raw.waiters = raw.waiters.filter((w) => !w());
  });
  raw.send = (msg) =>
    new Promise((r) => {
      const line = typeof msg === 'string' ? msg : JSON.stringify(msg);
      if (child.stdin.write(line + '\n')) r();
      else child.stdin.once('drain', r);
    });
  // waitFor resolves with the first message (from index `from` on) that pred accepts.
  raw.waitFor = (pred, ms = 10000, from = 0, what = 'a message') =>
    withTimeout(
      new Promise((r) => {
        const check = () => {
          const m = raw.messages.slice(from).find(pred);
          if (m) r(m);
          return m !== undefined;
        };
        if (!check()) raw.waiters.push(check);
      }),
      ms,
      `${what}; received so far: ${JSON.stringify(raw.messages.slice(from)).slice(0, 2000)}\nstderr: ${raw.stderr.slice(-2000)}`,
    );
  raw.request = async (id, method, params) => {
    const from = raw.messages.length;
    await raw.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    return raw.waitFor((m) => m.id === id && !('method' in m), 10000, from, `the answer to ${id}`);
  };
  raw.initialize = async (protocolVersion = '2025-11-25') => {
    const res = await raw.request(0, 'initialize', {
      protocolVersion,
      capabilities: {},
      clientInfo: { name: 'raw', version: '0' },
    });
    await raw.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return res;
  };
  raw.close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.stdin.end();
      const done = await Promise.race([raw.exited, sleep(3000)]);
      if (!done) {
        child.kill('SIGKILL');
        await raw.exited;
      }
    }
    await rm(dir, { recursive: true, force: true });
  };
  return raw;
}

// startApp runs tellwyn-app on a socket of its own, against the sandbox, for -socket.
export async function startApp(sandbox) {
  const dir = await stateDir();
  const socket = join(dir, 'app.sock');
  const child = spawn(APP, ['-socket', socket, '-identity', join(dir, 'id.json')], {
    env: serverEnv(dir, sandbox),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  killAtExit(child);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = once(child, 'exit');
  for (let i = 0; !existsSync(socket); i++) {
    if (i > 100 || child.exitCode !== null) throw new Error(`tellwyn-app did not listen: ${stderr}`);
    await sleep(50);
  }
  return {
    socket,
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// childrenOf lists the pids of a process's children (Linux /proc).
export function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// alive tells whether a pid is still a running (not zombie) process.
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch {
    return false;
  }
}
