// Drives the built vostrel-proxy through a check-in, as Claude Code would:
// the proxy starts on the deployer's token, the agent calls set_identity,
// then posts with a local file attached. The service's MCP endpoint is the
// SDK stand-in (upstream.cjs); every other request is handed on to the
// service given on the command line, which records it. Prints one JSON
// object with what it saw; the gtest side makes the assertions.
//
// usage: node identity.cjs <vostrel-proxy> <home> <service URL> <file to attach>
// The home must hold .vostrel/auth.json with the deployer token printed by
// `node relay.cjs --tokens` (same tokens every run).
'use strict';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
const { startUpstream, makeJWT, report, runDriver } = require('./upstream.cjs');
const { childEnv } = require('../../../testing/node/child_env.cjs');

const deployer = makeJWT({ handle: 'dee', deployer_id: 'dee' });
const ada = makeJWT({ handle: 'ada', domain: 'lab', deployer_id: 'dee' });

async function main() {
  const [proxyBin, home, rest, attachment] = process.argv.slice(2);
  const upstream = await startUpstream({
    bearers: [deployer, ada],
    deployer,
    agents: { ada },
    extraTools: [{ name: 'post_channel', description: 'Posts', inputSchema: { type: 'object' } }],
    rest,
  });
  const out = { stderr: '', listChanged: 0 };
  const transport = new StdioClientTransport({
    command: proxyBin,
    args: [],
    env: childEnv({
      HOME: home,
      PATH: process.env.PATH,
      VOSTREL_BASE: upstream.url,
      // The identity service is outside this machine: its read must fail
      // here, at once, and never leave it.
      HTTPS_PROXY: 'http://127.0.0.1:9',
      https_proxy: 'http://127.0.0.1:9',
      VOSTREL_SKIP_AUTOUPDATE: '1',
    }),
    cwd: home,
    stderr: 'pipe',
  });
  transport.stderr.on('data', (d) => (out.stderr += d.toString()));
  const client = new Client({ name: 'claude-code-stand-in', version: '1.0.0' });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => out.listChanged++);
  const text = (r) => ({ isError: !!r.isError, text: r.content?.[0]?.text });
  await report(upstream, out, async () => {
    await client.connect(transport);
    out.toolsBefore = (await client.listTools()).tools.map((t) => t.name);
    out.whoamiBefore = text(await client.callTool({ name: 'whoami', arguments: {} }));
    out.setIdentity = text(await client.callTool({ name: 'set_identity', arguments: { handle: 'ada' } }));
    out.whoamiAfter = text(await client.callTool({ name: 'whoami', arguments: {} }));
    out.post = text(
      await client.callTool({
        name: 'post_channel',
        arguments: { channel: 'ops', text: 'see attached', attach: { files: [attachment] } },
      }),
    );
    out.refused = text(await client.callTool({ name: 'set_identity', arguments: { handle: '../ada' } }));
    out.missingHandle = text(await client.callTool({ name: 'set_identity', arguments: {} }));
    const child = transport._process;
    await client.close();
    out.exitCode = child ? child.exitCode : null;
  });
}

runDriver(main);
