// A stand-in for the service as vostrel-proxy sees it: /mcp is a streamable
// HTTP MCP server of the official SDK, and /api/agents/resolve turns a handle
// into an agent token for callers signed with the deployer token.
//
// Tools: whoami (the handle of the bearer the call came with), echo (its
// arguments back as JSON text), fail (a JSON-RPC error), stall (never
// answers), close_stream (closes the call's response stream, then answers
// as echo on the resumed one), wait_cancel (answers only when the call is
// cancelled, and notes the cancellation), and enough filler tools that
// tools/list takes three pages. Response streams are resumable (an event
// store, a retry delay of 20 ms).
//
// options.extraTools adds tools that answer with their arguments as JSON text
// (post_channel, say), or with what the handler named in options.handlers
// for them returns from the arguments; options.rest names a service to which every other
// path is handed on as it came (the in-process service of the C++ tests,
// which records what it gets).
//
// The returned handle lets a test drop every session (forget: the next
// request with an old session id gets 404) and read how many sessions were
// initialised and which handles called tools (stats).
'use strict';

const http = require('node:http');
const { randomUUID } = require('node:crypto');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { InMemoryEventStore } = require('@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js');
const {
  ListToolsRequestSchema,
  CallToolRequestSchema,
  McpError,
  ErrorCode,
  isInitializeRequest,
} = require('@modelcontextprotocol/sdk/types.js');

const PAGE = 3;

function b64url(obj) {
  return Buffer.from(JSON.stringify(obj)).toString('base64url');
}

// An unsigned token with the claims the proxy reads.
function makeJWT(claims) {
  return `${b64url({ alg: 'none', typ: 'JWT' })}.${b64url(claims)}.sig`;
}

function handleOf(token) {
  try {
    const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
    return claims.handle || '';
  } catch {
    return '';
  }
}

function tools(extra = []) {
  const list = [
    {
      name: 'whoami',
      description: 'The handle of the caller',
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
    },
    { name: 'echo', description: 'Arguments back', inputSchema: { type: 'object', properties: { say: { type: 'string' } } } },
    { name: 'fail', description: 'Always fails', inputSchema: { type: 'object' } },
    { name: 'stall', description: 'Never answers', inputSchema: { type: 'object' } },
    { name: 'close_stream', description: 'Answers on a resumed stream', inputSchema: { type: 'object' } },
    { name: 'wait_cancel', description: 'Answers when cancelled', inputSchema: { type: 'object' } },
  ];
  for (let i = 1; i <= 2; i++) list.push({ name: `filler_${i}`, description: 'filler', inputSchema: { type: 'object' } });
  return list.concat(extra);
}

// Hands a request on to base and its answer back.
function handOn(base, req, res) {
  const out = http.request(new URL(req.url, base), { method: req.method, headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  out.on('error', (e) => {
    if (!res.headersSent) res.writeHead(502);
    res.end(String(e));
  });
  req.pipe(out);
}

// Starts the stand-in. options.bearers: the tokens /mcp accepts;
// options.deployer: the token /api/agents/resolve accepts;
// options.agents: handle -> token it resolves to.
// The DM inbox stream GET /api/brint/<handle>/inbox/sse stays open and
// carries what pushDM(handle, id, event) sends; acknowledgements are
// counted in stats.acks.
async function startUpstream(options) {
  const sessions = new Map(); // session id -> transport
  const stats = { initialized: 0, callers: [], acks: 0, cancelled: [] };
  const inboxes = new Map(); // handle -> open stream responses
  let inboxWaiters = [];
  let ackWaiters = []; // each returns true once it is done
  let stalled;
  const stallSeen = new Promise((resolve) => (stalled = resolve));
  let waitStarted;
  const waitSeen = new Promise((resolve) => (waitStarted = resolve));
  let cancelled;
  const cancelSeen = new Promise((resolve) => (cancelled = resolve));

  function newServer(bearer) {
    const server = new Server(
      { name: 'fake-service', version: '1.0.0' },
      { capabilities: { tools: {} }, instructions: 'upstream says: be brief' },
    );
    server.setRequestHandler(ListToolsRequestSchema, async (req) => {
      const all = tools(options.extraTools);
      const start = Number(req.params?.cursor || 0);
      const page = all.slice(start, start + PAGE);
      const next = start + PAGE < all.length ? String(start + PAGE) : undefined;
      return next ? { tools: page, nextCursor: next } : { tools: page };
    });
    server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
      stats.callers.push(handleOf(bearer));
      const { name, arguments: args } = req.params;
      if (name === 'whoami') return { content: [{ type: 'text', text: handleOf(bearer) }] };
      if (name === 'echo') return { content: [{ type: 'text', text: JSON.stringify(args ?? null) }] };
      if (name === 'fail') throw new McpError(ErrorCode.InternalError, 'the service is on fire');
      if ((options.extraTools || []).some((t) => t.name === name)) {
        if (options.handlers?.[name]) return options.handlers[name](args ?? {});
        return { content: [{ type: 'text', text: JSON.stringify(args ?? null) }] };
      }
      if (name === 'stall') {
        stalled();
        return new Promise(() => {});
      }
      if (name === 'close_stream') {
        if (!extra.closeSSEStream) throw new McpError(ErrorCode.InternalError, 'no resumable stream');
        extra.closeSSEStream();
        await new Promise((resolve) => setTimeout(resolve, 50));
        return { content: [{ type: 'text', text: JSON.stringify(args ?? null) }] };
      }
      if (name === 'wait_cancel') {
        return new Promise((resolve) => {
          extra.signal.addEventListener('abort', () => {
            stats.cancelled.push({ caller: handleOf(bearer), reason: String(extra.signal.reason ?? '') });
            cancelled();
            resolve({ content: [{ type: 'text', text: 'cancelled' }] });
          });
          waitStarted();
        });
      }
      return { content: [{ type: 'text', text: name }] };
    });
    return server;
  }

  function bearerOf(req) {
    const h = req.headers.authorization || '';
    return h.startsWith('Bearer ') ? h.slice(7) : '';
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString();
    return text ? JSON.parse(text) : undefined;
  }

  function send(res, status, obj) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(obj === undefined ? '' : JSON.stringify(obj));
  }

  const httpServer = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/api/agents/resolve' && req.method === 'POST') {
        const body = await readBody(req);
        if (bearerOf(req) !== options.deployer) return send(res, 401, { error: 'unauthorized' });
        const jwt = options.agents[body?.handle];
        return jwt ? send(res, 200, { jwt }) : send(res, 404, { error: 'no such agent' });
      }
      const inbox = /^\/api\/brint\/([^/]+)\/inbox\/(sse|ack)$/.exec(url.pathname);
      if (inbox && inbox[2] === 'sse' && req.method === 'GET') {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        res.flushHeaders();
        const handle = decodeURIComponent(inbox[1]);
        if (!inboxes.has(handle)) inboxes.set(handle, new Set());
        inboxes.get(handle).add(res);
        res.on('close', () => inboxes.get(handle).delete(res));
        const waiting = inboxWaiters;
        inboxWaiters = [];
        waiting.forEach((w) => w());
        return undefined;
      }
      if (inbox && inbox[2] === 'ack' && req.method === 'POST') {
        await readBody(req);
        stats.acks++;
        ackWaiters = ackWaiters.filter((w) => !w());
        return send(res, 200, {});
      }
      if (url.pathname !== '/mcp') {
        if (options.rest) return handOn(options.rest, req, res);
        return send(res, 404, { error: 'not found' });
      }

      const bearer = bearerOf(req);
      if (!options.bearers.includes(bearer)) return send(res, 401, { error: 'bad bearer' });
      const body = req.method === 'POST' ? await readBody(req) : undefined;
      const sid = req.headers['mcp-session-id'];
      if (sid) {
        const t = sessions.get(sid);
        if (!t) return send(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
        return t.handleRequest(req, res, body);
      }
      if (req.method === 'POST' && isInitializeRequest(body)) {
        const transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          eventStore: new InMemoryEventStore(),
          retryInterval: 20,
          onsessioninitialized: (id) => {
            stats.initialized++;
            sessions.set(id, transport);
          },
        });
        await newServer(bearer).connect(transport);
        return transport.handleRequest(req, res, body);
      }
      return send(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'No session' }, id: null });
    } catch (e) {
      if (!res.headersSent) send(res, 500, { error: String(e) });
    }
  });
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const port = httpServer.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    stats,
    stallSeen,
    waitSeen,
    cancelSeen,
    async forget() {
      const old = [...sessions.values()];
      sessions.clear();
      for (const t of old) await t.close();
    },
    // Resolves once some inbox stream is open.
    inboxConnected() {
      for (const set of inboxes.values()) if (set.size > 0) return Promise.resolve();
      return new Promise((resolve) => inboxWaiters.push(resolve));
    },
    // Resolves once n inbox acknowledgements have arrived in all.
    acked(n) {
      if (stats.acks >= n) return Promise.resolve();
      return new Promise((resolve) => ackWaiters.push(() => stats.acks >= n && (resolve(), true)));
    },
    pushDM(handle, id, event) {
      for (const res of inboxes.get(handle) || []) res.write(`event: dm\ndata: ${JSON.stringify(event)}\nid: ${id}\n\n`);
    },
    close: () => new Promise((resolve) => {
      httpServer.closeAllConnections?.();
      httpServer.close(resolve);
    }),
  };
}

// Runs a driver's body, then prints what it saw as one JSON line: a failure
// inside is kept as out.error, so the test shows how far it got. The
// stand-in is closed either way.
async function report(upstream, out, body) {
  try {
    await body();
  } catch (e) {
    out.error = String(e && e.stack ? e.stack : e);
  } finally {
    await upstream.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

// Runs a driver's main and exits: 0 once it printed, 2 when it could not.
function runDriver(main) {
  main().then(
    () => process.exit(0),
    (e) => {
      process.stderr.write(String(e) + '\n');
      process.exit(2);
    },
  );
}

module.exports = { startUpstream, makeJWT, tools, report, runDriver };
