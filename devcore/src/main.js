'use strict';

// quorvel-core, the development stand-in: started by the broker with no arguments, a reduced
// environment and three pipes. See README.md in this folder.

// The young generation keeps the size it starts with. Left to grow, it doubled up to 16 MiB a
// half as soon as several agent sessions called at once (what survives a scavenge while calls
// are out makes it grow) and never gave the pages back: some 40 MiB more for ten sessions,
// and no faster. The largest size is fixed when the heap is made, so only the growth can be
// turned off from here; it is read whenever the heap would grow.
// With a young generation this small, what several sessions' calls have in flight is soon moved
// to the old one, whose next collection V8 puts off until it has grown up to four times what
// survived the last: ten sessions calling side by side left some 50 MiB of old space around a
// live 10 MiB, 23 MiB more of the core than one session. Half of what survived, or V8's
// smallest step, is enough: a full collection of that heap takes a few milliseconds every few
// hundred calls. Both settings are read whenever V8 sizes the heap, so they hold from here on.
require('node:v8').setFlagsFromString('--semi-space-growth-factor=1');
require('node:v8').setFlagsFromString('--heap-growing-percent=50');

const fs = require('node:fs');

const { Addon } = require('./Addon');
const { readBootstrapToken } = require('./BootstrapToken');
const { dataHomePath } = require('./store/DataHome');
const { DevelopmentCore } = require('./DevelopmentCore');
const { LineReader } = require('./LineReader');
const { TurnWriter } = require('./TurnWriter');
const { ServerPool } = require('./agent/providers/ServerPool');

// How long a core that is asked to end may take to answer what it was asked before.
const endLimitMilliseconds = 2000;

// Hands `push` what the broker has written that the input stream has not read yet, without
// waiting: a pipe or socket given to node is non-blocking, and what is read here is read in its
// order, the stream holding nothing read before it. Anything else (a terminal, a file) is left
// to the stream.
const inputAhead = Buffer.alloc(64 * 1024);
let inputIsNonBlocking;

function readWaitingInput(push) {
    if (inputIsNonBlocking === undefined) {
        try {
            const status = fs.fstatSync(0);
            inputIsNonBlocking = status.isFIFO() || status.isSocket();
        } catch {
            inputIsNonBlocking = false;
        }
    }
    if (!inputIsNonBlocking || process.stdin.readableLength > 0) {
        return;
    }
    for (;;) {
        let read;
        try {
            read = fs.readSync(0, inputAhead, 0, inputAhead.length, null);
        } catch {
            // EAGAIN: nothing more waits; anything else is the stream's to meet.
            return;
        }
        if (read === 0) {
            return;
        }
        push(Buffer.from(inputAhead.subarray(0, read)));
    }
}

function main() {
    const environment = process.env;
    const exit = (status) => process.exit(status);
    // Output to a pipe is synchronous on Linux: the lines of a turn are written at its end, in
    // one write (TurnWriter.js), before the next input is read, and any still pending before
    // the process exits. A broker that went away ends the core.
    process.stdout.on('error', () => exit(0));
    const writer = new TurnWriter((text) => process.stdout.write(text));
    process.on('exit', () => writer.flush());
    // A fault in one request must not end the core for every client; it is reported on
    // standard error, whose tail the broker keeps for its exit message.
    // The local MCP servers end with the core, with whatever they started, however it ends.
    process.on('exit', () => ServerPool.endAllNow());
    process.on('unhandledRejection', (reason) => {
        process.stderr.write(`quorvel-core: unhandled failure: ${reason?.stack ?? reason}\n`);
    });
    // The lines read and not yet received, in their order: each is glanced at as it is read,
    // and received once the requests before it are done (see DevelopmentCore.glance()).
    const waiting = [];
    let receiving = false;
    const reader = new LineReader((line) => {
        core.glance(line);
        waiting.push(line);
    });
    const receiveWaiting = () => {
        if (receiving) {
            return;
        }
        receiving = true;
        try {
            for (let next = waiting.shift(); next !== undefined; next = waiting.shift()) {
                core.receive(next);
            }
        } finally {
            receiving = false;
        }
    };
    const core = new DevelopmentCore({
        environment,
        bootstrapToken: readBootstrapToken(environment),
        dataHome: dataHomePath(environment),
        addon: Addon.load(process.execPath),
        output: (line) => writer.line(line),
        exit,
        clock: () => Date.now(),
        readAhead: () => readWaitingInput((chunk) => reader.push(chunk)),
    });
    process.on('exit', () => core.ending());
    process.stdin.on('data', (chunk) => {
        reader.push(chunk);
        receiveWaiting();
    });
    // The broker stops a core by closing its input and asking it to end (SIGTERM) at once, and
    // kills it after a grace period of a few seconds. What it wrote before, such as the
    // disconnect of the last agent, is read and finished first, or the calls that agent left
    // waiting would stay in the owner's Inbox, asked for by nobody.
    let ending = false;
    const end = () => {
        if (!ending) {
            ending = true;
            core.stopping();
            core.clientsGone();
            // Told first, so that a server may end on its own while the last answers go out.
            core.serverPool.closeAll();
            core.answered(endLimitMilliseconds).then(() => exit(0));
        }
    };
    process.stdin.on('end', end);
    process.stdin.on('error', end);
    process.on('SIGTERM', () => {
        // The input's end normally follows; a core whose input stays open ends all the same,
        // finishing what it runs meanwhile and taking nothing new.
        core.stopping();
        setTimeout(() => exit(0), endLimitMilliseconds);
    });
}

main();
