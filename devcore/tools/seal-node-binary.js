'use strict';

// Seals a copy of the node binary that is to become a signed program, so that nothing it is
// handed at birth or later makes it run code that is not its script:
//
// - The variables through which an environment names code for node to run as it starts:
//   NODE_OPTIONS (--require, --import, --loader, --inspect …) and OPENSSL_CONF (a configuration
//   whose providers or engines are loaded from any file). Node 20's single executables honour
//   both (the setting that turns NODE_OPTIONS off came with later versions, and a node built
//   from source with --without-node-options is not what the build has). The names node looks
//   them up under are emptied: it then asks the environment for a variable with an empty name,
//   which none has.
// - The inspector, a debugger on 127.0.0.1:9229 that runs whatever any local process sends it,
//   other users' included. Node opens it when the process gets SIGUSR1, and it installs that
//   signal's handler (and unblocks the signal, so one sent before is delivered) before any
//   script runs: no script can refuse it in time, and neither can a parent. Every way of opening
//   it (the signal, --inspect, inspector.open()) ends in one function, InspectorIo::Start, which
//   node exports; sealed, that function answers at once that there is no inspector. A signal then
//   never opens it. (One that comes before node has set up its handler ends the program, as
//   the signal's default does, before any script runs.)
//
// Usage: node seal-node-binary.js <binary>
// The binary is changed in place, then run: with both variables naming something that would
// fail its start, and asked to open its inspector. Each must fail to act on the sealed binary
// while it acts on the untouched node (so the check proves something).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const sealedNames = ['NODE_OPTIONS', 'OPENSSL_CONF'];

// The one function of node through which its inspector ever listens (a SIGUSR1, --inspect,
// inspector.open() all start it). Sealed, it answers "no inspector" at once: it stores an
// empty result through the pointer the caller passed for it and returns that pointer.
const inspectorStartPrefix = '_ZN4node9inspector11InspectorIo5StartE';
const returnEmptyUniquePointer = Buffer.from([
    0x48, 0xc7, 0x07, 0x00, 0x00, 0x00, 0x00, // mov qword [rdi], 0
    0x48, 0x89, 0xf8,                         // mov rax, rdi
    0xc3,                                     // ret
]);
const branchTarget = Buffer.from([0xf3, 0x0f, 0x1e, 0xfa]); // endbr64

function sectionHeaders(bytes) {
    if (bytes.readUInt32BE(0) !== 0x7f454c46 || bytes[4] !== 2 || bytes[5] !== 1 ||
        bytes.readUInt16LE(18) !== 62) {
        return null;
    }
    const at = Number(bytes.readBigUInt64LE(0x28));
    const size = bytes.readUInt16LE(0x3a);
    const count = bytes.readUInt16LE(0x3c);
    const sections = [];
    for (let index = 0; index < count; index += 1) {
        const header = at + index * size;
        sections.push({
            type: bytes.readUInt32LE(header + 4),
            address: Number(bytes.readBigUInt64LE(header + 16)),
            offset: Number(bytes.readBigUInt64LE(header + 24)),
            size: Number(bytes.readBigUInt64LE(header + 32)),
            link: bytes.readUInt32LE(header + 40),
        });
    }
    return sections;
}

function dynamicFunctions(bytes, prefix) {
    const sections = sectionHeaders(bytes);
    if (sections === null) {
        return [];
    }
    const found = [];
    for (const table of sections.filter((section) => section.type === 11 /* SHT_DYNSYM */)) {
        const names = sections[table.link];
        for (let entry = table.offset; entry + 24 <= table.offset + table.size; entry += 24) {
            const nameAt = names.offset + bytes.readUInt32LE(entry);
            const end = bytes.indexOf(0, nameAt);
            if (bytes.toString('latin1', nameAt, end).startsWith(prefix) &&
                (bytes[entry + 4] & 0xf) === 2 /* STT_FUNC */) {
                const section = sections[bytes.readUInt16LE(entry + 6)];
                const address = Number(bytes.readBigUInt64LE(entry + 8));
                found.push({
                    offset: section.offset + address - section.address,
                    size: Number(bytes.readBigUInt64LE(entry + 16)),
                });
            }
        }
    }
    return found;
}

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

function sealInspector(bytes) {
    const found = dynamicFunctions(bytes, inspectorStartPrefix);
    if (found.length !== 1) {
        return false;
    }
    let [{ offset, size }] = found;
    if (bytes.subarray(offset, offset + branchTarget.length).equals(branchTarget)) {
        offset += branchTarget.length;
        size -= branchTarget.length;
    }
    if (size < returnEmptyUniquePointer.length) {
        return false;
    }
    returnEmptyUniquePointer.copy(bytes, offset);
    return true;
}

// Asks the binary to open its inspector on a free loopback port: 0 when none listens after.
const openInspector = `
const inspector = require('node:inspector');
inspector.open(0, '127.0.0.1');
const listening = inspector.url() !== undefined || process.binding('inspector').isEnabled();
inspector.close();
process.exit(listening ? 1 : 0);`;

function opensNoInspector(binary) {
    return spawnSync(binary, ['-e', openInspector], {
        env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
        stdio: 'ignore',
        timeout: 60_000,
    }).status === 0;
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
    if (!sealInspector(bytes)) {
        fail(`${binary} does not export node's one way to open its inspector: this node is not ` +
             'one the build knows.');
    }
    fs.writeFileSync(binary, bytes);
    if (opensNoInspector(original)) {
        fail('node opens no inspector already, so this check would prove nothing.');
    }
    if (!opensNoInspector(binary)) {
        fail(`${binary} still opens its inspector.`);
    }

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
