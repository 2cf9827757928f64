'use strict';

// The local HTTP services from the start of the owner's session, with the real broker and core
// of a test bundle: the broker remembers what it holds and writes an XDG autostart entry for
// itself; started the way that entry says (as the session starts, no command having run), it
// holds the endpoints again, and an agent host is served. Each test's HOME is private
// (Surroundings), and the programs get no XDG_* setting, so the entry and the record are written
// under it, never under the real user's.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const { post, readOverHttp } = require('./support/HttpAgent');
const { Surroundings, killAndWait, processesOf, run, start, testBundle, until } =
    require('./support/CliHarness');
const { freePort, listeningTcpSockets } =
    require('../../devcore/tests/support/ProcessSurroundings');

const full = testBundle('Full');

async function cli(place, method, params, extra = {}) {
    const outcome = await run(
        full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
        place.environment(extra));
    assert.equal(outcome.status, 0, `${method}: ${outcome.stderr}`);
    return JSON.parse(outcome.stdout);
}

const brokersOf = (place) => processesOf(full.broker, `QUORVEL_IPC_DIR=${place.ipc}`);
const coresOf = (place) => processesOf(full.core, `MARVETH_HOME=${place.dataHome}`);
const autostartEntryOf = (place) =>
    path.join(place.home, '.config', 'autostart', 'app.quorvel.core-broker.desktop');

const recordFolderOf = (place) => path.join(place.home, '.local', 'state', 'quorvel');

// The broker's record of what it holds: the endpoints of each data home it names.
function recordOf(place) {
    const folder = recordFolderOf(place);
    const names = fs.existsSync(folder) ?
        fs.readdirSync(folder).filter((name) => name.startsWith('local-services-')) : [];
    assert.ok(names.length <= 1, `one record for the one bundle: ${names}`);
    if (names.length === 0) {
        return new Map();
    }
    const record = JSON.parse(fs.readFileSync(path.join(folder, names[0]), 'utf8'));
    return new Map(record.dataHomes.map((entry) => [entry.dataHome, entry.endpoints]));
}

// The keys of a desktop entry's [Desktop Entry] group, and its Exec= split into arguments as the
// freedesktop specifications say: the value's escapes first, then the quoting of arguments.
function readDesktopEntry(file) {
    const keys = new Map();
    let group = null;
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        if (line.startsWith('[')) {
            group = line;
        } else if (group === '[Desktop Entry]' && line.includes('=') && !line.startsWith('#')) {
            const at = line.indexOf('=');
            keys.set(line.slice(0, at).trim(), line.slice(at + 1).trim());
        }
    }
    const value = keys.get('Exec').replace(
        /\\(.)/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' })[c] ?? `\\${c}`);
    const argv = [];
    let current = null;
    let quoted = false;
    for (let i = 0; i < value.length; ++i) {
        const c = value[i];
        if (quoted && c === '\\' && '"`$\\'.includes(value[i + 1])) {
            current += value[++i];
        } else if (c === '"') {
            quoted = !quoted;
            current ??= '';
        } else if (c === '%') {
            assert.equal(value[++i], '%', 'no field code');
            current = (current ?? '') + '%';
        } else if (c === ' ' && !quoted) {
            if (current !== null) {
                argv.push(current);
            }
            current = null;
        } else {
            current = (current ?? '') + c;
        }
    }
    assert.equal(quoted, false);
    if (current !== null) {
        argv.push(current);
    }
    return { keys, argv };
}

// An agent credential and the MCP endpoint switched on at a free port, by commands; returns
// the endpoint's address and the token.
async function switchEndpointOn(place) {
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    // Sessions left idle end soon, so that the core the endpoint starts ends soon too.
    fs.writeFileSync(path.join(place.dataHome, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, mcpHttpSessionIdleMilliseconds: 300 }));
    await cli(place, 'setup.readOnly',
              { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await cli(place, 'setup.issueCredential', {
        id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
    });
    const port = await freePort();
    await cli(place, 'network.set', {
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
        },
    });
    return { port, url: `http://127.0.0.1:${port}/mcp`, token };
}

// Whether the process has closed its descriptors: gone, or a zombie whose other threads are gone
// too (a process loses its executable link before its files are closed, and its first thread
// can be a zombie while the others, which share its files, are still exiting; so killAndWait
// alone does not tell).
function hasReleasedFiles(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const threads = fs.readdirSync(`/proc/${pid}/task`);
        return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z') &&
            threads.length === 1 && threads[0] === String(pid);
    } catch {
        return true;
    }
}

// The session ends (a logout or a reboot): the broker and any core with it.
async function endSession(place) {
    const pids = [...brokersOf(place), ...coresOf(place)];
    assert.ok(pids.length > 0, 'the broker ran');
    await killAndWait(pids);
    await until(() => pids.every(hasReleasedFiles));
}

// Starts the broker as the session's autostart does: the entry's Exec=, with the session's
// environment.
async function startAsTheSessionDoes(place, environment = place.environment()) {
    const { keys, argv } = readDesktopEntry(autostartEntryOf(place));
    assert.equal(keys.get('Type'), 'Application');
    assert.equal(keys.get('NoDisplay'), 'true');
    assert.equal(keys.get('X-GNOME-Autostart-enabled'), 'true');
    assert.equal(argv[0], full.broker, 'the entry starts the bundle\'s broker');
    const outcome = await run(argv[0], argv.slice(1), environment);
    assert.equal(outcome.status, 0, outcome.stderr);
}

test('an endpoint switched on is served from the start of the next session', async (t) => {
    const place = new Surroundings(t, [full]);
    const { port, url, token } = await switchEndpointOn(place);
    await until(() => coresOf(place).length === 0);
    // Held on both loopback addresses, which a client may resolve "localhost" to.
    assert.deepEqual(recordOf(place).get(place.dataHome),
                     [{ service: 'mcpHttp', host: '127.0.0.1', port },
                      { service: 'mcpHttp', host: '::1', port }]);

    await endSession(place);
    assert.equal(await post(url), 'ECONNREFUSED', 'nothing holds it once the session has ended');
    assert.ok(fs.existsSync(autostartEntryOf(place)));

    // The next session: no command, no app, only what the session starts.
    await startAsTheSessionDoes(place);
    assert.equal(brokersOf(place).length, 1);
    // The broker binds the endpoint as it starts, after the entry's program has returned.
    let status;
    while ((status = await post(url)) === 'ECONNREFUSED') {
        await new Promise((resolve) => setTimeout(resolve, 5));
    }
    assert.equal(status, 401, 'a bare POST is served (and refused for want of a token)');
    await readOverHttp(t, url, token);
    // And again once the core it started has ended, as before.
    await until(() => coresOf(place).length === 0);
    assert.equal(await post(url), 401);

    // Switched off: the entry and the record's entry go at once.
    await cli(place, 'network.set', { update: { mcp: { http_enabled: false } } });
    assert.equal(fs.existsSync(autostartEntryOf(place)), false);
    assert.equal(recordOf(place).has(place.dataHome), false);
    await until(() => coresOf(place).length === 0);
    assert.equal(await post(url), 'ECONNREFUSED');
});

test('a broker started with the session keeps the ports another program holds, and takes them',
    async (t) => {
        const place = new Surroundings(t, [full]);
        const { port, url } = await switchEndpointOn(place);
        await until(() => coresOf(place).length === 0);
        await endSession(place);
        const recorded = recordOf(place).get(place.dataHome);

        // Another program took the port meanwhile, on both loopback addresses: the port is still
        // the owner's, so the broker keeps it in its record and its autostart entry (for the next
        // login too), stays, and holds the port once it is free.
        const others = ['127.0.0.1', '::1'].map(() => net.createServer((socket) => socket.destroy()));
        await Promise.all(['127.0.0.1', '::1'].map((host, index) =>
            new Promise((resolve) => others[index].listen(port, host, resolve))));
        t.after(() => others.forEach((other) => other.close()));
        await startAsTheSessionDoes(place,
                                    place.environment({ QUORVEL_BROKER_IDLE_EXIT_MS: '200' }));
        await new Promise((resolve) => setTimeout(resolve, 1500));
        assert.equal(brokersOf(place).length, 1, 'the broker stays for the owner\'s port');
        assert.ok(fs.existsSync(autostartEntryOf(place)));
        assert.deepEqual(recordOf(place).get(place.dataHome), recorded);
        assert.equal(coresOf(place).length, 0);
        // A core that runs meanwhile finds the port held as well, and says it keeps it.
        await cli(place, 'core.ping');
        await until(() => coresOf(place).length === 0);
        assert.deepEqual(recordOf(place).get(place.dataHome), recorded);
        assert.ok(fs.existsSync(autostartEntryOf(place)));

        await Promise.all(others.map((other) => new Promise((resolve) => other.close(resolve))));
        let status;
        while ((status = await post(url)) !== 401) {
            assert.ok(status === 'ECONNREFUSED' || status === 'ECONNRESET', String(status));
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.deepEqual(recordOf(place).get(place.dataHome), recorded);
    });

const coresFor = (dataHome) => processesOf(full.core, `MARVETH_HOME=${dataHome}`);

// A request of `method`; resolves with the status, or with the error's code when nothing answers.
function ask(url, method) {
    return new Promise((resolve) => {
        const sent = http.request(url, { method, agent: false }, (response) => {
            response.resume();
            response.on('end', () => resolve(response.statusCode));
        });
        sent.on('error', (error) => resolve(error.code));
        sent.end();
    });
}

// Two loopback ports nothing listens on, told apart.
async function twoFreePorts() {
    const first = await freePort();
    let second;
    while ((second = await freePort()) === first) {
        // the system gave the same one back
    }
    return [first, second];
}

// The MCP endpoint and the mobile API of `dataHome` switched on, by a command; their addresses.
async function switchServicesOn(place, dataHome) {
    fs.mkdirSync(dataHome, { mode: 0o700 });
    fs.writeFileSync(path.join(dataHome, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, mcpHttpSessionIdleMilliseconds: 300 }));
    const [mcpPort, mobilePort] = await twoFreePorts();
    await cli(place, 'network.set', {
        update: {
            mcp: {
                enabled: true, http_enabled: true,
                http: { host: '127.0.0.1', port: mcpPort, path: '/mcp' },
            },
            mobileApi: {
                enabled: true, http: { host: '127.0.0.1', port: mobilePort, path: '/api' },
            },
        },
    }, { MARVETH_HOME: dataHome });
    return [`http://127.0.0.1:${mobilePort}/api/me`, `http://127.0.0.1:${mcpPort}/mcp`];
}

// A data home switched on and then moved away: after a logout, the next broker finds it gone as
// it reads its record back; the other row moves the folder from under a running broker, which
// learns of it only when a client comes.
for (const row of [
    { name: 'while no broker ran', endSessionFirst: true },
    { name: 'under the broker holding its ports', endSessionFirst: false },
]) {
    test(`the ports of a data home moved away ${row.name} start nothing`, async (t) => {
        const place = new Surroundings(t, [full]);
        const gone = path.join(place.home, 'gone-data-home');
        place.beforeEnd(() => killAndWait(coresFor(gone)));
        fs.mkdirSync(place.dataHome, { mode: 0o700 });
        const urls = await switchServicesOn(place, gone);
        await until(() => coresFor(gone).length === 0);
        // Two services, each on both loopback addresses.
        assert.equal(recordOf(place).get(gone).length, 4);
        if (row.endSessionFirst) {
            await endSession(place);
        }
        fs.renameSync(gone, `${gone}-moved`);

        // The owner works in the other data home; a client touches the old ports.
        assert.equal((await cli(place, 'core.ping')).pong, true);
        for (const url of urls) {
            const answer = await ask(url, 'GET');
            assert.ok(answer === 'ECONNRESET' || answer === 'ECONNREFUSED', `${url}: ${answer}`);
        }
        assert.equal(fs.existsSync(gone), false, 'no data home is made where the old one was');
        assert.equal(coresFor(gone).length, 0);
        assert.equal((await cli(place, 'core.ping')).pong, true, 'the owner is not shut out');
        assert.equal(recordOf(place).has(gone), false);
        assert.equal(fs.existsSync(autostartEntryOf(place)), false);
        for (const url of urls) {
            assert.equal(await ask(url, 'GET'), 'ECONNREFUSED', url);
        }
    });
}

// A port below 1024 that nothing listens on, where this user may listen (root); any such port
// when it may not, since the broker cannot listen there either.
async function privilegedPort() {
    for (let port = 1000; port < 1024; ++port) {
        const server = net.createServer();
        const listened = await new Promise((resolve) => {
            server.once('error', () => resolve(false));
            server.listen({ host: '127.0.0.1', port }, () => resolve(true));
        });
        if (listened) {
            await new Promise((resolve) => server.close(resolve));
            return port;
        }
    }
    return 1000;
}

// Writes a record for the bundle's broker, as a stale or planted one would lie there.
function plantRecord(place, entries) {
    const bundle = fs.realpathSync(full.root);
    const name = `local-services-${
        crypto.createHash('sha256').update(bundle).digest('hex').slice(0, 32)}.json`;
    fs.mkdirSync(recordFolderOf(place), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(recordFolderOf(place), name), JSON.stringify({
        version: 1,
        dataHomes: entries.map(({ dataHome, endpoint }) => ({ dataHome, endpoints: [endpoint] })),
    }), { mode: 0o600 });
}

// With nothing it may take back, the broker holds nothing and writes no autostart entry.
for (const withLoopback of [true, false]) {
    test(`a broker takes back from its record only loopback ports of its own data homes${
        withLoopback ? '' : ', and here none'}`, async (t) => {
        const place = new Surroundings(t, [full]);
        const other = path.join(place.home, 'other-data-home');
        place.beforeEnd(() => killAndWait(coresFor(other)));
        const own = place.dataHome;
        fs.mkdirSync(own, { mode: 0o700 });
        const file = path.join(place.home, 'a-file');
        fs.writeFileSync(file, '');
        const link = path.join(place.home, 'a-link');
        fs.symlinkSync(own, link);
        const [first, second] = await twoFreePorts();
        const rows = [
            { name: 'every address', dataHome: own, host: '0.0.0.0', port: first, held: false },
            {
                name: 'a privileged port', dataHome: own, host: '127.0.0.1',
                port: await privilegedPort(), held: false,
            },
            { name: 'a file', dataHome: file, host: '127.0.0.1', port: second, held: false },
            { name: 'a link', dataHome: link, host: '127.0.0.1', port: second, held: false },
            {
                name: 'a missing folder', dataHome: path.join(place.home, 'missing'),
                host: '127.0.0.1', port: second, held: false,
            },
        ];
        if (withLoopback) {
            rows.push(
                { name: 'loopback', dataHome: own, host: '127.0.0.1', port: second, held: true });
        }
        plantRecord(place, rows.map(({ name, dataHome, host, port }) => ({
            dataHome,
            endpoint: {
                service: name === 'a privileged port' ? 'mobileApi' : 'mcpHttp', host, port,
            },
        })));

        const started = await run(full.broker, ['--login'], place.environment());
        assert.equal(started.status, 0, started.stderr);
        // The broker takes its record back before it answers anyone: once a command of another
        // data home has been served, what it holds is settled.
        assert.equal(
            (await cli(place, 'core.ping', undefined, { MARVETH_HOME: other })).pong, true);
        const [broker] = brokersOf(place);
        const held = rows.filter((row) => row.held);
        assert.deepEqual(
            listeningTcpSockets(broker).map((address) => parseInt(address.split(':')[1], 16)),
            held.map((row) => row.port), `with loopback: ${withLoopback}`);
        assert.deepEqual(
            [...recordOf(place)],
            held.map((row) =>
                [row.dataHome, [{ service: 'mcpHttp', host: row.host, port: row.port }]]));
        assert.equal(fs.existsSync(autostartEntryOf(place)), withLoopback);
    });
}
