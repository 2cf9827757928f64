'use strict';

// Runs the development core as the broker does, a child with three pipes and a reduced
// environment, and speaks its line protocol. The program is the built single executable named
// by QUORVEL_DEVCORE_EXECUTABLE (as ctest runs the suites), else the sources under node.
// Every wait has a limit, so a fault fails a test instead of hanging it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

const sourceEntry = path.join(__dirname, '..', '..', 'src', 'main.js');

// Whether every text (value or key) in a received message is well-formed Unicode: the broker
// reads the core's lines strictly, and refuses one with a lone surrogate in it.
function wellFormed(value) {
    if (typeof value === 'string') {
        return value.isWellFormed();
    }
    if (value !== null && typeof value === 'object') {
        return Object.entries(value).every(([key, member]) => key.isWellFormed() &&
            wellFormed(member));
    }
    return true;
}

// How deep arrays and objects nest in `value`, itself the first level. The broker, the addon and
// the app read 512 levels in one line and refuse the whole line beyond.
const readerMaximumDepth = 512;
function depthOf(value) {
    let deepest = 0;
    const pending = [[value, 1]];
    while (pending.length > 0) {
        const [current, depth] = pending.pop();
        if (current !== null && typeof current === 'object') {
            deepest = Math.max(deepest, depth);
            for (const member of Object.values(current)) {
                pending.push([member, depth + 1]);
            }
        }
    }
    return deepest;
}
// A wait fails once the core has had 15 s of processor time without sending what is awaited
// (it spins, or is busy with something else), or after two minutes however little it ran (it
// waits for something that never comes). The wall clock alone would fail a test on a machine
// whose cores are all busy, where a core that waits for its turn has not failed to answer.
const waitLimitMilliseconds = { processor: 15000, wall: 120000 };
const waitLookMilliseconds = 250;

// The processor time, user and system, a process has used, in milliseconds; undefined once it
// has gone. The kernel counts it in ticks of 1/100 s.
function processorMilliseconds(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        // The fields after the parenthesised name: the 14th and 15th of the record.
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return (Number(fields[11]) + Number(fields[12])) * 10;
    } catch {
        return undefined;
    }
}

function coreCommand() {
    const executable = process.env.QUORVEL_DEVCORE_EXECUTABLE;
    return executable ? [executable, []] : [process.execPath, [sourceEntry]];
}

// The cores that have not yet exited, so that a home is removed only once nothing writes in it.
const runningCores = new Set();

function makeHome(t) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-devcore-'));
    // This hook runs before the hooks that kill the home's cores (hooks run in the order they were
    // added), and a core still writing would make the folder not empty for as long as it runs on
    // a busy machine: its cores are ended here first.
    t.after(async () => {
        const within = (core) => typeof core.home === 'string' &&
            (core.home === home || core.home.startsWith(home + path.sep));
        await Promise.all([...runningCores].filter(within).map((core) => {
            core.kill();
            return withLimit(core.exited, 'the core\'s exit', core.child.pid).catch(() => {});
        }));
        fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    });
    return home;
}

// `promise`, or a failure naming `what` once the process `pid` has used up its limit.
function withLimit(promise, what, pid, limits = waitLimitMilliseconds) {
    const started = performance.now();
    const startedUsing = processorMilliseconds(pid) ?? 0;
    let timer;
    const limit = new Promise((resolve, reject) => {
        const look = () => {
            const used = (processorMilliseconds(pid) ?? startedUsing) - startedUsing;
            if (used >= limits.processor) {
                reject(new Error(`no ${what} after ${used} ms of the core's processor time`));
            } else if (performance.now() - started >= limits.wall) {
                reject(new Error(`no ${what} within ${limits.wall} ms`));
            } else {
                timer = setTimeout(look, waitLookMilliseconds);
            }
        };
        timer = setTimeout(look, waitLookMilliseconds);
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

class CoreProcess {
    // `executable` names another program to run; `script` a joined script to run under node;
    // `wrapper` ([program, ...arguments]) a program that is given the core's command to run.
    constructor(home, {
        token = 'bootstrap-token-for-tests-0123456789',
        environment = {},
        executable,
        script,
        wrapper,
    } = {}) {
        this.home = home;
        this.token = token;
        let [command, args] = executable ? [executable, []] :
            script                         ? [process.execPath, [script]] :
                                             coreCommand();
        if (wrapper) {
            [command, args] = [wrapper[0], [...wrapper.slice(1), command, ...args]];
        }
        const env = { MARVETH_HOME: home, TZ: 'UTC', ...environment };
        // A null token starts the core without one.
        if (token !== null) {
            env.QUORVEL_CORE_BOOTSTRAP_TOKEN = token;
        }
        for (const [key, value] of Object.entries(env)) {
            if (value === undefined) {
                delete env[key];
            }
        }
        this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
        this.lines = [];
        this.waiters = [];
        this.listeners = [];
        this.stderr = '';
        this.nextId = 1;
        let buffer = '';
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', (chunk) => {
            buffer += chunk;
            for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
                const line = buffer.slice(0, end);
                buffer = buffer.slice(end + 1);
                const message = JSON.parse(line);
                if (!wellFormed(message) || depthOf(message) > readerMaximumDepth) {
                    this.malformedLine ??= line.slice(0, 300);
                    this.wake();
                }
                const listener = this.listeners.findLast((entry) => entry.matches(message));
                if (listener) {
                    listener.handle(message);
                    continue;
                }
                this.lines.push(message);
                this.wake();
            }
        });
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', (chunk) => {
            this.stderr += chunk;
        });
        runningCores.add(this);
        this.exited = new Promise((resolve) => {
            this.child.on('exit', (code, signal) => {
                runningCores.delete(this);
                this.exitStatus = { code, signal };
                this.wake();
                resolve({ code, signal });
            });
        });
        this.child.stdin.on('error', () => {});
    }

    // Starts a core and completes its handshake.
    static async start(home, options) {
        const core = new CoreProcess(home, options);
        const ready = await core.handshake();
        assert.equal(ready.event, 'core.ready', JSON.stringify(ready));
        return core;
    }

    wake() {
        for (const waiter of [...this.waiters]) {
            waiter();
        }
    }

    // The first received line (removed from the queue) that matches, waiting for it.
    take(matches, what) {
        return withLimit(
            new Promise((resolve, reject) => {
                const check = () => {
                    const index = this.lines.findIndex(matches);
                    if (this.malformedLine !== undefined) {
                        this.waiters = this.waiters.filter((waiter) => waiter !== check);
                        reject(new Error(
                            'the core wrote a line the broker refuses (a lone surrogate, or ' +
                            `nested deeper than ${readerMaximumDepth} levels): ${
                                this.malformedLine}`));
                    } else if (index >= 0) {
                        this.waiters = this.waiters.filter((waiter) => waiter !== check);
                        resolve(this.lines.splice(index, 1)[0]);
                    } else if (this.exitStatus) {
                        this.waiters = this.waiters.filter((waiter) => waiter !== check);
                        reject(new Error(`the core ended (${
                            JSON.stringify(this.exitStatus)}) before ${what}: ${this.stderr}`));
                    }
                };
                this.waiters.push(check);
                check();
            }),
            what, this.child.pid);
    }

    // Hands every line that matches to `handle` as it comes, instead of queueing it.
    listen(matches, handle) {
        this.listeners.push({ matches, handle });
    }

    sendLine(text) {
        this.child.stdin.write(`${text}\n`);
    }

    send(message) {
        this.sendLine(JSON.stringify(message));
    }

    // Sends the handshake; resolves with "core.ready" or the refusal.
    handshake(token = this.token) {
        this.send({
            protocol: 2,
            type: 'handshake',
            token,
            data_home: this.home,
            client_kind: 'desktop'
        });
        return this.take(
            (line) => (line.type === 'event' && line.event === 'core.ready') ||
                (line.type === 'response' && line.id === 'handshake'),
            'the handshake answer');
    }

    request(method, params = {}, { clientKind = 'desktop', clientId = 'test-client' } = {}) {
        const id = `test-${this.nextId++}`;
        this.send({
            protocol: 2,
            type: 'request',
            id,
            method,
            params,
            client_kind: clientKind,
            client_id: clientId
        });
        return id;
    }

    response(id) {
        return this.take(
            (line) => line.type === 'response' && line.id === id, `the response to ${id}`);
    }

    async call(method, params = {}, options) {
        return this.response(this.request(method, params, options));
    }

    // The result of a call that must succeed.
    async result(method, params = {}, options) {
        const response = await this.call(method, params, options);
        assert.equal(response.ok, true, `${method} failed: ${JSON.stringify(response.error)}`);
        assert.equal(response.protocol, 2);
        return response.result;
    }

    // The error of a call that must fail.
    async error(method, params = {}) {
        const response = await this.call(method, params);
        assert.equal(response.ok, false, `${method} succeeded: ${JSON.stringify(response.result)}`);
        assert.equal(typeof response.error.code, 'string');
        assert.equal(typeof response.error.message, 'string');
        return response.error;
    }

    event(name) {
        return this.take(
            (line) => line.type === 'event' && line.event === name, `the event ${name}`);
    }

    async state() {
        return this.result('core.state.get');
    }

    async close() {
        this.child.stdin.end();
        return withLimit(this.exited, 'the core\'s exit', this.child.pid);
    }

    kill() {
        if (!this.exitStatus) {
            this.child.kill('SIGKILL');
        }
    }
}

// Starts a core that is killed when the test ends, whatever happens.
async function startCore(t, home, options) {
    const core = new CoreProcess(home, options);
    t.after(() => core.kill());
    const ready = await core.handshake();
    assert.equal(ready.event, 'core.ready', JSON.stringify(ready));
    return core;
}

// The state files as bytes, to show that a refused request changed nothing.
function stateFiles(home) {
    const read = (name) => {
        try {
            return fs.readFileSync(path.join(home, name), 'utf8');
        } catch {
            return undefined;
        }
    };
    return {
        config: read('config.json'),
        operations: read('operations.json'),
        audit: read('audit.jsonl'),
        secrets: read('secrets.json'),
        logos: fs.existsSync(path.join(home, 'logos')) ? fs.readdirSync(path.join(home, 'logos')) :
                                                         undefined,
    };
}

function readJson(home, name) {
    return JSON.parse(fs.readFileSync(path.join(home, name), 'utf8'));
}

// Edits a state file while no core runs (the way tests put agent-made records in place).
function editJson(home, name, edit) {
    const value = readJson(home, name);
    edit(value);
    fs.writeFileSync(path.join(home, name), JSON.stringify(value));
}

// A connector as the core stores it, for tests that need one before the connector methods exist.
function connectorRecord(id, {
    runtime = 'native',
    manifestId = 'linear-graphql',
    operations = ['issues.read', 'issues.create']
} = {}) {
    const at = '2026-05-01T09:00:00.000Z';
    return {
        id,
        name: `Connector ${id}`,
        runtime,
        manifestId,
        auth: { type: 'none' },
        operationPresetId: 'custom',
        allowedOperations: operations,
        constraints: {},
        requiresSecret: false,
        hasSecret: false,
        operations: [],
        operationCatalog:
            operations.map((operation) => ({
                               id: operation,
                               title: operation,
                               description: `The ${operation} operation`,
                               capability: operation.endsWith('.read') ? 'read' : 'write',
                               category: 'issues',
                               sensitivity: 'low',
                               connectorAllowed: true,
                               approvalDefault: false,
                           })),
        createdAt: at,
        updatedAt: at,
    };
}

// Writes a state file before the first core starts; members left out start from the defaults.
// A data home in use has its configuration beside its other files (without it the core reports
// the configuration missing rather than make a new one), so one is written where there is none.
function seedJson(home, name, value) {
    fs.writeFileSync(path.join(home, name), JSON.stringify({ format: 1, ...value }));
    seedConfiguration(home);
}

// An empty configuration, unless there is one: members left out start from the defaults.
function seedConfiguration(home) {
    const file = path.join(home, 'config.json');
    if (!fs.existsSync(file)) {
        fs.writeFileSync(file, JSON.stringify({ format: 1 }));
    }
}

function enableKnobs(home, settings = {}) {
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'), JSON.stringify({ enabled: true, ...settings }));
}

// Calls that must fail with `code` and leave every state file as it was.
async function expectRefusals(core, rows) {
    for (const row of rows) {
        const before = stateFiles(core.home);
        const error = await core.error(row.method, row.params);
        assert.equal(error.code, row.code, `${row.name}: ${JSON.stringify(error)}`);
        if (row.message !== undefined) {
            assert.equal(error.message, row.message, row.name);
        }
        assert.deepEqual(stateFiles(core.home), before, `${row.name} changed the state`);
    }
}

module.exports = {
    CoreProcess,
    withLimit,
    startCore,
    makeHome,
    stateFiles,
    readJson,
    editJson,
    enableKnobs,
    expectRefusals,
    connectorRecord,
    seedJson,
    seedConfiguration,
};
