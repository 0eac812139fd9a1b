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
//   RSS              the proxy's resident memory after the calls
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

// ---------------------------------------------------------------------------
// The bench.

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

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
  const connectProxy = async () => {
    const transport = new StdioClientTransport({ command: proxyBin, env, cwd: home, stderr: 'ignore' });
    const c = new Client({ name: 'bench', version: '1' });
    await c.connect(transport);
    return { client: c, pid: transport.pid };
  };

  const small = { name: 'echo', arguments: { say: 'benchmark payload', n: 1 } };
  const blob = (bytes) => ({ name: 'blob', arguments: { bytes } });
  const timed = async (client, req) => {
    const t0 = nowMs();
    const r = await client.callTool(req, undefined, { timeout: 120000 });
    if (!r || !Array.isArray(r.content)) throw new Error('no result');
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
    cpu: { proxy: [] },
    rate: { direct: [], proxy: [] },
    mib1: { direct: [], proxy: [] },
    mib3: { direct: [], proxy: [] },
  };

  const direct = await connectDirect();
  const proxy = await connectProxy();
  // Warm both paths (connections, the upstream's JIT) before measuring.
  for (let i = 0; i < 50; i++) {
    await direct.callTool(small);
    await proxy.client.callTool(small);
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
    m.cpu.proxy.push((cpuMs(proxy.pid) - cpu0) / calls);
    proxyCalls += calls;

    m.rate.direct.push(await throughput(direct, parallelCalls));
    m.rate.proxy.push(await throughput(proxy.client, parallelCalls));
    proxyCalls += parallelCalls;
    if (r === 0) {
      // Small calls only so far; then warm the large results' path.
      await new Promise((resolve) => setTimeout(resolve, 500));
      rssSmall = rssKiB(proxy.pid);
      smallCalls = proxyCalls;
      await direct.callTool(blob(MiB));
      await proxy.client.callTool(blob(MiB));
      proxyCalls++;
    }

    for (const [key, bytes] of [['mib1', MiB], ['mib3', 3 * MiB]]) {
      for (let i = 0; i < bigCalls; i++) {
        m[key].direct.push(await timed(direct, blob(bytes)));
        m[key].proxy.push(await timed(proxy.client, blob(bytes)));
      }
      proxyCalls += bigCalls;
    }
  }
  await new Promise((resolve) => setTimeout(resolve, 500));
  const rss = rssKiB(proxy.pid);
  await direct.close();
  await proxy.client.close();
  upstream.stop();
  fs.rmSync(home, { recursive: true, force: true });

  const med = (xs) => median(xs);
  const rows = [
    ['start -> initialize reply, p50 (ms)', med(m.start.direct), med(m.start.proxy)],
    ['call, p50 (ms)', med(m.call.direct), med(m.call.proxy)],
    ['relay CPU per call, sequential (ms)', null, med(m.cpu.proxy)],
    ['calls/s, 16 in flight', med(m.rate.direct), med(m.rate.proxy)],
    ['1 MiB tool result, p50 (ms)', med(m.mib1.direct), med(m.mib1.proxy)],
    ['3 MiB tool result, p50 (ms)', med(m.mib3.direct), med(m.mib3.proxy)],
    [`RSS after ${smallCalls} small calls (MB)`, null, rssSmall / 1024],
    [`RSS after all ${proxyCalls} calls, large results included (MB)`, null, rss / 1024],
  ];
  const added = med(m.call.proxy) - med(m.call.direct);
  const out = {
    rounds,
    upstream_calls_per_round: { sequential: calls, parallel: parallelCalls, big: bigCalls, starts },
    load_average: os.loadavg().map((x) => Number(x.toFixed(1))),
    measures: rows.map(([what, d, p]) => ({
      measure: what,
      direct: d === null ? null : Number(d.toFixed(3)),
      proxy: Number(p.toFixed(3)),
      ratio_to_direct: d === null ? null : Number((p / d).toFixed(2)),
    })),
    added_latency_per_call_ms: Number(added.toFixed(3)),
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
  ];
  process.stdout.write(lines.join('\n') + '\n');
}

const run = process.argv[2] === '--serve-upstream' ? serveUpstream : main;
run().then(
  () => {
    if (process.argv[2] !== '--serve-upstream') process.exit(0);
  },
  (e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  },
);
