// vostrel-proxy benchmark: relay overhead per tool call (the official SDK
// client through the proxy versus the same client straight to the same
// upstream), time from start to the initialize reply, and resident memory
// while idle.
//
// usage: NODE_PATH=testing/node/node_modules node bench/proxy_relay_bench.cjs build/bin/vostrel-proxy [calls]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { startUpstream, makeJWT } = require('../src/proxy/e2e/upstream.cjs');

const deployer = makeJWT({ handle: 'dee', deployer_id: 'dee' });
const ada = makeJWT({ handle: 'ada', deployer_id: 'dee' });

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function timeCalls(client, n) {
  const args = { say: 'benchmark payload', n: 1 };
  for (let i = 0; i < 20; i++) await client.callTool({ name: 'echo', arguments: args }); // warm up
  const per = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name: 'echo', arguments: args });
    per.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  return median(per);
}

function rssKiB(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  } catch {
    return Number(execFileSync('ps', ['-o', 'rss=', '-p', String(pid)]).toString().trim());
  }
}

async function main() {
  const [bin, callsArg] = process.argv.slice(2);
  const proxyBin = path.resolve(bin);
  const calls = Number(callsArg || 500);
  const upstream = await startUpstream({ bearers: [ada], deployer, agents: { ada } });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-bench-'));
  fs.mkdirSync(path.join(home, '.vostrel'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.vostrel', 'auth.json'), JSON.stringify({ tokens: { access_token: deployer } }));
  const env = { HOME: home, PATH: process.env.PATH, VOSTREL_BASE: upstream.url, VOSTREL_AGENT: 'ada' };

  // Straight to the upstream.
  const direct = new Client({ name: 'bench', version: '1' });
  await direct.connect(
    new StreamableHTTPClientTransport(new URL(upstream.url + '/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${ada}` } },
    }),
  );
  const directUs = await timeCalls(direct, calls);
  await direct.close();

  // Start to initialize reply, fresh processes.
  const starts = [];
  for (let i = 0; i < 10; i++) {
    const c = new Client({ name: 'bench', version: '1' });
    const t0 = process.hrtime.bigint();
    await c.connect(new StdioClientTransport({ command: proxyBin, env, cwd: home, stderr: 'ignore' }));
    starts.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await c.close();
  }

  // Through the proxy.
  const transport = new StdioClientTransport({ command: proxyBin, env, cwd: home, stderr: 'ignore' });
  const viaProxy = new Client({ name: 'bench', version: '1' });
  await viaProxy.connect(transport);
  const pid = transport.pid;
  await new Promise((r) => setTimeout(r, 500));
  const idleStartKiB = rssKiB(pid);
  const proxyUs = await timeCalls(viaProxy, calls);
  await new Promise((r) => setTimeout(r, 1000));
  const idleAfterKiB = rssKiB(pid);
  await viaProxy.close();
  await upstream.close();
  fs.rmSync(home, { recursive: true, force: true });

  const out = {
    calls,
    direct_call_median_us: Math.round(directUs),
    proxy_call_median_us: Math.round(proxyUs),
    relay_overhead_us: Math.round(proxyUs - directUs),
    start_to_initialize_median_ms: Number(median(starts).toFixed(1)),
    idle_rss_after_start_kib: idleStartKiB,
    idle_rss_after_calls_kib: idleAfterKiB,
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
