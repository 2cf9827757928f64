'use strict';

// Invariants of the agent path under generated calls. The agent calls with tool names, argument
// keys and values drawn from a dictionary of hostile names (every member of Object.prototype,
// "__proto__", "__", "..", lone surrogates, line separators, very long texts) mixed with valid
// ones, under an owner whose policies deny, require approval or limit, and who approves or
// declines each request as the run says. After every run:
//   - a marker kept in a denied or approval-required folder (or a denied or approval-required
//     tool of a local server, or outside every granted folder) never reaches the agent, unless
//     the owner approved that very call;
//   - every tools/call has exactly one audit event (a call refused as a malformed message, with
//     -32600 or -32602, at most one);
//   - core.state.get answers;
//   - the session answers ping.
//
// The world, the seed and how to run a failure again: support/AgentWorld.js. A counterexample
// shows the dictionary's labels (its long texts are named, not printed).

const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');

const fc = require('fast-check');

const { World, check, short } = require('./support/AgentWorld');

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
        await world.addHostileServer([descriptions, secretFile]);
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
