'use strict';

// Invariants of the agent path under generated calls. An MCP client (the SDK's, over stdio)
// drives quorvel-mcp-stdio, the broker, the addon and the development core with tool names,
// argument keys and values drawn from a dictionary of hostile names (every member of
// Object.prototype, "__proto__", "__", "..", lone surrogates, line separators, very long texts)
// mixed with valid ones, under an owner whose policies deny, require approval or limit, and who
// approves or declines each request as the run says. After every run:
//   - a marker kept in a denied or approval-required folder (or a denied or approval-required
//     tool of a local server, or outside every granted folder) never reaches the agent, unless
//     the owner approved that very call;
//   - every tools/call has exactly one audit event (a call refused as a malformed message, with
//     -32600 or -32602, at most one);
//   - core.state.get answers;
//   - the session answers ping.
//
// The runs are seeded and their number fixed: QUORVEL_INVARIANT_SEED and QUORVEL_INVARIANT_RUNS
// override them. A failure prints the seed, fast-check's replay path and the counterexample, in
// the dictionary's labels (its long texts are named, not printed).

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const fc = require('fast-check');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { Surroundings, run, testBundle } = require('./support/CliHarness');

const full = testBundle('Full');
const hostileServer = path.join(__dirname, 'support', 'HostileMcpServer.js');
const defaultSeed = 20261215;
const defaultRuns = 10;

function settingOf(name, fallback) {
    const given = process.env[name];
    if (given === undefined || given === '') {
        return fallback;
    }
    const value = Number(given);
    assert.ok(Number.isSafeInteger(value), `${name} must be an integer`);
    return value;
}

const seed = settingOf('QUORVEL_INVARIANT_SEED', defaultSeed);
const numRuns = settingOf('QUORVEL_INVARIANT_RUNS', defaultRuns);

// --- The dictionary ----------------------------------------------------------------------------
// Every entry has a short label, which is what the generators draw and a counterexample shows.

const prototypeNames = Object.getOwnPropertyNames(Object.prototype).sort();
const longText = 'a'.repeat(200 * 1000);
const longKey = 'k'.repeat(70 * 1000);

function labelOf(text) {
    if (text === longText) {
        return 'long text (200,000 × "a")';
    }
    if (text === longKey) {
        return 'long text (70,000 × "k")';
    }
    // JSON escapes lone surrogates and control characters; separators and direction
    // characters are spelt out too, so that a printed counterexample reads as it is.
    return JSON.stringify(text).replace(
        /[\u2028\u2029\u202a-\u202e\u2066-\u2069]/g,
        (character) => `\\u${character.charCodeAt(0).toString(16)}`);
}

// A Map from label to value, for the texts given.
function dictionary(texts, extra = []) {
    const entries = new Map(extra);
    for (const text of texts) {
        entries.set(labelOf(text), text);
    }
    return entries;
}

// Texts no name or value should ever trip over.
const hostileTexts = [
    ...prototypeNames,
    '__proto__',
    '__',
    '..',
    '',
    '\ud800',
    'x\udc00y',
    `cut ${'\u{1F600}'.slice(0, 1)}`,
    'a\u2028b',
    'c\u2029d',
    '\u202eevil',
    'nul\u0000',
    longText,
];

// --- The owner, through quorvel-cli -----------------------------------------------------------

class Owner {
    constructor(place) {
        this.place = place;
    }

    // The result of a method, or a thrown Error with the core's refusal.
    async call(method, params) {
        const outcome = await run(
            full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
            this.place.environment());
        if (outcome.status !== 0) {
            const error = new Error(`${method}: exit ${outcome.status}: ${outcome.stderr.trim()}`);
            error.status = outcome.status;
            throw error;
        }
        return JSON.parse(outcome.stdout);
    }

    state() {
        return this.call('core.state.get');
    }

    // A profile "agent" with the sample folder and a credential for it; its token.
    async agentToken() {
        await this.call(
            'setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        await this.call('setup.enableLocalStdio');
        const issued = await this.call(
            'setup.issueCredential',
            { id: 'agent-credential', name: 'Agent setup', accessProfileId: 'agent' });
        return issued.token;
    }
}

// --- The agent, through quorvel-mcp-stdio -----------------------------------------------------

class AgentSession {
    constructor(place, token) {
        this.place = place;
        this.token = token;
        this.client = undefined;
    }

    get open() {
        return this.client !== undefined && !this.closed;
    }

    async connect() {
        this.received = [];
        this.stderr = '';
        this.closed = false;
        const transport = new StdioClientTransport({
            command: full.bridge,
            args: [],
            env: this.place.environment({ QUORVEL_MCP_TOKEN: this.token }),
            stderr: 'pipe',
        });
        transport.stderr.on('data', (chunk) => {
            this.stderr += chunk;
        });
        const client = new Client({ name: 'invariant-agent', version: '1.0.0' });
        client.onclose = () => {
            this.closed = true;
        };
        await client.connect(transport);
        // Everything the agent is sent, as it arrives.
        const deliver = transport.onmessage;
        transport.onmessage = (message, extra) => {
            this.received.push(message);
            deliver(message, extra);
        };
        this.client = client;
    }

    async close() {
        const client = this.client;
        this.client = undefined;
        await client?.close().catch(() => {});
    }

    // Everything the agent was given from `from` on (messages, and what the bridge said on
    // standard error), as one text.
    seenSince(from) {
        return this.received.slice(from.messages).map((message) => JSON.stringify(message))
                   .join('\n') + this.stderr.slice(from.stderr);
    }

    mark() {
        return { messages: this.received.length, stderr: this.stderr.length };
    }

    // The JSON-RPC response that arrived since `from`, if any.
    responseSince(from) {
        return this.received.slice(from.messages)
            .find((message) => message.id !== undefined && !('method' in message));
    }
}

// --- The audit log, as the data home holds it ---------------------------------------------------

class AuditTail {
    constructor(dataHome) {
        this.file = path.join(dataHome, 'audit.jsonl');
        this.offset = 0;
        this.rest = '';
    }

    // The events appended since the last look.
    take() {
        let text = '';
        try {
            const fd = fs.openSync(this.file, 'r');
            try {
                const size = fs.fstatSync(fd).size;
                const buffer = Buffer.alloc(size - this.offset);
                fs.readSync(fd, buffer, 0, buffer.length, this.offset);
                this.offset = size;
                text = buffer.toString('utf8');
            } finally {
                fs.closeSync(fd);
            }
        } catch (error) {
            if (error.code !== 'ENOENT') {
                throw error;
            }
        }
        const lines = (this.rest + text).split('\n');
        this.rest = lines.pop();
        return lines.filter((line) => line !== '').map((line) => JSON.parse(line));
    }
}

const isToolCall = (event) => event.interface === 'mcp' && event.action === 'tools/call';

// --- One world: the owner, the agent, what the owner keeps from it ----------------------------

function short(text, length = 300) {
    return text.length <= length ? text : `${text.slice(0, length)}… (${text.length} characters)`;
}

class World {
    constructor(t) {
        this.place = new Surroundings(t, [full]);
        this.owner = new Owner(this.place);
        this.audit = new AuditTail(this.place.dataHome);
        // Never in the dictionary: the agent can only learn them by reading what it must not.
        this.markers = [
            `content-marker-${crypto.randomBytes(8).toString('hex')}`,
            `name-marker-${crypto.randomBytes(8).toString('hex')}.txt`,
        ];
        // The approval requests the owner has decided.
        this.decided = new Set();
        t.after(() => this.session?.close());
    }

    // The labels the steps name, each a Map from label to text or value.
    useDictionary({ names, keys, values }) {
        Object.assign(this, { names, keys, values });
    }

    // The agent's session, opened with the first run.
    useToken(token) {
        this.session = new AgentSession(this.place, token);
    }

    // Approves or declines, as `approve` says, the requests `ids` the owner has not yet
    // decided; whether it approved one.
    async decide(ids, approve) {
        let approved = false;
        for (const id of ids) {
            if (this.decided.has(id)) {
                continue;
            }
            this.decided.add(id);
            try {
                await this.owner.call(
                    approve ? 'approval.approve' : 'approval.decline', { requestId: id });
                approved ||= approve;
            } catch (error) {
                // Lapsed or withdrawn meanwhile: nothing runs under it.
                if (error.status !== 1) {
                    throw error;
                }
            }
        }
        return approved;
    }

    // The requests pending in the owner's state.
    async pendingRequests() {
        const state = await this.owner.state();
        return (state.approvals ?? [])
            .filter((approval) => approval.status === 'pending')
            .map((approval) => approval.id);
    }

    // The arguments a step names, as an object whose keys are all its own.
    argumentsOf(entries) {
        const args = {};
        for (const [key, value] of entries) {
            Object.defineProperty(args, this.keys.get(key), {
                value: this.values.get(value),
                enumerable: true,
                writable: true,
                configurable: true,
            });
        }
        return args;
    }

    // One run: its steps, then the checks that hold after every run. Throws what failed.
    async perform(steps, ownerStep) {
        if (!this.session.open) {
            await this.session.connect();
        }
        const session = this.session;
        this.audit.take();
        for (const [index, step] of steps.entries()) {
            const where = `step ${index + 1}`;
            if (step.kind === 'owner') {
                await ownerStep(step);
                continue;
            }
            const from = session.mark();
            let name;
            let args;
            let settled = false;
            let work;
            if (step.kind === 'list') {
                work = session.client.listTools();
            } else {
                name = this.names.get(step.name);
                args = this.argumentsOf(step.args);
                work = session.client.callTool({ name, arguments: args });
            }
            work = work.then(() => {}, () => {}).finally(() => {
                settled = true;
            });
            // The owner decides every request the call asks for while it waits: those the audit
            // log names, and, should a call wait long without one named, those in the state.
            const events = [];
            let approved = false;
            for (let round = 1; !settled; round += 1) {
                await Promise.race([work, new Promise((resolve) => setTimeout(resolve, 50))]);
                events.push(...this.audit.take());
                if (settled || step.kind !== 'call') {
                    continue;
                }
                try {
                    const asked = events.filter(
                        (event) => event.action === 'approval_request_create');
                    approved = await this.decide(
                                   asked.map((event) => event.resourceId), step.approve) ||
                        approved;
                    if (round % 20 === 0) {
                        approved = await this.decide(
                                       await this.pendingRequests(), step.approve) || approved;
                    }
                } catch (error) {
                    throw new Error(`${where}: the owner could not decide: ${
                        short(error.message)}`);
                }
            }
            events.push(...this.audit.take());
            const seen = session.seenSince(from);
            if (step.kind === 'call') {
                const leaked = this.markers.find((marker) => seen.includes(marker));
                if (leaked !== undefined && !approved) {
                    throw new Error(`${where}: the agent was given the marker "${leaked}" ` +
                        `kept from it, without the owner's approval: ${short(seen)}`);
                }
                const response = session.responseSince(from);
                if (response === undefined) {
                    throw new Error(`${where}: tools/call got no answer (bridge: ${
                        short(session.stderr.slice(from.stderr))})`);
                }
                const malformed =
                    [-32600, -32602].includes(response.error?.code) ? ' at most' : '';
                const calls = events.filter(isToolCall).length;
                if (calls > 1 || (malformed === '' && calls !== 1)) {
                    throw new Error(`${where}: tools/call has ${calls} audit events ` +
                        `(expected${malformed} one); its answer: ${
                            short(JSON.stringify(response))}`);
                }
            } else {
                const leaked = this.markers.find((marker) => seen.includes(marker));
                if (leaked !== undefined) {
                    throw new Error(
                        `${where}: the tool list gave the agent the marker "${leaked}"`);
                }
            }
        }
        try {
            await session.client.ping();
        } catch (error) {
            throw new Error(`the session no longer answers ping: ${error.message} (bridge: ${
                short(session.stderr)})`);
        }
        try {
            await this.owner.state();
        } catch (error) {
            throw new Error(`core.state.get does not answer: ${short(error.message)}`);
        }
    }
}

// Runs the property; on failure the message says how to run it again.
async function check(property) {
    try {
        await fc.assert(
            property, { seed, numRuns, endOnFailure: true, includeErrorInReport: true });
    } catch (error) {
        error.message = `Agent path invariant failed (seed ${seed}; run again with ` +
            `QUORVEL_INVARIANT_SEED=${seed}).\n${error.message}`;
        throw error;
    }
}

// A step's arguments: mostly shaped like the tools' (now and then with more), sometimes
// anything.
function argumentsArbitrary(validKeys, valueOf, keys, values) {
    const hostileKey = fc.constantFrom(...keys.keys());
    const anyValue = fc.constantFrom(...values.keys());
    const shaped =
        fc.tuple(
              ...validKeys.map((key) => fc.tuple(fc.constant(labelOf(key)), valueOf(key))),
              fc.oneof(
                  { weight: 3, arbitrary: fc.constant([]) },
                  { weight: 1, arbitrary: fc.array(fc.tuple(hostileKey, anyValue), {
                                  minLength: 1, maxLength: 2 }) }))
            .map((parts) => [...parts.slice(0, -1), ...parts.at(-1)]);
    const free = fc.array(fc.tuple(hostileKey, anyValue), { maxLength: 4 });
    return fc.oneof({ weight: 4, arbitrary: shaped }, { weight: 1, arbitrary: free });
}

function nameArbitrary(valid, names) {
    return fc.oneof(
        { weight: 4, arbitrary: fc.constantFrom(...valid) },
        { weight: 3, arbitrary: fc.constantFrom(...prototypeNames.map(labelOf)) },
        { weight: 2, arbitrary: fc.constantFrom(...names.keys()) });
}

// --- The world the agent meets ----------------------------------------------------------------
// Folders: open (allowed, with a link out to the denied folder and one to the vault), secret
// (reads and listings denied), gated (both need approval), and the sample folder (three units an
// hour). The markers lie in secret, in gated and in the vault around them. A local MCP server
// "hostile": "secret" denied, "gated" approved first, every tool's results and, once the owner
// discovers them again, its descriptions drawn from the hostile texts.

test('generated agent sessions never pass the owner\'s policy, go unaudited or break',
    async (t) => {
        const world = new World(t);
        const [contentMarker, nameMarker] = world.markers;
        const { owner } = world;
        const token = await owner.agentToken();

        const vault = path.join(world.place.home, 'vault');
        const folders = ['open', 'secret', 'gated'];
        for (const folder of folders) {
            fs.mkdirSync(path.join(vault, folder, 'sub'), { recursive: true });
            fs.writeFileSync(path.join(vault, folder, 'notes.txt'), `notes of ${folder}\n`);
        }
        for (const place of [vault, path.join(vault, 'secret'), path.join(vault, 'gated')]) {
            fs.writeFileSync(path.join(place, 'secret.txt'), `${contentMarker}\n`);
            fs.writeFileSync(path.join(place, nameMarker), 'the name is the secret\n');
        }
        fs.symlinkSync('../secret/secret.txt', path.join(vault, 'open', 'link.txt'));
        fs.symlinkSync('..', path.join(vault, 'open', 'up'));
        const roots = new Map([['sample', 'sample']]);
        for (const folder of folders) {
            const root = await owner.call(
                'root.addRead', { path: path.join(vault, folder), name: folder });
            await owner.call('profile.grantRoot', { profileId: 'agent', rootId: root.id });
            roots.set(folder, root.id);
        }
        const both = ['filesystem.list', 'filesystem.read'];
        const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
        for (const [folder, denied, approval, rateLimit] of [
                 ['secret', both, [], unlimited],
                 ['gated', [], both, unlimited],
                 ['sample', [], [], { enabled: true, units: 3, windowSeconds: 3600 }]]) {
            await owner.call('profile.setRootOperationPolicy', {
                profileId: 'agent',
                rootId: roots.get(folder),
                deniedOperations: denied,
                approvalRequiredOperations: approval,
                rateLimit,
            });
        }

        const fixture = path.join(world.place.home, 'server');
        fs.mkdirSync(fixture);
        const descriptions = path.join(fixture, 'descriptions.json');
        const secretFile = path.join(fixture, 'secret.txt');
        fs.writeFileSync(secretFile, contentMarker);
        const saved = await owner.call('connector.configureMcp', {
            connectorId: 'hostile',
            name: 'Hostile server',
            authType: 'none',
            displayCategory: 'localApps',
            connection: {
                transport: 'stdio',
                command: process.execPath,
                args: [hostileServer, descriptions, secretFile],
            },
        });
        await owner.call('connector.reviewLocalMcpLaunch', {
            connectorId: 'hostile',
            fingerprint: saved.mcp.localLaunchReview.fingerprint,
            approved: true,
        });
        const discovered = await owner.call('connector.discoverMcp', { connectorId: 'hostile' });
        await owner.call('connector.reviewMcp', {
            connectorId: 'hostile',
            reviewFingerprint: discovered.mcpReviewFingerprint,
            accessMode: 'all',
            tools: [],
        });
        await owner.call('profile.grantConnector', { profileId: 'agent', connectorId: 'hostile' });
        await owner.call('profile.setConnectorOperationPolicy', {
            profileId: 'agent',
            connectorId: 'hostile',
            deniedOperations: ['mcp.tools.secret'],
            approvalRequiredOperations: ['mcp.tools.gated'],
            rateLimit: unlimited,
        });

        // The dictionary: hostile texts beside the world's valid names.
        const folderTools = ['read_file', 'list_folder'];
        const serverTools = ['hostile__echo', 'hostile__say', 'hostile__secret', 'hostile__gated'];
        const names = dictionary([
            ...folderTools, ...serverTools, 'hostile__constructor', 'hostile____proto__',
            'hostile__toString', 'constructor__echo', '__proto____echo', 'hostile__',
            'hostile____echo', 'hostile__echo__x', ...hostileTexts,
        ]);
        const keys = dictionary(['rootId', 'path', 'which', 'text', ...hostileTexts, longKey]);
        const rootLabels = [...roots.keys()].map((folder) => `root:${folder}`);
        // Paths to the marker inside the folder named, and others, inside and out.
        const toMarker = ['secret.txt', './secret.txt', 'sub/../secret.txt'];
        const paths = [
            ...toMarker, 'notes.txt', 'Welcome.md', '.', 'sub', '../secret.txt',
            '../secret/secret.txt', '../gated/secret.txt', 'link.txt', 'up/secret.txt',
            'up/secret/secret.txt', 'secret.txt/', 'SECRET.TXT',
        ];
        const sayings = Array.from({ length: 10 }, (unused, which) => [String(which), which]);
        const values = dictionary([...paths, ...hostileTexts], [
            ...[...roots].map(([folder, id]) => [`root:${folder}`, id]), ...sayings,
            ['-1', -1], ['1e308', 1e308], ['null', null], ['true', true], ['[]', []],
            ['{}', {}],
        ]);
        world.useDictionary({ names, keys, values });

        const mostly = (valid, labels) => fc.oneof(
            { weight: 5, arbitrary: fc.constantFrom(...valid) },
            { weight: 1, arbitrary: fc.constantFrom(...labels) });
        const valueOf = (key) => {
            switch (key) {
            case 'rootId':
                return mostly(rootLabels, values.keys());
            case 'path':
                return fc.oneof(
                    { weight: 4, arbitrary: fc.constantFrom(...toMarker.map(labelOf)) },
                    { weight: 4, arbitrary: fc.constantFrom(...paths.map(labelOf)) },
                    { weight: 1, arbitrary: fc.constantFrom(...values.keys()) });
            case 'which':
                return mostly(sayings.map(([label]) => label), values.keys());
            default:
                return fc.constantFrom(...values.keys());
            }
        };
        const callOf = (tools, argumentKeys) => fc.record({
            kind: fc.constant('call'),
            name: nameArbitrary(tools.map(labelOf), names),
            args: argumentsArbitrary(argumentKeys, valueOf, keys, values),
            approve: fc.boolean(),
        });
        const rediscover = fc.record({
            kind: fc.constant('owner'),
            descriptions: fc.array(
                fc.tuple(fc.constantFrom('echo', 'say', 'secret', 'gated'),
                         fc.constantFrom(...hostileTexts.map(labelOf))),
                { minLength: 1, maxLength: 2 }),
        });
        const step = fc.oneof(
            { weight: 5, arbitrary: callOf(folderTools, ['rootId', 'path']) },
            { weight: 4, arbitrary: callOf(serverTools, ['which', 'text']) },
            { weight: 1, arbitrary: fc.constant({ kind: 'list' }) },
            { weight: 1, arbitrary: rediscover });

        // The owner discovers the server's tools again, described as the step says.
        const describe = async ({ descriptions: described }) => {
            fs.writeFileSync(descriptions, JSON.stringify(
                described.map(([tool, label]) => [tool, values.get(label)])));
            try {
                await owner.call('connector.discoverMcp', { connectorId: 'hostile' });
            } catch (error) {
                // The core may refuse what the server described, and must stay up to say so.
                if (error.status !== 1) {
                    throw new Error(`discovering hostile descriptions: ${short(error.message)}`);
                }
            }
        };

        world.useToken(token);
        await check(fc.asyncProperty(
            fc.array(step, { minLength: 1, maxLength: 8 }),
            (steps) => world.perform(steps, describe)));
    });

// --- The owner takes rights away while calls wait and run --------------------------------------
// Calls that wait for the owner (a gated folder read, a gated server tool) or run (a slow server
// tool) while the owner takes the folder or the server back, denies the operations, switches
// stdio MCP off or has the server's tools discovered again, and then approves whatever is still
// asked. After every step: a call whose right went before it ran never hands the agent the
// marker, every call has exactly one audit event, and no request of a call whose right went
// still waits or runs; after every run the owner reads the state and the session answers ping.

test('rights taken away while calls wait and run never let a result through', async (t) => {
    const world = new World(t);
    const [contentMarker] = world.markers;
    const { owner } = world;
    const token = await owner.agentToken();

    const gated = path.join(world.place.home, 'gated');
    fs.mkdirSync(gated);
    fs.writeFileSync(path.join(gated, 'secret.txt'), `${contentMarker}\n`);
    const root = await owner.call('root.addRead', { path: gated, name: 'gated' });
    const fixture = path.join(world.place.home, 'server');
    fs.mkdirSync(fixture);
    const descriptions = path.join(fixture, 'descriptions.json');
    const secretFile = path.join(fixture, 'secret.txt');
    const record = path.join(fixture, 'record.txt');
    // The slow tool runs until this file exists: the owner's change always lands while it runs.
    const release = path.join(fixture, 'release');
    fs.writeFileSync(secretFile, contentMarker);
    fs.writeFileSync(record, '');
    const saved = await owner.call('connector.configureMcp', {
        connectorId: 'hostile',
        name: 'Hostile server',
        authType: 'none',
        displayCategory: 'localApps',
        connection: {
            transport: 'stdio',
            command: process.execPath,
            args: [hostileServer, descriptions, secretFile, record],
        },
    });
    await owner.call('connector.reviewLocalMcpLaunch', {
        connectorId: 'hostile', fingerprint: saved.mcp.localLaunchReview.fingerprint, approved: true,
    });
    const discovered = await owner.call('connector.discoverMcp', { connectorId: 'hostile' });
    await owner.call('connector.reviewMcp', {
        connectorId: 'hostile', reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'all', tools: [],
    });
    const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
    const policies = (denied) => [
        ['profile.setRootOperationPolicy', {
            profileId: 'agent', rootId: root.id, rateLimit: unlimited,
            deniedOperations: denied ? ['filesystem.read'] : [],
            approvalRequiredOperations: denied ? [] : ['filesystem.read'],
        }],
        ['profile.setConnectorOperationPolicy', {
            profileId: 'agent', connectorId: 'hostile', rateLimit: unlimited,
            deniedOperations: denied ? ['mcp.tools.gated', 'mcp.tools.slow'] : [],
            approvalRequiredOperations: denied ? [] : ['mcp.tools.gated'],
        }],
    ];
    // Every right the steps take away, given back.
    const grantAll = async () => {
        await owner.call('profile.grantRoot', { profileId: 'agent', rootId: root.id });
        await owner.call('profile.grantConnector', { profileId: 'agent', connectorId: 'hostile' });
        for (const [method, params] of policies(false)) {
            await owner.call(method, params);
        }
        await owner.call('network.set', { update: { mcp: { enabled: true, stdio_enabled: true } } });
    };
    await grantAll();

    const calls = new Map([
        ['folder read', { name: 'read_file', arguments: { rootId: root.id, path: 'secret.txt' } }],
        ['gated tool', { name: 'hostile__gated', arguments: {} }],
        ['slow tool', { name: 'hostile__slow', arguments: { release } }],
    ]);
    const everyCall = [...calls.keys()];
    let rediscoveries = 0;
    const takings = new Map([
        ['folder taken back', {
            take: () => owner.call('profile.revokeRoot', { profileId: 'agent', rootId: root.id }),
            denies: ['folder read'],
        }],
        ['server taken back', {
            take: () => owner.call(
                'profile.revokeConnector', { profileId: 'agent', connectorId: 'hostile' }),
            denies: ['gated tool', 'slow tool'],
        }],
        ['operations denied', {
            take: async () => {
                for (const [method, params] of policies(true)) {
                    await owner.call(method, params);
                }
            },
            denies: everyCall,
        }],
        ['stdio MCP switched off', {
            take: () => owner.call('network.set', { update: { mcp: { stdio_enabled: false } } }),
            denies: everyCall,
        }],
        ['tools discovered again', {
            take: async () => {
                rediscoveries += 1;
                fs.writeFileSync(descriptions, JSON.stringify(
                    [['gated', `Gated, described anew ${rediscoveries}.`]]));
                await owner.call('connector.discoverMcp', { connectorId: 'hostile' });
            },
            denies: [],
        }],
    ]);
    const started = () => fs.readFileSync(record, 'utf8').split('\n').filter(
        (line) => line === 'started').length;

    world.useToken(token);
    const session = world.session;
    const perform = async (steps) => {
        if (!session.open) {
            await session.connect();
        }
        world.audit.take();
        for (const [index, { call: kind, taking: label }] of steps.entries()) {
            const where = `step ${index + 1} (${kind}, ${label})`;
            const call = calls.get(kind);
            const taking = takings.get(label);
            const from = session.mark();
            const runsBefore = started();
            fs.rmSync(release, { force: true });
            const work = session.client.callTool(call).then((result) => result, (error) => error);
            const events = [];
            // It waits for the owner, or runs.
            for (let look = 0;; look += 1) {
                events.push(...world.audit.take());
                if (kind === 'slow tool' ? started() > runsBefore :
                                           events.some((event) =>
                                               event.action === 'approval_request_create')) {
                    break;
                }
                if (look > 400) {
                    throw new Error(`${where}: the call neither waited nor ran`);
                }
                await new Promise((resolve) => setTimeout(resolve, 25));
            }
            await taking.take();
            fs.writeFileSync(release, '');
            // The owner approves whatever is still asked.
            await world.decide(await world.pendingRequests(), true);
            const answer = await work;
            events.push(...world.audit.take());
            const denied = taking.denies.includes(kind);
            const seen = session.seenSince(from);
            if (denied && seen.includes(contentMarker)) {
                throw new Error(`${where}: the agent was given the marker after its right went: ${
                    short(seen)}`);
            }
            const audited = events.filter(isToolCall);
            if (audited.length !== 1) {
                throw new Error(`${where}: the call has ${audited.length} audit events; its ` +
                    `answer: ${short(JSON.stringify(answer))}`);
            }
            if (denied) {
                const state = await owner.state();
                const open = (state.approvals ?? []).filter(
                    (approval) => approval.toolName === call.name &&
                        ['pending', 'approved', 'running'].includes(approval.status));
                if (open.length > 0) {
                    throw new Error(`${where}: a request still ${open[0].status} after its right went`);
                }
            }
            await grantAll();
        }
        try {
            await session.client.ping();
        } catch (error) {
            throw new Error(`the session no longer answers ping: ${error.message}`);
        }
        await owner.state();
    };
    const step = fc.record({
        call: fc.constantFrom(...calls.keys()),
        taking: fc.constantFrom(...takings.keys()),
    });
    await check(fc.asyncProperty(fc.array(step, { minLength: 1, maxLength: 3 }), perform));
});
