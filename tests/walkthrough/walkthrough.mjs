// Runs every request of README.md's walkthrough against the demo system that `scripts/run`
// starts, and checks each answer's status and shape against the answer the README shows, so that
// the README cannot drift from the service. Then stops the demo with SIGINT, as Ctrl-C would, and
// checks that nothing it started still listens.
//
// usage: node walkthrough.mjs <repository> <build folder>
//
// README conventions (the walkthrough section explains them to readers): each request is one
// "$ curl ..." line in a fenced block, followed by "HTTP <status>" and, when the answer has a
// body, its shortened form: arrays may be cut after their first elements, a member "…": "…"
// stands for omitted members, the value "…" for any value, null for any value that may be
// absent. Load streams show their first record. Text answers show their beginning, up to "…".
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [repo, buildDir] = process.argv.slice(2);
if (!repo || !buildDir) {
  console.error('usage: node walkthrough.mjs <repository> <build folder>');
  process.exit(2);
}

const ELLIPSIS = '…';
let failures = 0;
let passed = 0;
const fail = (what) => {
  failures++;
  console.error(`FAIL ${what}`);
};

// The walkthrough's requests with the answers shown under them.
function readWalkthrough() {
  const text = readFileSync(path.join(repo, 'README.md'), 'utf8');
  const start = text.indexOf('\n## Walkthrough');
  if (start < 0) throw new Error('README.md has no "## Walkthrough" section');
  const end = text.indexOf('\n## ', start + 1);
  const lines = text.slice(start, end < 0 ? undefined : end).split('\n');
  const requests = [];
  let current = null;
  let fenced = false;
  for (const line of lines) {
    if (line.startsWith('```')) {
      fenced = !fenced;
      current = null;
      continue;
    }
    if (!fenced) continue;
    if (line.startsWith('$ curl ')) {
      current = { command: line.slice(2), status: null, body: [] };
      requests.push(current);
    } else if (current && current.status === null) {
      const status = /^HTTP (\d{3})$/.exec(line);
      if (!status) throw new Error(`"${current.command}" is not followed by "HTTP <status>"`);
      current.status = Number(status[1]);
    } else if (current && line !== '') {
      current.body.push(line);
    }
  }
  return requests;
}

function kind(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// Where `actual` departs from the shape of `shown`; null when it does not.
function shapeDiff(shown, actual, where = '$') {
  if (shown === ELLIPSIS || shown === null) return null;
  if (kind(shown) !== kind(actual)) return `${where}: ${kind(actual)} where the README shows ${kind(shown)}`;
  if (Array.isArray(shown)) {
    if (actual.length < shown.length) return `${where}: ${actual.length} elements, README shows ${shown.length}`;
    for (let i = 0; i < shown.length; i++) {
      const diff = shapeDiff(shown[i], actual[i], `${where}[${i}]`);
      if (diff) return diff;
    }
    return null;
  }
  if (kind(shown) === 'object') {
    const open = ELLIPSIS in shown;
    for (const key of Object.keys(shown)) {
      if (key === ELLIPSIS) continue;
      if (!(key in actual)) return `${where}: no member "${key}"`;
      const diff = shapeDiff(shown[key], actual[key], `${where}.${key}`);
      if (diff) return diff;
    }
    if (!open) {
      const extra = Object.keys(actual).filter((key) => !(key in shown));
      if (extra.length) return `${where}: members the README does not show: ${extra.join(', ')}`;
    }
  }
  return null;
}

// The first JSON value of a body (a load stream holds several back to back).
function firstJson(body) {
  try {
    return JSON.parse(body);
  } catch {
    let depth = 0;
    let inString = false;
    for (let i = 0; i < body.length; i++) {
      const c = body[i];
      if (inString) {
        if (c === '\\') i++;
        else if (c === '"') inString = false;
      } else if (c === '"') inString = true;
      else if (c === '{' || c === '[') depth++;
      else if ((c === '}' || c === ']') && --depth === 0) return JSON.parse(body.slice(0, i + 1));
    }
    throw new Error('no JSON value');
  }
}

function check(request, scratch) {
  const out = path.join(scratch, 'body');
  let status;
  try {
    status = Number(
      execFileSync('bash', ['-c', `${request.command} --max-time 60 -o '${out}' -w '%{http_code}'`], {
        encoding: 'utf8',
      }),
    );
  } catch (error) {
    return fail(`${request.command}\n  curl failed: ${error.message}`);
  }
  const body = readFileSync(out, 'utf8');
  if (status !== request.status) {
    return fail(`${request.command}\n  status ${status}, README shows ${request.status}\n  ${body.slice(0, 500)}`);
  }
  const shown = request.body.join('\n');
  if (shown === '') {
    if (body !== '') return fail(`${request.command}\n  a body where the README shows none: ${body.slice(0, 200)}`);
  } else if (/^[[{]/.test(shown)) {
    let expected;
    let actual;
    try {
      expected = JSON.parse(shown);
    } catch (error) {
      return fail(`${request.command}\n  the README's answer is not JSON: ${error.message}`);
    }
    try {
      actual = firstJson(body);
    } catch {
      return fail(`${request.command}\n  the answer is not JSON: ${body.slice(0, 300)}`);
    }
    const diff = shapeDiff(expected, actual);
    if (diff) return fail(`${request.command}\n  ${diff}\n  answer: ${body.slice(0, 500)}`);
  } else {
    const prefix = shown.split(ELLIPSIS)[0];
    if (!body.startsWith(prefix)) {
      return fail(`${request.command}\n  the answer does not begin with the README's text\n  ${body.slice(0, 300)}`);
    }
  }
  passed++;
  console.log(`ok   ${request.command.slice(0, 100)}`);
}

const listens = (port) =>
  new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });

async function main() {
  const requests = readWalkthrough();
  if (requests.length === 0) throw new Error('the walkthrough has no requests');

  const demo = spawn(path.join(repo, 'scripts/run'), [], {
    env: { ...process.env, RV_RUN_BIN_DIR: buildDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  demo.stdout.on('data', (chunk) => (output += chunk));
  demo.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => demo.on('exit', (code, signal) => resolve({ code, signal })));

  const ready = await Promise.race([
    new Promise((resolve) => {
      const poll = setInterval(() => {
        if (output.includes('scripts/run: ready')) {
          clearInterval(poll);
          resolve(true);
        }
      }, 100);
      exited.then(() => clearInterval(poll) || resolve(false));
    }),
    new Promise((resolve) => setTimeout(() => resolve(false), 90_000)),
  ]);
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'walkthrough-'));
  try {
    if (!ready) {
      fail(`scripts/run was not ready within 90 s:\n${output}`);
    } else {
      for (const request of requests) check(request, scratch);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
    demo.kill('SIGINT');
    const timer = setTimeout(() => demo.kill('SIGKILL'), 60_000);
    const { code } = await exited;
    clearTimeout(timer);
    if (ready && code !== 0) fail(`scripts/run ended with ${code} after SIGINT:\n${output}`);
  }
  for (const port of [6068, 6011, 6012, 2136]) {
    if (await listens(port)) fail(`127.0.0.1:${port} still answers after scripts/run stopped`);
  }
  console.log(`${passed} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
