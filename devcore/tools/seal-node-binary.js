'use strict';

// Makes a copy of the node binary deaf to the variables through which an environment names
// code for node to run as it starts: NODE_OPTIONS (--require, --import, --loader, --inspect …)
// and OPENSSL_CONF (a configuration whose providers or engines are loaded from any file). A
// signed program is the node binary carrying our script, so what its environment names would
// run inside the signed process, before the script. Node 20's single executables honour both
// (the setting that turns NODE_OPTIONS off came with later versions, and a node built from
// source with --without-node-options is not what the build has). So in the copy that becomes a
// signed program the names node looks them up under are emptied: it then asks the environment
// for a variable with an empty name, which none has.
//
// Usage: node seal-node-binary.js <binary>
// The binary is changed in place, then run once with both variables naming something that
// would fail its start; the run must succeed, while the untouched node given the same
// environment must fail (so the check proves something).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const sealedNames = ['NODE_OPTIONS', 'OPENSSL_CONF'];

function fail(message) {
    process.stderr.write(`seal-node-binary: ${message}\n`);
    process.exit(1);
}

// Only whole C strings (a NUL on either side): the same letters inside node's own JavaScript
// sources, or inside longer texts, are left alone.
function emptyCStrings(bytes, name) {
    const needle = Buffer.from(`\0${name}\0`, 'latin1');
    let count = 0;
    for (let at = bytes.indexOf(needle); at !== -1; at = bytes.indexOf(needle, at + 1)) {
        bytes[at + 1] = 0;
        count += 1;
    }
    return count;
}

function startsWith(binary, environment) {
    return spawnSync(binary, ['-e', 'process.exit(0)'], {
        env: { ...environment, PATH: process.env.PATH ?? '/usr/bin:/bin' },
        stdio: 'ignore',
        timeout: 60_000,
    }).status === 0;
}

function main() {
    const [binary] = process.argv.slice(2);
    if (!binary) {
        fail('usage: node seal-node-binary.js <binary>');
    }
    const original = fs.realpathSync(process.execPath);
    const bytes = fs.readFileSync(binary);
    for (const name of sealedNames) {
        if (emptyCStrings(bytes, name) === 0) {
            fail(`${binary} never looks up ${name}: this node is not one the build knows.`);
        }
    }
    fs.writeFileSync(binary, bytes);

    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'seal-node-binary-'));
    try {
        const configuration = path.join(work, 'openssl.cnf');
        fs.writeFileSync(configuration, [
            'nodejs_conf = start',
            '[start]',
            'providers = providers',
            '[providers]',
            'absent = absent',
            '[absent]',
            `module = ${path.join(work, 'absent-provider.so')}`,
            'activate = 1',
            '',
        ].join('\n'));
        const hostile = {
            NODE_OPTIONS: `--require ${path.join(work, 'absent-module.js')}`,
            OPENSSL_CONF: configuration,
        };
        for (const [name, value] of Object.entries(hostile)) {
            if (startsWith(original, { [name]: value })) {
                fail(`node ignores ${name} already, so this check would prove nothing.`);
            }
        }
        if (!startsWith(binary, hostile)) {
            fail(`${binary} still runs what NODE_OPTIONS or OPENSSL_CONF names.`);
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

main();
