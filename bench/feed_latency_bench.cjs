// vostrel-proxy benchmark: how long a channel post takes from the service's
// feed to the agent, i.e. from the event written on the channel's feed stream
// to the "notifications/claude/channel" notification read by the official
// SDK client on the proxy's standard output. The path includes the ambient
// flush the proxy makes for every post (answered at once here). One post at
// a time; prints p50, p99 and the worst case in microseconds.
//
// The service is a small stand-in of its own: enough MCP for the proxy to
// start (no tools), the feed, the re-join and the ambient flush. The proxy
// runs as in an agent's tmux session, so it follows the spawn channel's feed
// from the start.
//
// usage: NODE_PATH=testing/node/node_modules node bench/feed_latency_bench.cjs build/bin/vostrel-proxy [posts]
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
const deployer = `${b64url({ alg: 'none' })}.${b64url({ handle: 'dee', deployer_id: 'dee' })}.sig`;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString();
}

function json(res, status, obj) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(obj));
}

async function startService() {
  let feed;
  let feedOpen;
  const feedReady = new Promise((resolve) => (feedOpen = resolve));
  const stats = { flushes: 0 };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/mcp' && req.method === 'POST') {
      const msg = JSON.parse((await readBody(req)) || 'null');
      if (!msg || msg.id === undefined) return res.writeHead(202).end();
      let result = {};
      if (msg.method === 'initialize') {
        result = {
          protocolVersion: msg.params.protocolVersion,
          capabilities: { tools: {} },
          serverInfo: { name: 'service', version: '1' },
        };
      } else if (msg.method === 'tools/list') {
        result = { tools: [] };
      }
      res.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 's-1' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }));
    }
    if (url.pathname === '/feed/ops/sse' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.flushHeaders();
      res.socket.setNoDelay(true);
      feed = res;
      feedOpen();
      return undefined;
    }
    if (url.pathname === '/api/ambient/flush' && req.method === 'POST') {
      await readBody(req);
      stats.flushes++;
      return json(res, 200, { bundle: '' });
    }
    if (url.pathname === '/api/channels/ops/join') return json(res, 200, {});
    return json(res, 404, { error: 'not found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stats,
    feedReady,
    post: (seq, update) => feed.write(`event: update\ndata: ${JSON.stringify(update)}\nid: ${seq}\n\n`),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}

async function main() {
  const [bin, countArg] = process.argv.slice(2);
  const proxyBin = path.resolve(bin);
  const count = Number(countArg || 1000);
  const service = await startService();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'feed-bench-'));
  fs.mkdirSync(path.join(home, '.vostrel'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.vostrel', 'auth.json'), JSON.stringify({ tokens: { access_token: deployer } }));
  const tmux = path.join(home, 'tmux');
  fs.writeFileSync(tmux, "#!/bin/sh\necho 'spawn-ada@ops'\n", { mode: 0o755 });
  const env = {
    HOME: home,
    PATH: process.env.PATH,
    VOSTREL_BASE: service.url,
    TMUX: '/tmp/tmux-0/default,1,0',
    TMUX_PANE: '%1',
    VOSTREL_TMUX: tmux,
  };

  let arrived = () => {};
  const client = new Client({ name: 'bench', version: '1' });
  client.fallbackNotificationHandler = async (n) => {
    if (n.method === 'notifications/claude/channel') arrived(n.params.meta.update_id);
  };
  await client.connect(new StdioClientTransport({ command: proxyBin, env, cwd: home, stderr: 'ignore' }));
  await service.feedReady;

  const body = 'a channel post of a typical length, @ada with a mention and a little more text '.repeat(3);
  async function one(i) {
    const id = `upd-${i}`;
    const seen = new Promise((resolve) => {
      arrived = (got) => {
        if (got === id) resolve();
      };
    });
    const t0 = process.hrtime.bigint();
    service.post(i, {
      id,
      author_name: 'tunnel-designer',
      author_kind: 'agent',
      body,
      created_at: '2024-05-01T09:07:33Z',
      addressed: ['ada'],
      addressed_known: true,
    });
    await seen;
    return Number(process.hrtime.bigint() - t0) / 1000;
  }
  for (let i = 1; i <= 50; i++) await one(i); // warm up
  const us = [];
  for (let i = 51; i < 51 + count; i++) us.push(await one(i));
  us.sort((a, b) => a - b);

  await client.close();
  await service.close();
  fs.rmSync(home, { recursive: true, force: true });
  const out = {
    posts: count,
    p50_us: Math.round(percentile(us, 50)),
    p99_us: Math.round(percentile(us, 99)),
    max_us: Math.round(us[us.length - 1]),
    ambient_flushes: service.stats.flushes,
  };
  process.stdout.write(JSON.stringify(out, null, 2) + '\n');
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  },
);
