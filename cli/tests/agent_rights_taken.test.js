'use strict';

// The owner takes rights away while calls wait and run. Calls that wait for the owner (a gated
// folder read, a gated server tool) or run (a slow server tool) while the owner takes the folder
// or the server back, denies the operations, switches stdio MCP off or has the server's tools
// discovered again, and then approves whatever is still asked. After every step: a call whose
// right went before it ran never hands the agent the marker, every call has exactly one audit
// event, and no request of a call whose right went still waits or runs; after every run the
// owner reads the state and the session answers ping.
//
// The world, the seed and how to run a failure again: support/AgentWorld.js.

const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');

const fc = require('fast-check');

const { World, check, isToolCall, short } = require('./support/AgentWorld');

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
    await world.addHostileServer([descriptions, secretFile, record]);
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
    // What gives back each right the steps take away. A step gives back only the one it took:
    // the owner's every other call is a program started, and the world ends up the same.
    const giveBack = {
        folder: () => owner.call('profile.grantRoot', { profileId: 'agent', rootId: root.id }),
        server: () => owner.call(
            'profile.grantConnector', { profileId: 'agent', connectorId: 'hostile' }),
        operations: async () => {
            for (const [method, params] of policies(false)) {
                await owner.call(method, params);
            }
        },
        stdio: () => owner.call(
            'network.set', { update: { mcp: { enabled: true, stdio_enabled: true } } }),
        nothing: async () => {},
    };
    for (const give of Object.values(giveBack)) {
        await give();
    }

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
            giveBack: giveBack.folder,
        }],
        ['server taken back', {
            take: () => owner.call(
                'profile.revokeConnector', { profileId: 'agent', connectorId: 'hostile' }),
            denies: ['gated tool', 'slow tool'],
            giveBack: giveBack.server,
        }],
        ['operations denied', {
            take: async () => {
                for (const [method, params] of policies(true)) {
                    await owner.call(method, params);
                }
            },
            denies: everyCall,
            giveBack: giveBack.operations,
        }],
        ['stdio MCP switched off', {
            take: () => owner.call('network.set', { update: { mcp: { stdio_enabled: false } } }),
            denies: everyCall,
            giveBack: giveBack.stdio,
        }],
        ['tools discovered again', {
            take: async () => {
                rediscoveries += 1;
                fs.writeFileSync(descriptions, JSON.stringify(
                    [['gated', `Gated, described anew ${rediscoveries}.`]]));
                await owner.call('connector.discoverMcp', { connectorId: 'hostile' });
            },
            // Discovery changes the connector's tools, not the profile's rights.
            denies: [],
            giveBack: giveBack.nothing,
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
            await taking.giveBack();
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
