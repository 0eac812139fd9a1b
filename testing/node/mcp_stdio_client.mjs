// An MCP client from the official TypeScript SDK that starts a server
// command on stdin/stdout, runs a scripted scenario against it and prints one
// JSON line per step on standard output.
//
//   node mcp_stdio_client.mjs --script '<JSON array of steps>' -- COMMAND [ARGS...]
//
// The first line describes the connection:
//   {"op":"initialize","serverInfo":{..},"capabilities":{..},"instructions":".."}
// Steps:
//   {"op":"listTools"}                     -> {"op","names":[..],"tools":[..],"pages":N}
//   {"op":"call","name":N,"arguments":{}}  -> {"op","result":{..}} or {"op","error":{"code","message"}}
//   {"op":"cancel","name":N,"arguments":{}} starts the call and aborts it (the SDK sends
//                                          notifications/cancelled) -> {"op","aborted":true}
//   {"op":"waitNotification","method":M}   -> {"op","method","params"} of the first not yet
//                                          reported notification with that method
//   {"op":"notifications"}                 -> {"op","received":[{"method","params"},..]} all so far
//   {"op":"waitFile","path":P,"content":C} waits until file P holds exactly C -> {"op","content"}
//   {"op":"close"}                         ends the server's input and waits for it to exit
//                                          -> {"op","exitCode":N|null,"signal":S|null}
// A step that times out prints {"op","error":{"message":"timeout"}}; the
// scenario then goes on. The client exits with status 0 after the last step.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { readFileSync } from 'node:fs';
import { childEnv } from './child_env.cjs';

const STEP_TIMEOUT_MS = Number(process.env.MCP_TEST_STEP_TIMEOUT_MS || 15000);

const sep = process.argv.indexOf('--');
const si = process.argv.indexOf('--script');
if (sep < 0 || si < 0 || si > sep) {
  process.stderr.write('usage: mcp_stdio_client.mjs --script JSON -- COMMAND [ARGS...]\n');
  process.exit(2);
}
const steps = JSON.parse(process.argv[si + 1]);
const [command, ...args] = process.argv.slice(sep + 1);

const print = (v) => process.stdout.write(JSON.stringify(v) + '\n');

const received = [];
const reported = new Set();
let wake = () => {};

const client = new Client({ name: 'sdk-test-client', version: '1.0.0' }, { capabilities: {} });
client.fallbackNotificationHandler = async (n) => {
  received.push({ method: n.method, params: n.params ?? null });
  wake();
};
// The SDK passes on only a few variables of its own; the sanitizer settings
// must reach a sanitized server too.
const transport = new StdioClientTransport({ command, args, env: childEnv(), stderr: 'inherit' });
const proc = () => transport._process;

function errorOf(e) {
  return { code: e?.code ?? null, message: String(e?.message ?? e) };
}

async function waitFor(pred) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const v = pred();
    if (v !== undefined) return v;
    const left = deadline - Date.now();
    if (left <= 0) return undefined;
    await new Promise((resolve) => {
      const t = setTimeout(resolve, left);
      wake = () => { clearTimeout(t); resolve(); };
    });
  }
}

try {
  await client.connect(transport, { timeout: STEP_TIMEOUT_MS });
} catch (e) {
  print({ op: 'initialize', error: errorOf(e) });
  process.exit(1);
}
print({
  op: 'initialize',
  serverInfo: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions() ?? null,
});

for (const step of steps) {
  const opts = { timeout: STEP_TIMEOUT_MS };
  switch (step.op) {
    case 'listTools': {
      const tools = [];
      let cursor;
      let pages = 0;
      try {
        do {
          const page = await client.listTools(cursor ? { cursor } : {}, opts);
          pages++;
          tools.push(...page.tools);
          cursor = page.nextCursor;
        } while (cursor);
        print({ op: 'listTools', names: tools.map((t) => t.name), tools, pages });
      } catch (e) {
        print({ op: 'listTools', error: errorOf(e) });
      }
      break;
    }
    case 'call': {
      try {
        const result = await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, opts);
        print({ op: 'call', result });
      } catch (e) {
        print({ op: 'call', error: errorOf(e) });
      }
      break;
    }
    case 'cancel': {
      const ac = new AbortController();
      const pending = client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, {
        ...opts,
        signal: ac.signal,
      });
      ac.abort('test cancels');
      try {
        await pending;
        print({ op: 'cancel', aborted: false });
      } catch {
        print({ op: 'cancel', aborted: true });
      }
      break;
    }
    case 'waitNotification': {
      const idx = await waitFor(() => {
        const i = received.findIndex((n, k) => n.method === step.method && !reported.has(k));
        return i >= 0 ? i : undefined;
      });
      if (idx === undefined) {
        print({ op: 'waitNotification', error: { message: 'timeout' } });
      } else {
        reported.add(idx);
        print({ op: 'waitNotification', ...received[idx] });
      }
      break;
    }
    case 'notifications':
      print({ op: 'notifications', received });
      break;
    case 'waitFile': {
      const read = () => {
        try {
          return readFileSync(step.path, 'utf8');
        } catch {
          return undefined;
        }
      };
      const deadline = Date.now() + STEP_TIMEOUT_MS;
      let content = read();
      // Another process writes the file: look again now and then until the deadline.
      while (content !== step.content && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 25));
        content = read();
      }
      if (content === step.content) print({ op: 'waitFile', content });
      else print({ op: 'waitFile', error: { message: 'timeout' }, content: content ?? null });
      break;
    }
    case 'close': {
      const p = proc();
      const exited = new Promise((resolve) => {
        if (!p || p.exitCode !== null || p.signalCode !== null) resolve(true);
        else p.once('exit', () => resolve(true));
      });
      p?.stdin?.end();
      const timedOut = new Promise((resolve) => setTimeout(() => resolve(false), STEP_TIMEOUT_MS).unref());
      if (await Promise.race([exited, timedOut])) {
        print({ op: 'close', exitCode: p?.exitCode ?? null, signal: p?.signalCode ?? null });
      } else {
        print({ op: 'close', error: { message: 'timeout' } });
        p?.kill('SIGKILL');
      }
      break;
    }
    default:
      print({ op: step.op, error: { message: 'unknown step' } });
  }
}
await client.close().catch(() => {});
process.exit(0);
