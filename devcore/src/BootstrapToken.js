'use strict';

// The token the first client's handshake must carry. The broker writes it, once it has checked
// the core's file and started it, to the descriptor that QUORVEL_CORE_BOOTSTRAP_TOKEN_FD names:
// one line, then the end of the pipe. A core started by hand (tests, people) may be given it in
// QUORVEL_CORE_BOOTSTRAP_TOKEN instead.

const fs = require('node:fs');

// Far more than any token; a writer that sends more is not the broker.
const maximumBytes = 4096;

function readBootstrapToken(environment) {
    if (!Object.hasOwn(environment, 'QUORVEL_CORE_BOOTSTRAP_TOKEN_FD')) {
        return Object.hasOwn(environment, 'QUORVEL_CORE_BOOTSTRAP_TOKEN')
            ? environment.QUORVEL_CORE_BOOTSTRAP_TOKEN
            : undefined;
    }
    const named = environment.QUORVEL_CORE_BOOTSTRAP_TOKEN_FD;
    if (!/^[0-9]{1,4}$/.test(named)) {
        return undefined;
    }
    const fd = Number(named);
    const buffer = Buffer.alloc(maximumBytes + 1);
    let filled = 0;
    try {
        for (;;) {
            const count = fs.readSync(fd, buffer, filled, buffer.length - filled, null);
            if (count === 0 || filled + count > maximumBytes) {
                filled += count;
                break;
            }
            filled += count;
        }
    } catch {
        return undefined;
    } finally {
        try {
            fs.closeSync(fd);
        } catch {
            // Already gone: nothing to give back.
        }
    }
    if (filled > maximumBytes) {
        return undefined;
    }
    const text = buffer.subarray(0, filled).toString('utf8');
    const end = text.indexOf('\n');
    return end === -1 ? undefined : text.slice(0, end);
}

module.exports = { readBootstrapToken };
