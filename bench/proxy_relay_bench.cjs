// vostrel-proxy side by side with a direct client, one upstream, one run.
//
// The official SDK client talks to one local SDK streamable-HTTP upstream
// (a child process, so that the client's event loop never serves it) either
// straight ("direct") or through the built proxy on its standard input and
// output ("proxy"). Rounds alternate the two, so that a machine whose load
// changes during the run slows both alike; every figure is a median over all
// rounds. Measures:
//
//   start            start to the initialize reply (direct: a new client's
//                    connect; proxy: starting the process and connecting)
//   call             one small tool call at a time, wall time per call
//   relay CPU        the proxy process's user+system time per sequential call
//   calls/s          16 calls in flight for a fixed number of calls
//   1 MiB, 3 MiB     a tool whose result carries that much text
//   RSS              the proxy's resident memory after the small calls, and
//                    at rest after all of them
//
// and what bounds a relayed call from below, measured in the same run:
//
//   upstream alone   the same call as a plain keep-alive HTTP POST whose
//                    answer is read whole but not parsed; for calls/s, 16
//                    such POSTs in flight (what the upstream itself serves)
//   stdio alone      the SDK client against a stdio server that answers
//                    from memory with one write (what reading the answer
//                    from a pipe costs the client)
//
// usage:
//   NODE_PATH=testing/node/node_modules node bench/proxy_relay_bench.cjs build/bin/vostrel-proxy \
//     [--rounds 5] [--calls 200] [--json]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const MiB = 1 << 20;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

function b64url(obj) {
  return Buffer.from(JSON.stringify(obj)).toString('base64url');
}

function makeJWT(claims) {
  return `${b64url({ alg: 'none', typ: 'JWT' })}.${b64url(claims)}.sig`;
}

// ---------------------------------------------------------------------------
// The upstream: run as `node proxy_relay_bench.cjs --serve-upstream`. The
// proxy tests' SDK stand-in of the service, with one more tool: blob
// ({"bytes": n}: n bytes of text with the quotes, tabs and newlines of source
// code). It accepts the agent token, and resolves "ada" to it for callers
// with the deployer token.

const deployer = makeJWT({ handle: 'dee', deployer_id: 'dee' });
const ada = makeJWT({ handle: 'ada', deployer_id: 'dee' });

function blobText(n) {
  const line = 'const x = "value";\tfoo(bar, \'baz\'); // a line of source\n';
  return line.repeat(Math.ceil(n / line.length)).slice(0, n);
}

async function serveUpstream() {
  const { startUpstream } = require('../src/proxy/e2e/upstream.cjs');
  const blobs = new Map();
  const blob = (args) => {
    const n = Number(args.bytes) || 0;
    if (!blobs.has(n)) blobs.set(n, blobText(n));
    return { content: [{ type: 'text', text: blobs.get(n) }] };
  };
  const upstream = await startUpstream({
    bearers: [ada],
    deployer,
    agents: { ada },
    extraTools: [{ name: 'blob', description: 'n bytes of text', inputSchema: { type: 'object' } }],
    handlers: { blob },
  });
  process.stdout.write(`${upstream.url}\n`);
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

// A stdio MCP server that answers from memory: run as
// `node proxy_relay_bench.cjs --serve-stdio`. Each tools/call gets the blob
// result (or the echo) as one line, written at once.
async function serveStdio() {
  let buf = '';
  const results = new Map();
  const answer = (msg) => {
    if (msg.id === undefined) return;
    let result;
    if (msg.method === 'initialize') {
      result = { protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'mem', version: '1' } };
    } else if (msg.method === 'tools/call' && msg.params.name === 'blob') {
      const n = Number(msg.params.arguments?.bytes) || 0;
      if (!results.has(n)) results.set(n, JSON.stringify({ content: [{ type: 'text', text: blobText(n) }] }));
      process.stdout.write(`{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"result":${results.get(n)}}\n`);
      return;
    } else {
      result = { content: [{ type: 'text', text: JSON.stringify(msg.params?.arguments ?? null) }] };
    }
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }) + '\n');
  };
  process.stdin.on('data', (d) => {
    buf += d;
    for (let nl; (nl = buf.indexOf('\n')) >= 0; ) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line.trim()) answer(JSON.parse(line));
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

// ---------------------------------------------------------------------------
// The bench.

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// A plain keep-alive HTTP client of the upstream's MCP endpoint: one
// session, each call a POST whose answer is read whole and not parsed.
async function rawSession(url, token) {
  const http = require('node:http');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  const endpoint = new URL(url + '/mcp');
  let session = '';
  let nextId = 1;
  const post = (body) =>
    new Promise((resolve, reject) => {
      const headers = {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${token}`,
      };
      if (session) Object.assign(headers, { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' });
      const req = http.request(endpoint, { method: 'POST', agent, headers }, (res) => {
        if (res.headers['mcp-session-id']) session = res.headers['mcp-session-id'];
        let n = 0;
        res.on('data', (c) => (n += c.length));
        res.on('end', () => resolve(n));
      });
      req.on('error', reject);
      req.end(JSON.stringify(body));
    });
  await post({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  await post({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return {
    callTool: (req) => post({ jsonrpc: '2.0', id: nextId++, method: 'tools/call', params: req }),
    close: () => agent.destroy(),
  };
}

function cpuMs(pid) {
  // utime and stime (fields 14 and 15) in clock ticks, threads that ended included.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function startUpstreamProcess() {
  const child = spawn(process.execPath, [__filename, '--serve-upstream'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: process.env,
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`upstream exited ${code}`)));
  });
  return { url, stop: () => child.stdin.end() };
}

async function main() {
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

  const proxyBin = path.resolve(process.argv[2]);
  const rounds = Number(option('--rounds', 5));
  const calls = Number(option('--calls', 200));
  const parallelCalls = Number(option('--parallel-calls', 800));
  const bigCalls = Number(option('--big-calls', 6));
  const starts = Number(option('--starts', 4));
  const asJSON = process.argv.includes('--json');

  const upstream = await startUpstreamProcess();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-bench-'));
  fs.mkdirSync(path.join(home, '.vostrel'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.vostrel', 'auth.json'), JSON.stringify({ tokens: { access_token: deployer } }));
  const env = { HOME: home, PATH: process.env.PATH, VOSTREL_BASE: upstream.url, VOSTREL_AGENT: 'ada' };

  const connectDirect = async () => {
    const c = new Client({ name: 'bench', version: '1' });
    await c.connect(
      new StreamableHTTPClientTransport(new URL(upstream.url + '/mcp'), {
        requestInit: { headers: { Authorization: `Bearer ${ada}` } },
      }),
    );
    return c;
  };
  const connectStdio = async (command, args, childEnv) => {
    const transport = new StdioClientTransport({ command, args, env: childEnv, cwd: home, stderr: 'ignore' });
    const c = new Client({ name: 'bench', version: '1' });
    await c.connect(transport);
    return { client: c, pid: transport.pid };
  };
  const connectProxy = () => connectStdio(proxyBin, [], env);

  const small = { name: 'echo', arguments: { say: 'benchmark payload', n: 1 } };
  const blob = (bytes) => ({ name: 'blob', arguments: { bytes } });
  const timed = async (client, req) => {
    const t0 = nowMs();
    const r = await client.callTool(req, undefined, { timeout: 120000 });
    if (!r || (typeof r !== 'number' && !Array.isArray(r.content))) throw new Error('no result');
    return nowMs() - t0;
  };
  const throughput = async (client, n) => {
    let next = 0;
    const t0 = nowMs();
    const worker = async () => {
      while (next < n) {
        next++;
        await client.callTool(small);
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
    return (n * 1000) / (nowMs() - t0);
  };

  const m = {
    start: { direct: [], proxy: [] },
    call: { direct: [], proxy: [] },
    rate: { direct: [], proxy: [], upstream: [] },
    mib1: { direct: [], proxy: [], upstream: [], stdio: [] },
    mib3: { direct: [], proxy: [], upstream: [], stdio: [] },
  };
  let cpuTotal = 0;
  let cpuCalls = 0;

  const direct = await connectDirect();
  const proxy = await connectProxy();
  const raw = await rawSession(upstream.url, ada);
  const mem = await connectStdio(process.execPath, [__filename, '--serve-stdio'], { PATH: process.env.PATH });
  // Warm every path (connections, the upstream's JIT) before measuring.
  for (let i = 0; i < 50; i++) {
    await direct.callTool(small);
    await proxy.client.callTool(small);
    await raw.callTool(small);
  }
  let proxyCalls = 50;
  let rssSmall = 0;
  let smallCalls = 0;

  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < starts; i++) {
      let t0 = nowMs();
      const d = await connectDirect();
      m.start.direct.push(nowMs() - t0);
      await d.close();
      t0 = nowMs();
      const p = await connectProxy();
      m.start.proxy.push(nowMs() - t0);
      await p.client.close();
    }

    for (let i = 0; i < calls; i++) m.call.direct.push(await timed(direct, small));
    const cpu0 = cpuMs(proxy.pid);
    for (let i = 0; i < calls; i++) m.call.proxy.push(await timed(proxy.client, small));
    cpuTotal += cpuMs(proxy.pid) - cpu0;
    cpuCalls += calls;
    proxyCalls += calls;

    m.rate.direct.push(await throughput(direct, parallelCalls));
    m.rate.proxy.push(await throughput(proxy.client, parallelCalls));
    m.rate.upstream.push(await throughput(raw, parallelCalls));
    proxyCalls += parallelCalls;
    if (r === 0) {
      // Small calls only so far; then warm the large results' path.
      await new Promise((resolve) => setTimeout(resolve, 500));
      rssSmall = rssKiB(proxy.pid);
      smallCalls = proxyCalls;
      await direct.callTool(blob(MiB));
      await proxy.client.callTool(blob(MiB));
      await raw.callTool(blob(MiB));
      await mem.client.callTool(blob(MiB));
      proxyCalls++;
    }

    for (const [key, bytes] of [['mib1', MiB], ['mib3', 3 * MiB]]) {
      for (let i = 0; i < bigCalls; i++) {
        m[key].direct.push(await timed(direct, blob(bytes)));
        m[key].proxy.push(await timed(proxy.client, blob(bytes)));
        m[key].upstream.push(await timed(raw, blob(bytes)));
        m[key].stdio.push(await timed(mem.client, blob(bytes)));
      }
      proxyCalls += bigCalls;
    }
  }
  // At rest: the proxy hands the memory of large answers back once its
  // output has been idle for 2 s.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const rss = rssKiB(proxy.pid);
  await direct.close();
  await proxy.client.close();
  await mem.client.close();
  raw.close();
  upstream.stop();
  fs.rmSync(home, { recursive: true, force: true });

  const med = (xs) => median(xs);
  const cpu = cpuTotal / cpuCalls;
  const rows = [
    ['start -> initialize reply, p50 (ms)', med(m.start.direct), med(m.start.proxy)],
    ['call, p50 (ms)', med(m.call.direct), med(m.call.proxy)],
    ['relay CPU per call, sequential (ms)', null, cpu],
    ['calls/s, 16 in flight', med(m.rate.direct), med(m.rate.proxy)],
    ['1 MiB tool result, p50 (ms)', med(m.mib1.direct), med(m.mib1.proxy)],
    ['3 MiB tool result, p50 (ms)', med(m.mib3.direct), med(m.mib3.proxy)],
    [`RSS after ${smallCalls} small calls (MB)`, null, rssSmall / 1024],
    [`RSS at rest after all ${proxyCalls} calls, large results included (MB)`, null, rss / 1024],
  ];
  // What no relay over stdio can beat: the upstream's own time for the call
  // plus the client's reading of the answer from a pipe; for calls/s, the
  // upstream's own rate.
  const bounds = [
    ['calls/s, 16 in flight', med(m.rate.upstream), null, med(m.rate.upstream), med(m.rate.direct)],
    ...[
      ['1 MiB tool result, p50 (ms)', m.mib1],
      ['3 MiB tool result, p50 (ms)', m.mib3],
    ].map(([what, x]) => [what, med(x.upstream), med(x.stdio), med(x.upstream) + med(x.stdio), med(x.direct)]),
  ];
  const added = med(m.call.proxy) - med(m.call.direct);
  const num = (x, d = 3) => (x === null ? null : Number(x.toFixed(d)));
  const out = {
    rounds,
    upstream_calls_per_round: { sequential: calls, parallel: parallelCalls, big: bigCalls, starts },
    load_average: os.loadavg().map((x) => Number(x.toFixed(1))),
    measures: rows.map(([what, d, p]) => ({
      measure: what,
      direct: num(d),
      proxy: num(p),
      ratio_to_direct: d === null ? null : num(p / d, 2),
    })),
    added_latency_per_call_ms: num(added),
    bounds: bounds.map(([what, u, st, b, d]) => ({
      measure: what,
      upstream_alone: num(u),
      stdio_alone: num(st),
      bound: num(b),
      bound_ratio_to_direct: num(b / d, 2),
    })),
  };
  if (asJSON) {
    process.stdout.write(JSON.stringify(out, null, 2) + '\n');
    return;
  }
  const fmt = (x) => (x === null ? '—' : x < 10 ? x.toFixed(3) : x.toFixed(1));
  const lines = [
    `${rounds} rounds alternating direct and proxy; medians; load average ${out.load_average.join(' ')}`,
    '',
    '| measure | direct | vostrel-proxy | ratio to direct |',
    '| --- | --- | --- | --- |',
    ...rows.map(([what, d, p]) => `| ${what} | ${fmt(d)} | ${fmt(p)} | ${d === null ? '—' : (p / d).toFixed(2)} |`),
    `| added latency per call, p50 (ms) | — | ${added >= 0 ? '+' : ''}${added.toFixed(3)} | — |`,
    '',
    'What bounds a relay over stdio, same run:',
    '',
    '| measure | upstream alone | stdio alone | bound | bound / direct |',
    '| --- | --- | --- | --- | --- |',
    ...bounds.map(([what, u, st, b, d]) => `| ${what} | ${fmt(u)} | ${fmt(st)} | ${fmt(b)} | ${(b / d).toFixed(2)} |`),
  ];
  process.stdout.write(lines.join('\n') + '\n');
}

const run = process.argv[2] === '--serve-upstream' ? serveUpstream : process.argv[2] === '--serve-stdio' ? serveStdio : main;
run().then(
  () => {
    if (!process.argv[2].startsWith('--serve-')) process.exit(0);
  },
  (e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  },
);
