'use strict';

// A data home whose core meets the faults a test plans (support/FaultyCore.js), and what the
// owner must be told of a file of it the core cannot use.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { agentCore, connectAgent } = require('./McpAgent');
const { makeHome } = require('./CoreHarness');

const faultyCore = path.join(__dirname, 'FaultyCore.js');

// A data home and the plan of the faults its core meets, which the test changes at will.
function faultyHome(t) {
    const home = makeHome(t);
    const planDirectory = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-faults-'));
    t.after(() => fs.rmSync(planDirectory, { recursive: true, force: true }));
    const plan = path.join(planDirectory, 'faults.json');
    return {
        home,
        options: { script: faultyCore, environment: { QUORVEL_TEST_FAULTS: plan } },
        // `more`: the rest of the plan (the clock's offset).
        faults(list, more = {}) {
            // A new file each time: the core takes each version as a new plan.
            const next = `${plan}.next`;
            fs.writeFileSync(next, JSON.stringify({ faults: list, ...more }));
            fs.renameSync(next, plan);
        },
    };
}

// Requests of a core on a data home where `file` cannot be used: each is answered with
// "core_state_unreadable" naming the file and what to do, and the file is left as it was.
// What a file is, to tell that it was left alone: a folder, the text of a small file, or the
// size and time of a large one (read whole, 2 GiB would not fit in one text).
function snapshot(file) {
    const status = fs.lstatSync(file);
    if (status.isDirectory()) {
        return 'folder';
    }
    return status.size > 1024 * 1024 ? `${status.size} bytes, ${status.mtimeMs}` :
                                       fs.readFileSync(file, 'utf8');
}

async function expectUnreadable(core, file, rowName, advice) {
    const before = snapshot(file);
    assert.deepEqual(await core.result('core.ping'), { pong: true }, rowName);
    for (const method of ['core.state.get', 'task.create', 'audit.recent']) {
        const error = await core.error(method, method === 'task.create' ? { title: 'T' } : {});
        assert.equal(error.code, 'core_state_unreadable', `${rowName} ${method}`);
        assert.equal(error.resolved_path, file, `${rowName} ${method}`);
        assert.ok(error.message.includes(path.basename(file)), `${rowName}: ${error.message}`);
        assert.match(error.message, advice, `${rowName}: ${error.message}`);
    }
    assert.equal(snapshot(file), before, rowName);
}

// An agent of a core with faults whose profile may read `units` times an hour: its read of the
// sample folder's welcome file.
async function rateLimitedReader(t, units) {
    const { home, options, faults } = faultyHome(t);
    const { core, token } = await agentCore(t, options, home);
    await core.result('profile.setRootOperationPolicy', {
        profileId: 'p', rootId: 'sample', deniedOperations: [], approvalRequiredOperations: [],
        rateLimit: { enabled: true, units, windowSeconds: 3600 },
    });
    const client = await connectAgent(t, core, token);
    const read = () => client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    return { home, faults, read };
}

module.exports = { expectUnreadable, faultyHome, rateLimitedReader, snapshot };
