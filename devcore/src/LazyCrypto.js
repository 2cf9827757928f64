'use strict';

// The parts of node:crypto the core uses, loading it when first called. Loading it costs some
// 6 ms, a third of what the core's modules take as it starts, and a start needs none of it: a
// command that finds no core running (the broker ends an idle one) waits for the whole start.

let crypto;

function loaded() {
    crypto ??= require('node:crypto');
    return crypto;
}

module.exports = {
    createHash: (...args) => loaded().createHash(...args),
    randomBytes: (...args) => loaded().randomBytes(...args),
    randomUUID: (...args) => loaded().randomUUID(...args),
};
