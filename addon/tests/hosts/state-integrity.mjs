// Host: runs the operations given as JSON in argv[2] and prints one JSON line per operation:
// {"ok": true, "value": …} or {"ok": false, "class": …, "message": …}.
//   {"op": "load" | "mark", "dataHome": text}   the state-integrity functions
//   {"op": "verify"}                            verifyBrokerParent()
//   {"op": "profile"}                           [brokerTrustMode(), brokerExpectedTeamID()]
//   {"op": "waitLine"}                          waits for one line on standard input

import readline from 'node:readline';

const module = { exports: {} };
process.dlopen(module, process.env.QUORVEL_ADDON);
const addon = module.exports;

const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

function run(operation) {
    if (operation.op === 'load') {
        const value = addon.loadStateIntegrityMaterial(operation.dataHome);
        return { keys: Object.keys(value), key: value.key, initialized: value.initialized };
    }
    if (operation.op === 'mark') {
        return addon.markStateIntegrityInitialized(operation.dataHome) ?? null;
    }
    if (operation.op === 'verify') {
        return addon.verifyBrokerParent();
    }
    if (operation.op === 'profile') {
        return [addon.brokerTrustMode(), addon.brokerExpectedTeamID()];
    }
    throw new Error(`unknown operation ${operation.op}`);
}

for (const operation of JSON.parse(process.argv[2])) {
    if (operation.op === 'waitLine') {
        await lines.next();
        continue;
    }
    let outcome;
    try {
        outcome = { ok: true, value: run(operation) };
    } catch (error) {
        outcome = { ok: false, class: error.constructor.name, message: error.message };
    }
    process.stdout.write(JSON.stringify(outcome) + '\n');
}
process.exit(0);
