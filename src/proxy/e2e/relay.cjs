// Drives the built vostrel-proxy as Claude Code would: the official SDK
// client starts it on stdin/stdout with a temporary HOME and VOSTREL_BASE
// pointing at the SDK stand-in of the service. Prints one JSON object with
// what it saw; the gtest side makes the assertions.
//
// usage: node relay.cjs <vostrel-proxy> <home> [env]
// env: a JSON object of variables to add to the proxy's environment, or to
// remove from it with null (by default the agent is named by VOSTREL_AGENT).
// The home must hold .vostrel/auth.json with the deployer token printed by
// `node relay.cjs --tokens` (same tokens every run).
'use strict';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startUpstream, makeJWT, report, runDriver } = require('./upstream.cjs');
const { childEnv } = require('../../../testing/node/child_env.cjs');

const deployer = makeJWT({ handle: 'dee', deployer_id: 'dee' });
const ada = makeJWT({ handle: 'ada', domain: 'lab', deployer_id: 'dee' });

async function main() {
  if (process.argv[2] === '--tokens') {
    process.stdout.write(JSON.stringify({ deployer, ada }) + '\n');
    return;
  }
  const [proxyBin, home, envArg] = process.argv.slice(2);
  const env = { HOME: home, PATH: process.env.PATH, VOSTREL_AGENT: 'ada' };
  for (const [k, v] of Object.entries(JSON.parse(envArg || '{}'))) {
    if (v === null) delete env[k];
    else env[k] = v;
  }
  const upstream = await startUpstream({ bearers: [ada], deployer, agents: { ada } });
  const out = { stderr: '' };
  const transport = new StdioClientTransport({
    command: proxyBin,
    args: [],
    env: childEnv({ ...env, VOSTREL_BASE: upstream.url }),
    cwd: home,
    stderr: 'pipe',
  });
  transport.stderr.on('data', (d) => (out.stderr += d.toString()));
  const client = new Client({ name: 'claude-code-stand-in', version: '1.0.0' });
  await report(upstream, out, async () => {
    await client.connect(transport);
    out.server = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.instructions = client.getInstructions();
    out.tools = (await client.listTools()).tools;

    const text = (r) => ({ isError: !!r.isError, text: r.content?.[0]?.text });
    out.whoami = text(await client.callTool({ name: 'whoami', arguments: {} }));
    out.echo = text(await client.callTool({ name: 'echo', arguments: { say: 'hi', n: 2 } }));
    await upstream.forget();
    out.afterForget = text(await client.callTool({ name: 'whoami', arguments: {} }));
    out.fail = text(await client.callTool({ name: 'fail', arguments: {} }));
    // The service closes the call's stream before it answers.
    out.closed = text(await client.callTool({ name: 'close_stream', arguments: { k: 'v' } }));
    // Claude Code gives up on a relayed call: the service hears of it.
    const ac = new AbortController();
    const waiting = client.callTool({ name: 'wait_cancel', arguments: {} }, undefined, { signal: ac.signal });
    await upstream.waitSeen;
    ac.abort('user cancelled');
    out.waitAborted = await waiting.then(() => false, () => true);
    await Promise.race([upstream.cancelSeen, new Promise((resolve) => setTimeout(resolve, 20000))]);
    out.stats = upstream.stats;

    // Claude Code going away while a call is still stalled upstream.
    const child = transport._process;
    client.callTool({ name: 'stall', arguments: {} }).catch(() => {});
    await upstream.stallSeen;
    await client.close();
    out.exitCode = child ? child.exitCode : null;
  });
}

runDriver(main);
