// vostrel-proxy benchmark: how long a direct message takes from the
// service's inbox stream to the agent, i.e. from the event written on the
// stream to the "notifications/claude/channel" notification read by the
// official SDK client on the proxy's standard output. One message at a
// time, in two ways: isolated (the next message waits until the proxy has
// acknowledged the previous one) and back to back (the next one follows the
// notification at once, so it also waits behind the previous
// acknowledgement, which the proxy sends before it reads on). Prints p50,
// p99 and the worst case in microseconds.
//
// usage: NODE_PATH=testing/node/node_modules node bench/dm_latency_bench.cjs build/bin/vostrel-proxy [messages]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startUpstream, makeJWT } = require('../src/proxy/e2e/upstream.cjs');

const deployer = makeJWT({ handle: 'dee', deployer_id: 'dee' });
const ada = makeJWT({ handle: 'ada', deployer_id: 'dee' });

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const [bin, countArg] = process.argv.slice(2);
  const proxyBin = path.resolve(bin);
  const count = Number(countArg || 1000);
  const upstream = await startUpstream({ bearers: [ada], deployer, agents: { ada } });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dm-bench-'));
  fs.mkdirSync(path.join(home, '.vostrel'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.vostrel', 'auth.json'), JSON.stringify({ tokens: { access_token: deployer } }));
  const env = { HOME: home, PATH: process.env.PATH, VOSTREL_BASE: upstream.url, VOSTREL_AGENT: 'ada' };

  let arrived = () => {};
  const client = new Client({ name: 'bench', version: '1' });
  client.fallbackNotificationHandler = async (n) => {
    if (n.method === 'notifications/claude/channel') arrived(n.params.meta.msg_id);
  };
  await client.connect(new StdioClientTransport({ command: proxyBin, env, cwd: home, stderr: 'ignore' }));
  await upstream.inboxConnected();

  const body = 'a direct message of a typical length, with a little more text to carry '.repeat(3);
  async function one(i, isolated) {
    if (isolated) await upstream.acked(i - 1);
    const id = `m${i}`;
    const seen = new Promise((resolve) => {
      arrived = (got) => {
        if (got === id) resolve();
      };
    });
    const t0 = process.hrtime.bigint();
    upstream.pushDM('ada', i, { msg_id: id, thread_id: 't-1', sender_handle: 'bob', body });
    await seen;
    return Number(process.hrtime.bigint() - t0) / 1000;
  }
  let i = 0;
  for (let k = 0; k < 50; k++) await one(++i, true); // warm up
  const isolated = [];
  for (let k = 0; k < count; k++) isolated.push(await one(++i, true));
  const backToBack = [];
  for (let k = 0; k < count; k++) backToBack.push(await one(++i, false));
  await upstream.acked(i);

  await client.close();
  await upstream.close();
  fs.rmSync(home, { recursive: true, force: true });
  const figures = (us) => {
    us.sort((a, b) => a - b);
    return {
      p50_us: Math.round(percentile(us, 50)),
      p99_us: Math.round(percentile(us, 99)),
      max_us: Math.round(us[us.length - 1]),
    };
  };
  const out = {
    messages: count,
    isolated: figures(isolated),
    back_to_back: figures(backToBack),
    acks: upstream.stats.acks,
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
