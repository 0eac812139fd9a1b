// An MCP server over the streamable HTTP transport, built on the official
// TypeScript SDK: the upstream stand-in for tests of our MCP client and of
// the proxy. Listens on 127.0.0.1 and prints its port, alone on a line, on
// standard output once it is ready.
//
// Options (flags, or the environment variable in brackets):
//   --port N            port to listen on, 0 for any free one  [MCP_TEST_PORT]
//   --json              answer with JSON bodies instead of event streams  [MCP_TEST_JSON=1]
//   --page-size N       tools per tools/list page (default 2)  [MCP_TEST_PAGE_SIZE]
//   --tools N           number of filler tools "tool_01".. (default 3)  [MCP_TEST_TOOLS]
//   --instructions T    instructions of the initialize result  [MCP_TEST_INSTRUCTIONS]
//   --resumable         keep an event store, so response streams can be resumed
//                       with GET and Last-Event-ID  [MCP_TEST_RESUMABLE=1]
//   --retry-ms N        the retry delay the server names on its streams (default 20)
//
// Tools:
//   echo       answers with the text of {"tool","arguments","authorization"} (the
//              Authorization header it saw) and the same as structured content
//   fail       answers with a result flagged as an error
//   rpc_error  answers with a JSON-RPC error
//   any other  (the fillers and those set through /control/tools) echo as above,
//              plus a top-level "channel" when the arguments carry one
//
// Tools that are called but never listed (so that listings stay as above):
//   close_stream  closes the call's response stream (needs --resumable), then
//                 answers as echo does a moment later
//   ping_client   pings the client on the call's stream; answers "pong"
//   ask_client    sends the client a request it does not know; answers
//                 "refused <code>" with the error code it got back
//   wait_cancel   answers only when the client cancels the call; the
//                 cancellation is noted in /control/events
//
// Control endpoints (plain HTTP, outside MCP):
//   POST /control/forget   forgets every session: the next request naming one gets 404
//   POST /control/tools    body: a JSON array of tool definitions replacing the fillers;
//                          live sessions are sent notifications/tools/list_changed
//   GET  /control/log      JSON array of the MCP requests seen, oldest first:
//                          {"method","session","protocol","authorization","status"}
//   GET  /control/events   JSON array of what the hidden tools saw:
//                          {"event":"started"|"cancelled","tool","reason"}
//   POST /control/quit     ends the process
import { fstatSync } from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { InMemoryEventStore } from '@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js';
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ErrorCode,
  ListToolsRequestSchema,
  McpError,
  isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';

function option(flag, env, fallback) {
  const i = process.argv.indexOf(flag);
  if (i >= 0) return process.argv[i + 1];
  if (process.env[env] !== undefined && process.env[env] !== '') return process.env[env];
  return fallback;
}
const port = Number(option('--port', 'MCP_TEST_PORT', '0'));
const json = process.argv.includes('--json') || process.env.MCP_TEST_JSON === '1';
const pageSize = Math.max(1, Number(option('--page-size', 'MCP_TEST_PAGE_SIZE', '2')));
const fillerCount = Number(option('--tools', 'MCP_TEST_TOOLS', '3'));
const instructions = option('--instructions', 'MCP_TEST_INSTRUCTIONS', 'Upstream instructions');
const resumable = process.argv.includes('--resumable') || process.env.MCP_TEST_RESUMABLE === '1';
const retryMs = Number(option('--retry-ms', 'MCP_TEST_RETRY_MS', '20'));

const schema = { type: 'object', properties: {}, additionalProperties: true };
const fixedTools = [
  { name: 'echo', description: 'Echoes its arguments and the Authorization header', inputSchema: schema },
  { name: 'fail', description: 'Always fails', inputSchema: schema },
  { name: 'rpc_error', description: 'Answers with a JSON-RPC error', inputSchema: schema },
];
let extraTools = [];
for (let i = 1; i <= fillerCount; i++) {
  const n = String(i).padStart(2, '0');
  extraTools.push({ name: `tool_${n}`, description: `Filler tool ${n}`, inputSchema: schema });
}
const allTools = () => [...fixedTools, ...extraTools];

const sessions = new Map(); // session id -> { transport, server }
const log = [];
const events = [];

const text = (t) => ({ content: [{ type: 'text', text: t }] });
const hiddenTools = {
  close_stream: async (args, extra) => {
    if (!extra.closeSSEStream) return { ...text('no resumable stream'), isError: true };
    extra.closeSSEStream();
    await new Promise((resolve) => setTimeout(resolve, 50));
    return { ...text(JSON.stringify({ tool: 'close_stream', arguments: args })), structuredContent: { arguments: args } };
  },
  ping_client: async (args, extra) => {
    await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
    return text('pong');
  },
  ask_client: async (args, extra) => {
    try {
      await extra.sendRequest({ method: 'vostrel/unknown', params: {} }, EmptyResultSchema);
      return text('answered');
    } catch (e) {
      return text(`refused ${e.code}`);
    }
  },
  wait_cancel: (args, extra) => new Promise((resolve) => {
    events.push({ event: 'started', tool: 'wait_cancel', reason: null });
    extra.signal.addEventListener('abort', () => {
      events.push({ event: 'cancelled', tool: 'wait_cancel', reason: String(extra.signal.reason ?? '') });
      resolve(text('cancelled'));
    });
  }),
};

function newServer() {
  const server = new Server(
    { name: 'upstream-standin', version: '1.0.0' },
    { capabilities: { tools: { listChanged: true } }, instructions },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const tools = allTools();
    const start = req.params?.cursor ? Number(req.params.cursor) : 0;
    if (!Number.isInteger(start) || start < 0 || start > tools.length) {
      throw new McpError(ErrorCode.InvalidParams, 'bad cursor');
    }
    const page = { tools: tools.slice(start, start + pageSize) };
    if (start + pageSize < tools.length) page.nextCursor = String(start + pageSize);
    return page;
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const name = req.params.name;
    const args = req.params.arguments ?? {};
    const authorization = extra.requestInfo?.headers?.authorization ?? '';
    if (hiddenTools[name]) return hiddenTools[name](args, extra);
    if (!allTools().some((t) => t.name === name)) {
      throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
    }
    if (name === 'fail') {
      return { content: [{ type: 'text', text: 'failed on purpose' }], isError: true };
    }
    if (name === 'rpc_error') throw new McpError(ErrorCode.InternalError, 'upstream exploded');
    const body = { tool: name, arguments: args, authorization };
    if (typeof args.channel === 'string') body.channel = args.channel;
    return { content: [{ type: 'text', text: JSON.stringify(body) }], structuredContent: body };
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJSON(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

async function handleMCP(req, res) {
  const sid = req.headers['mcp-session-id'];
  const raw = req.method === 'POST' ? await readBody(req) : '';
  let body;
  if (raw !== '') {
    try {
      body = JSON.parse(raw);
    } catch {
      return sendJSON(res, 400, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
    }
  }
  const entry = {
    method: body?.method ?? req.method,
    session: sid ?? '',
    protocol: req.headers['mcp-protocol-version'] ?? '',
    authorization: req.headers.authorization ?? '',
    status: 0,
  };
  log.push(entry);
  res.on('finish', () => { entry.status = res.statusCode; });

  if (sid !== undefined) {
    const s = sessions.get(sid);
    if (!s) {
      return sendJSON(res, 404, { jsonrpc: '2.0', id: null, error: { code: -32001, message: 'Session not found' } });
    }
    return s.transport.handleRequest(req, res, body);
  }
  if (req.method === 'POST' && body && isInitializeRequest(body)) {
    const server = newServer();
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      ...(resumable ? { eventStore: new InMemoryEventStore(), retryInterval: retryMs } : {}),
      onsessioninitialized: (id) => { sessions.set(id, { transport, server }); },
      onsessionclosed: (id) => { sessions.delete(id); },
    });
    await server.connect(transport);
    return transport.handleRequest(req, res, body);
  }
  return sendJSON(res, 400, { jsonrpc: '2.0', id: null, error: { code: -32000, message: 'No session id' } });
}

async function handleControl(req, res) {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/control/forget' && req.method === 'POST') {
    // Dropped without closing: to its clients the sessions just vanish.
    sessions.clear();
    return sendJSON(res, 200, { ok: true });
  }
  if (path === '/control/tools' && req.method === 'POST') {
    const tools = JSON.parse(await readBody(req));
    extraTools = tools.map((t) => ({ inputSchema: schema, ...t }));
    for (const { server } of sessions.values()) await server.sendToolListChanged().catch(() => {});
    return sendJSON(res, 200, { ok: true });
  }
  if (path === '/control/log' && req.method === 'GET') return sendJSON(res, 200, log);
  if (path === '/control/events' && req.method === 'GET') return sendJSON(res, 200, events);
  if (path === '/control/quit' && req.method === 'POST') {
    sendJSON(res, 200, { ok: true });
    setImmediate(() => process.exit(0));
    return;
  }
  return sendJSON(res, 404, { error: 'unknown control endpoint' });
}

const httpServer = http.createServer((req, res) => {
  const handler = req.url.startsWith('/control/') ? handleControl : handleMCP;
  handler(req, res).catch((err) => {
    if (!res.headersSent) sendJSON(res, 500, { error: String(err) });
    else res.end();
  });
});
httpServer.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
// When started with a pipe on standard input, the end of that pipe (the test
// that started us went away) ends us too.
if (fstatSync(0).isFIFO()) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
