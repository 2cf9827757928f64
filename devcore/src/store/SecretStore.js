'use strict';

// Secrets of connectors (tokens, passwords, private keys, client secrets), kept out of the state
// files. The transport addon holds no keychain items for connectors, so the development core
// keeps them in `secrets.json` beside the state: mode 0600 inside the 0700 data home, replaced
// atomically. Records name a secret only by its reference and report it with flags; no secret
// is ever written to the state, the audit log, a response or an error message.

const fs = require('node:fs');
const path = require('node:path');

const { CoreError } = require('../CoreError');
const { dataFileProblem, readDataFile, writeFileAtomically } = require('./DataHome');
const { ownValue, setOwn } = require('../OwnKeys');

const secretsFileName = 'secrets.json';

class SecretStore {
    constructor(home) {
        this.path = path.join(home, secretsFileName);
    }

    read() {
        let text;
        try {
            text = readDataFile(this.path);
        } catch (error) {
            if (error.code === 'ENOENT') {
                return {};
            }
            // Named with what stands there, never with anything it holds.
            throw new CoreError(
                'core_state_unreadable',
                `The core's secret file ${secretsFileName} ${dataFileProblem(this.path, error)}, ` +
                    'so the core leaves it as it is and changes nothing. Move it away and put ' +
                    'the file back from a backup, then try again.',
                this.path);
        }
        try {
            const value = JSON.parse(text);
            if (value !== null && typeof value === 'object' && !Array.isArray(value) &&
                value.format === 1 && typeof value.secrets === 'object') {
                return value.secrets;
            }
        } catch {
            // Reported below, without any of the file's content.
        }
        throw new CoreError(
            'core_state_unreadable', 'The core\'s secret file is not in a format this core knows.');
    }

    has(reference) {
        return Object.prototype.hasOwnProperty.call(this.read(), reference);
    }

    get(reference) {
        return ownValue(this.read(), reference);
    }

    // Stores (a text) or deletes (undefined) secrets when the transaction commits, before its
    // state files are written. `changes`: reference → value or undefined.
    stage(transaction, changes) {
        transaction.beforeCommit.push(() => {
            const secrets = this.read();
            let changed = false;
            for (const [reference, value] of Object.entries(changes)) {
                if (value === undefined) {
                    if (Object.prototype.hasOwnProperty.call(secrets, reference)) {
                        delete secrets[reference];
                        changed = true;
                    }
                } else if (ownValue(secrets, reference) !== value) {
                    setOwn(secrets, reference, value);
                    changed = true;
                }
            }
            if (changed) {
                writeFileAtomically(this.path, `${JSON.stringify({ format: 1, secrets })}\n`);
            }
        });
    }
}

module.exports = { SecretStore, secretsFileName };
