'use strict';

// The parameter table that "quorvel-cli --help METHOD" shows keeps in step with the core: each
// method runs in a core whose parameter reader records every key its handler asks for, and the
// table must name each of those, and no key a handler that read all it wanted left unread (a
// key the core would refuse as not a parameter of the method).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { CoreProcess, makeHome } =
    require('../../devcore/tests/support/CoreHarness');
const { coreMethodNames } = require('../../devcore/src/CoreMethodNames');
const { coreParameters } = require('../src/CoreParameterTable');

// A value of each type, for the handler to go on reading past it.
const samples = {
    'text': 'x',
    'text or null': 'x',
    'id': 'x',
    'id or null': null,
    'id list': [],
    'text list': [],
    'object list': [],
    'true/false': false,
    'whole number': 1,
    'object': {},
};

// Values the core takes for the parameters whose type alone does not make one it takes.
const examples = (folder) => ({
    service: 'mobileApi',
    url: 'quorvel://pair?client_name=Agent&code=K7Q-42&callback=agent%3A%2F%2Fpaired&state=s',
    source: { kind: 'sample' },
    path: folder,
    role: 'viewer',
    kind: 'calendar',
    authType: 'none',
    expirationMode: 'manual',
    displayCategory: null,
    redirectUri: 'https://agent.example/callback',
    githubRepoUrl: 'https://git.example/owner/name',
    githubRepoFullName: 'owner/name',
    rateLimit: { enabled: false, units: 1, windowSeconds: 60 },
    schedule: { rrule: 'FREQ=DAILY', dtstart: '2026-05-01T09:00:00Z', timezone: 'UTC' },
    timeZone: 'UTC',
    remove: true,
});

// Records for the ids of each list to name, made afresh before each method (which may remove
// one), so that handlers get past their look-ups: the list, the method and the id's place.
const seeds = [
    ['accessProfiles', 'profile.create', () => ({ name: 'Seed' }), (result) => result.id],
    ['roots', 'root.addRead', (folder) => ({ path: folder }), (result) => result.id],
    ['workspaces', 'workspace.create', () => ({ title: 'Seed' }), (result) => result.id],
    ['tasks', 'task.create', () => ({ title: 'Seed' }), (result) => result.id],
    ['humanProfiles', 'humanProfile.create',
     () => ({ name: 'Seed', role: 'viewer', workspaceIds: [] }), (result) => result.id],
    ['connectors', 'connector.configureLinear', () => ({ name: 'Seed', apiToken: 'seed' }),
     (result) => result.id],
];

async function seeded(core, home) {
    const ids = {};
    for (const [list, method, params, id] of seeds) {
        const folder = list === 'roots' ? fs.mkdtempSync(path.join(home, 'folder-')) : undefined;
        const response = await core.call(method, params(folder));
        assert.equal(response.ok, true, `${method}: ${JSON.stringify(response.error)}`);
        ids[list] = id(response.result);
    }
    const credential = await core.call(
        'credential.create', { name: 'Seed', accessProfileId: ids.accessProfiles });
    ids.accessCredentials = credential.result.credential.id;
    return ids;
}

function sample(parameter, ids, folder) {
    const example = examples(folder);
    if (Object.hasOwn(example, parameter.name)) {
        return example[parameter.name];
    }
    if (parameter.ids !== undefined && ids[parameter.ids] !== undefined) {
        return parameter.type === 'id list' ? [ids[parameter.ids]] : ids[parameter.ids];
    }
    return samples[parameter.type];
}

// The keys of the parameter object itself: nested readers label theirs "outer.inner".
const topLevel = (key) => !key.includes('.') && !key.includes('[');

test('the table names every method of the core and only those', () => {
    assert.deepEqual([...coreParameters.keys()], [...coreMethodNames]);
    for (const [method, parameters] of coreParameters) {
        const names = parameters.map((parameter) => parameter.name);
        assert.equal(new Set(names).size, names.length, `${method} names a parameter twice`);
        for (const parameter of parameters) {
            assert.ok(Object.hasOwn(samples, parameter.type), `${method}: ${parameter.type}`);
            assert.match(parameter.about, /^\S.*\S$/, `${method}.${parameter.name}`);
        }
    }
});

test('the table names exactly the parameters each method reads', async (t) => {
    const home = makeHome(t);
    const record = path.join(home, 'parameters-read');
    fs.writeFileSync(record, '');
    const core = new CoreProcess(path.join(home, 'data'), {
        script: path.join(__dirname, 'support', 'RecordingCore.js'),
        environment: { QUORVEL_TEST_PARAMETER_RECORD: record },
    });
    t.after(() => core.kill());
    assert.equal((await core.handshake()).event, 'core.ready');
    const unread = [];
    let ids;
    let previous;
    for (const [method, parameters] of coreParameters) {
        // It ends the core, before any handler would read its (no) parameters.
        if (method === 'core.shutdown') {
            continue;
        }
        // Made again only once a method may have removed one of them.
        if (ids === undefined || /\.(remove|revoke)/.test(previous)) {
            ids = await seeded(core, home);
        }
        previous = method;
        const folder = fs.mkdtempSync(path.join(home, 'folder-'));
        fs.writeFileSync(record, '');
        await core.call(method, Object.fromEntries(parameters.map(
            (parameter) => [parameter.name, sample(parameter, ids, folder)])));
        const lines = fs.readFileSync(record, 'utf8').split('\n').filter((line) => line !== '');
        const read = new Set(lines.filter((line) => line !== '.' && topLevel(line)));
        const named = new Set(parameters.map((parameter) => parameter.name));
        for (const key of read) {
            assert.ok(named.has(key), `${method} reads "${key}", which the table lacks`);
        }
        if (lines.includes('.')) {
            for (const key of named) {
                if (!read.has(key)) {
                    unread.push(`${method}: ${key}`);
                }
            }
        }
    }
    assert.deepEqual(unread, [], 'the table names keys these methods do not read');
});
