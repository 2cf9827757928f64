'use strict';

// The world the agent-path invariant suites share: an owner who sets Quorvel up through
// quorvel-cli, an agent whose MCP client (the SDK's, over stdio) drives quorvel-mcp-stdio, the
// broker, the addon and the development core, and the audit log the core appends to, read as it
// grows. World.perform runs one generated list of steps and the checks that hold after every run;
// `check` runs a property with the suites' seed.
//
// The runs are seeded and their number fixed: QUORVEL_INVARIANT_SEED and QUORVEL_INVARIANT_RUNS
// override them. A failure prints the seed, fast-check's replay path and the counterexample.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const fc = require('fast-check');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { Surroundings, run, testBundle } = require('./CliHarness');

const full = testBundle('Full');
const hostileServer = path.join(__dirname, 'HostileMcpServer.js');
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

    // The local MCP server "hostile" (HostileMcpServer.js, given `args`), its launch and its
    // tools reviewed by the owner, every tool allowed.
    async addHostileServer(args) {
        const { owner } = this;
        const saved = await owner.call('connector.configureMcp', {
            connectorId: 'hostile',
            name: 'Hostile server',
            authType: 'none',
            displayCategory: 'localApps',
            connection: {
                transport: 'stdio',
                command: process.execPath,
                args: [hostileServer, ...args],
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


module.exports = {
    World,
    check,
    isToolCall,
    short,
};
