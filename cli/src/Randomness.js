'use strict';

// Random bytes for quorvel-cli's tokens and request ids, read from the system's generator.
// node:crypto gives the same bytes, but loading it costs about a megabyte in every process that
// does, and an agent may run a command at every step. Should the generator's device not be
// readable, node:crypto it is.

const fs = require('node:fs');

const generatorDevice = '/dev/urandom';
// Request ids are taken from a pool, so that a burst of requests reads the device once in a
// while rather than once a request.
const poolBytes = 4096;
const uuidBytes = 16;

let pool = Buffer.alloc(0);
let poolOffset = 0;

// Fills `buffer` with random bytes and returns it.
function fillRandom(buffer) {
    try {
        const descriptor = fs.openSync(generatorDevice, 'r');
        try {
            for (let filled = 0; filled < buffer.length;) {
                const count =
                    fs.readSync(descriptor, buffer, filled, buffer.length - filled, null);
                if (count <= 0) {
                    throw new Error(`${generatorDevice} ended`);
                }
                filled += count;
            }
        } finally {
            fs.closeSync(descriptor);
        }
    } catch {
        require('node:crypto').randomFillSync(buffer);
    }
    return buffer;
}

// `count` fresh random bytes, for a secret: never from the pool.
function randomBytes(count) {
    return fillRandom(Buffer.alloc(count));
}

// A random (version 4) UUID in lower case, as node:crypto's randomUUID() writes one.
function randomUUID() {
    if (poolOffset + uuidBytes > pool.length) {
        pool = fillRandom(Buffer.alloc(poolBytes));
        poolOffset = 0;
    }
    const bytes = pool.subarray(poolOffset, poolOffset + uuidBytes);
    poolOffset += uuidBytes;
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = bytes.toString('hex');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${
        hex.slice(20)}`;
}

module.exports = { randomBytes, randomUUID };
