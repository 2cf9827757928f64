'use strict';

// A calendar and reminders account for the programs of a test bundle: the store the bundle's
// calendar and reminders agent works on, and the agent registered to be launched on demand.

const fs = require('node:fs');
const path = require('node:path');

const { killAndWait, processesOf } = require('./CliHarness');

const serviceName = process.env.QUORVEL_TRUST_MODE === 'official' ?
    'app.quorvel.reminders-agent' :
    'app.quorvel.reminders-agent.development';

function agentProgramOf(bundle) {
    return path.join(bundle.root, 'Contents/MacOS/app.quorvel.reminders-agent');
}

// The account of a test: a short root (the agent's socket path must fit) standing in for the
// home and runtime directories, with the store (two calendars, one reminder list, access
// granted) and the agent of `bundle` registered.
function calendarAccount(t, bundle) {
    const agentProgram = agentProgramOf(bundle);
    const root = fs.mkdtempSync('/tmp/qv-mcp-');
    const store = path.join(root, '.local/share/quorvel/calendars');
    const registry = path.join(root, '.local/share/quorvel/launch-agents');
    for (const [name, type, title] of [
             ['work', 'events', 'Work'], ['private', 'events', 'Private'],
             ['errands', 'reminders', 'Errands']]) {
        fs.mkdirSync(path.join(store, name), { recursive: true, mode: 0o700 });
        fs.writeFileSync(
            path.join(store, name, 'quorvel-collection.json'), `{"entity_type":"${type}"}\n`);
        fs.writeFileSync(path.join(store, name, 'displayname'), `${title}\n`);
    }
    for (let part = store; part !== '/tmp'; part = path.dirname(part)) {
        fs.chmodSync(part, 0o700);
    }
    fs.writeFileSync(
        path.join(store, 'authorization.json'),
        '{"events":"full_access","reminders":"full_access"}\n', { mode: 0o600 });
    fs.mkdirSync(registry, { recursive: true, mode: 0o700 });
    fs.writeFileSync(
        path.join(registry, `${serviceName}.plist`),
        '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
            `<key>Label</key><string>${serviceName}</string>` +
            `<key>Program</key><string>${agentProgram}</string>` +
            `<key>ProgramArguments</key><array><string>${agentProgram}</string></array>` +
            `<key>MachServices</key><dict><key>${serviceName}</key><true/></dict>` +
            '<key>OwnerApproved</key><true/></dict></plist>\n');
    t.after(async () => {
        await killAndWait(processesOf(agentProgram, `QUORVEL_TEST_ROOT=${root}`));
        fs.rmSync(root, { recursive: true, force: true });
    });
    return { root, store };
}

module.exports = { calendarAccount };
