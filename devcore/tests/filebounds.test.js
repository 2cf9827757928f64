'use strict';

// Files of the data home too deep or too large for the core to read, and appends the disk cuts
// short: a state file or commit record past its bounds is refused naming it, before it is
// parsed; an audit or history line past them is passed over and the rest reads; an agent's call
// the audit log cannot take names it; and an appended line is in its file whole or not at all.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { startCore, makeHome } = require('./support/CoreHarness');
const { agentCore, connectAgent, outcomeOf } = require('./support/McpAgent');
const { expectUnreadable, faultyHome, rateLimitedReader } = require('./support/FaultyHome');

// A FIFO in a file's place: opened to read, it would wait for a writer that never comes.
const mkfifo = (file) => execFileSync('mkfifo', ['-m', '600', file]);
const commitName = '.quorvel-core.commit';

// Texts past the bounds the core reads its files within: a million members (16 MB) would take
// the core's thread seconds to parse and as long on each change, a member nested 100,000 levels
// deep would parse and then overflow the stack of whatever walks it.
let millionMembersText;
const millionMembers = (prefix) => {
    millionMembersText ??=
        `{${Array.from({ length: 1000000 }, (_, index) => `"m${index}":1`).join(',')}}`;
    return `${prefix}"many":${millionMembersText}}`;
};
// Well over a million members in lists of a thousand, none of them long.
const manyShortLists = (prefix) =>
    `${prefix}"many":[${Array(1100).fill(`[${Array(1000).fill('0').join(',')}]`).join(',')}]}`;
const deeplyNested = (prefix) =>
    `${prefix}"deep":${'['.repeat(100000)}${']'.repeat(100000)}}`;

test('a state file or commit record past its bounds is refused naming it, unparsed',
    async (t) => {
        const rows = [
            { name: 'config.json', text: millionMembers('{"format":1,'),
              problem: /holds a list or object of more than [0-9]+ members/ },
            { name: 'config.json', text: manyShortLists('{"format":1,'),
              problem: /holds more than [0-9]+ members/ },
            { name: 'config.json', text: deeplyNested('{"format":1,'),
              problem: /nests deeper than [0-9]+ levels/ },
            { name: 'operations.json', text: millionMembers('{"format":1,'),
              problem: /holds a list or object of more than [0-9]+ members/ },
            { name: 'operations.json', text: deeplyNested('{"format":1,'),
              problem: /nests deeper than [0-9]+ levels/ },
            { name: commitName, text: millionMembers('{"format":1,"replacements":[],"audit":[],'),
              problem: /holds a list or object of more than [0-9]+ members/,
              advice: /remove that file/ },
            { name: commitName, text: deeplyNested('{"format":1,"replacements":[],"audit":[],'),
              problem: /nests deeper than [0-9]+ levels/, advice: /remove that file/ },
        ];
        for (const row of rows) {
            const rowName = `${row.name} ${row.problem.source}`;
            const home = makeHome(t);
            if (row.name !== 'config.json') {
                fs.writeFileSync(path.join(home, 'config.json'), '{"format": 1}');
            }
            const file = path.join(home, row.name);
            fs.writeFileSync(file, row.text);
            const core = await startCore(t, home);
            await expectUnreadable(core, file, rowName, row.advice ?? /back from a backup/);
            const error = await core.error('core.state.get');
            assert.match(error.message, row.problem, `${rowName}: ${error.message}`);
            fs.rmSync(file);
            assert.equal((await core.call('task.create', { title: 'T' })).ok, true, rowName);
        }
    });

// A line no event or finished request of the core's could be, among those that are: it is passed
// over, and every other line still reads, in the owner's state, the log's list and its search.
test('an audit or history line past its bounds is passed over, and the rest reads', async (t) => {
    const deep = `${'['.repeat(100000)}${']'.repeat(100000)}`;
    const many = `[${Array(200000).fill('0').join(',')}]`;
    for (const [shape, value] of [['deep', deep], ['many members', many]]) {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const kept = await core.result('task.create', { title: 'Kept' });
        const now = Date.now();
        fs.appendFileSync(path.join(home, 'audit.jsonl'),
                          `{"eventId":"odd","action":"task.create","metadata":${value}}\n`);
        fs.writeFileSync(path.join(home, 'approvals-finished.jsonl'),
                         `[["odd","${new Date(now).toISOString()}",${now},null],` +
                             `{"id":"odd","status":"declined","input":${value}}]\n`);
        await core.result('task.create', { title: 'After' });
        const state = await core.result('core.state.get');
        assert.deepEqual(state.tasks.map((task) => task.id).includes(kept.id), true, shape);
        assert.deepEqual(state.audit.map((event) => event.action), ['task.create', 'task.create'],
                         shape);
        assert.equal(state.approvals.some((approval) => approval.id === 'odd'), false, shape);
        for (const params of [{}, { query: { text: 'task' } }]) {
            const answer = await core.result('audit.recent', params);
            const events = Array.isArray(answer) ? answer : answer.events;
            assert.equal(events.length, 2, `${shape} ${JSON.stringify(params)}`);
            assert.ok(events.every((event) => event.eventId !== 'odd'), shape);
        }
    }
});

// The lines of an appended file that are not whole JSON (empty lines pass: a line feed that
// ends another writer's torn line makes one), and whether it ends inside a line.
function tornLines(file) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    const torn = text.split('\n').slice(0, -1).filter((line) => {
        if (line === '') {
            return false;
        }
        try {
            JSON.parse(line);
            return false;
        } catch {
            return true;
        }
    });
    return { torn, endsInsideLine: text !== '' && !text.endsWith('\n') };
}

// A disk that fills in the middle of an append takes its first bytes and refuses the rest: the
// line is cut back off, so that no reader meets a torn line before the whole one written later.
test('a line appended as the disk fills is in its file whole or not at all', async (t) => {
    const { home, faults, read } = await rateLimitedReader(t, 1000);
    assert.equal(outcomeOf(await read()), 'ok');
    const files = ['audit.jsonl', 'rate-usage.jsonl'].map((name) => path.join(home, name));
    for (const room of [20, 60, 150, 400, 1000, 3000]) {
        faults([], { room, partialWrites: true });
        const outcome = outcomeOf(await read());
        assert.ok(['ok', 'core_disk_full'].includes(outcome), `${room}: ${outcome}`);
        for (const file of files) {
            assert.deepEqual(tornLines(file), { torn: [], endsInsideLine: false },
                             `${room} bytes of room: ${path.basename(file)}`);
        }
    }
    faults([]);
    assert.equal(outcomeOf(await read()), 'ok');
    for (const file of files) {
        assert.deepEqual(tornLines(file), { torn: [], endsInsideLine: false }, file);
    }
});

// An agent whose call cannot be recorded is told which file is at fault and what stands there,
// and no FIFO in the log's place holds the core up.
test('an agent\'s call the audit log cannot take names the log and what stands there',
    async (t) => {
        const rows = [
            { name: 'a folder', make: (file) => fs.mkdirSync(file), problem: /is a folder/ },
            { name: 'a link', make: (file) => fs.symlinkSync('/dev/null', file),
              problem: /is a link to \/dev\/null/ },
            { name: 'a FIFO', make: mkfifo, problem: /is a FIFO/ },
            {
                name: 'mode 000',
                make: (file) => fs.writeFileSync(file, '', { mode: 0 }),
                // A superuser's core opens it all the same: the refusal a user's core meets.
                fault: process.getuid() === 0 ?
                    { call: 'openSync', file: 'audit.jsonl', code: 'EACCES' } : undefined,
                problem: /cannot be written \(EACCES\)/,
            },
        ];
        for (const row of rows) {
            const { home, options, faults } = faultyHome(t);
            const { core, token } = await agentCore(t, options, home);
            const client = await connectAgent(t, core, token);
            const read = () => client.callTool(
                { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
            assert.equal(outcomeOf(await read()), 'ok', row.name);
            const file = path.join(home, 'audit.jsonl');
            fs.rmSync(file);
            row.make(file);
            if (row.fault) {
                faults([row.fault]);
            }
            for (let attempt = 0; attempt < 2; attempt += 1) {
                const refused = await read();
                assert.equal(outcomeOf(refused), 'core_audit_unavailable', row.name);
                assert.match(refused.content[0].text, /the audit log audit\.jsonl/, row.name);
                assert.match(refused.content[0].text, row.problem,
                             `${row.name}: ${refused.content[0].text}`);
            }
            faults([]);
            fs.rmSync(file, { recursive: true, force: true });
            assert.equal(outcomeOf(await read()), 'ok', `${row.name}: once it is put back`);
        }
    });
