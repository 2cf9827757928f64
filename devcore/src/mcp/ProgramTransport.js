'use strict';

// The stdio link to one local MCP program, as the SDK's client takes a transport (start, send,
// close; onmessage, onerror, onclose). It differs from the SDK's own in three ways that matter
// when the program misbehaves:
// - Writes queue here and go out with back-pressure: while the pipe is full nothing more is
//   handed to it, one "drain" wait stands for the whole queue, and each message costs the same
//   however far behind the program is; what the core sends in one turn goes out in one write.
//   A program that leaves more than `maximumQueuedBytes` unread is failed, so a program that
//   does not read cannot make the core hold without bound.
// - Lines are cut from what the program writes without copying what came before, and a line
//   longer than `maximumLineBytes` fails the program.
// - The program runs in a process group of its own, so that ending it ends what it started too,
//   and the core can end every group synchronously as it exits (endNow()).
// - The program's exit is the link's end, also while something it started (in its group or, by
//   a session of its own, out of it) still holds its output open: that holder is ended with it.
// - The program's group ends with the core however the core ends, a SIGKILL included, when no
//   code of the core's runs to end it: a keeper (a shell in a session of its own) waits for the
//   end of a pipe only the core writes to, which the kernel closes as the core goes, and then
//   kills the group. The core ends the keeper itself once the program has ended.

const fs = require('node:fs');

// The SDK's stdio helpers and its message schema, and node's child processes, loaded with the
// first program started: the core loads this module at its start, for endNow(), and most
// starts (a command's, the app's) run no program.
let stdioModules;
function sdkStdio() {
    stdioModules ??= {
        ...require('@modelcontextprotocol/sdk/client/stdio.js'),
        ...require('@modelcontextprotocol/sdk/shared/stdio.js'),
        JSONRPCMessageSchema: require('@modelcontextprotocol/sdk/types.js').JSONRPCMessageSchema,
        spawn: require('node:child_process').spawn,
    };
    return stdioModules;
}

// A line read as a message, or a throw for a line that is none. An answer with a result, most of
// what a server writes, is taken on a look at its shape (the SDK's client checks it in full
// again before anything takes it: a result of the wrong shape fails its call); anything else
// is checked here in full, as the SDK's own transport does.
function messageOf(line) {
    const value = JSON.parse(line);
    return isPlainResultAnswer(value) ? value : sdkStdio().JSONRPCMessageSchema.parse(value);
}

function isPlainResultAnswer(value) {
    if (value === null || typeof value !== 'object' || Array.isArray(value) ||
        value.jsonrpc !== '2.0' ||
        !(typeof value.id === 'string' || Number.isSafeInteger(value.id))) {
        return false;
    }
    const result = value.result;
    if (result === null || typeof result !== 'object' || Array.isArray(result) ||
        Object.hasOwn(result, '_meta')) {
        return false;
    }
    let members = 0;
    for (const key in value) {
        if (key !== 'jsonrpc' && key !== 'id' && key !== 'result') {
            return false;
        }
        members += 1;
    }
    return members === 3;
}

const defaultMaximumLineBytes = 10 * 1024 * 1024;
const defaultMaximumQueuedBytes = 32 * 1024 * 1024;
// How long an ended program is given to go on its own before it is told to, and then made to.
const endGraceMilliseconds = 1000;
const killGraceMilliseconds = 2000;
// How long the output of a program that exited is still read, for what it wrote just before.
const exitGraceMilliseconds = 250;

// Every program of this core still running, for endNow().
const running = new Set();

class ProgramTransport {
    // `launch`: {command, args, cwd, env}; env is added to the SDK's short inherited list.
    constructor(launch, {
        maximumLineBytes = defaultMaximumLineBytes,
        maximumQueuedBytes = defaultMaximumQueuedBytes,
    } = {}) {
        this.launch = launch;
        this.maximumLineBytes = maximumLineBytes;
        this.maximumQueuedBytes = maximumQueuedBytes;
        this.child = undefined;
        this.ended = false;
        // The lines sent and not yet handed to the pipe.
        this.queue = [];
        this.queuedBytes = 0;
        this.waitingForDrain = false;
        this.flushScheduled = false;
        // The start of a line not ended yet, in the chunks it came in.
        this.partial = [];
        this.partialBytes = 0;
    }

    get pid() {
        return this.child?.pid;
    }

    start() {
        if (this.child) {
            throw new Error('The program was started already.');
        }
        return new Promise((resolve, reject) => {
            const { spawn, getDefaultEnvironment } = sdkStdio();
            const child = spawn(this.launch.command, this.launch.args ?? [], {
                cwd: this.launch.cwd,
                env: { ...getDefaultEnvironment(), ...(this.launch.env ?? {}) },
                stdio: ['pipe', 'pipe', 'ignore'],
                shell: false,
                detached: true,
            });
            this.child = child;
            child.on('error', (error) => {
                reject(error);
                this.fail(error);
            });
            child.on('spawn', () => {
                this.links = linksOf(child.pid);
                this.keeper = keeperOf(child.pid);
                running.add(this);
                resolve();
            });
            // What the program started ends with it; its pipes close once they have. A process
            // that still holds them (one that ignores the signal, or left the group) does not
            // keep the program's end from being the link's end.
            child.on('exit', () => {
                signalGroup(child, 'SIGTERM');
                const ended = setTimeout(() => {
                    this.endLeftovers();
                    child.stdout.destroy();
                    child.stdin.destroy();
                    this.closed();
                }, exitGraceMilliseconds);
                ended.unref();
                child.once('close', () => clearTimeout(ended));
            });
            child.on('close', () => this.closed());
            child.stdin.on('error', (error) => this.fail(error));
            child.stdin.on('drain', () => {
                this.waitingForDrain = false;
                this.flush();
            });
            child.stdout.on('data', (chunk) => this.receive(chunk));
            child.stdout.on('error', (error) => this.fail(error));
        });
    }

    send(message) {
        if (this.ended || !this.child) {
            return Promise.reject(new Error('The MCP program is not running.'));
        }
        const line = sdkStdio().serializeMessage(message);
        this.queue.push(line);
        this.queuedBytes += line.length;
        if (this.queuedBytes > this.maximumQueuedBytes) {
            this.fail(new Error('The MCP program does not read what it is sent.'));
            return Promise.reject(new Error('The MCP program does not read what it is sent.'));
        }
        // What the calls of one turn send goes out in one write, once they have all sent theirs.
        if (!this.flushScheduled) {
            this.flushScheduled = true;
            process.nextTick(() => {
                this.flushScheduled = false;
                this.flush();
            });
        }
        return Promise.resolve();
    }

    // Hands the pipe everything queued, in one write, unless it is full.
    flush() {
        if (this.waitingForDrain || this.queue.length === 0 || this.ended) {
            return;
        }
        const lines = this.queue;
        this.queue = [];
        this.queuedBytes = 0;
        if (!this.child.stdin.write(lines.length === 1 ? lines[0] : lines.join(''))) {
            this.waitingForDrain = true;
        }
    }

    receive(chunk) {
        let from = 0;
        while (!this.ended) {
            const end = chunk.indexOf(0x0a, from);
            if (end < 0) {
                break;
            }
            let bytes = chunk.subarray(from, end);
            if (this.partial.length > 0) {
                this.partial.push(bytes);
                bytes = Buffer.concat(this.partial, this.partialBytes + bytes.length);
                this.partial = [];
                this.partialBytes = 0;
            }
            from = end + 1;
            if (bytes.length > this.maximumLineBytes) {
                this.fail(new Error('The MCP program wrote a line longer than Quorvel reads.'));
                return;
            }
            let message;
            try {
                // A carriage return before the line feed is no part of the line.
                const length = bytes.length > 0 && bytes[bytes.length - 1] === 0x0d ?
                    bytes.length - 1 :
                    bytes.length;
                message = messageOf(bytes.toString('utf8', 0, length));
            } catch (error) {
                // Not a message: told as such, so that a flood of them is bounded as one of
                // messages is (see BoundedClient.js).
                error.unreadableLine = true;
                this.onerror?.(error);
                continue;
            }
            // How long the message was, for what bounds a listing's bytes (BoundedClient.js).
            this.onmessage?.(message, { messageBytes: bytes.length });
        }
        if (!this.ended && from < chunk.length) {
            this.partial.push(chunk.subarray(from));
            this.partialBytes += chunk.length - from;
            if (this.partialBytes > this.maximumLineBytes) {
                this.fail(new Error('The MCP program wrote a line longer than Quorvel reads.'));
            }
        }
    }

    fail(error) {
        if (this.ended) {
            return;
        }
        this.onerror?.(error);
        this.close();
    }

    closed() {
        running.delete(this);
        endKeeper(this.keeper);
        this.keeper = undefined;
        if (!this.ended) {
            this.ended = true;
            this.release();
        }
        const onclose = this.onclose;
        this.onclose = undefined;
        onclose?.();
    }

    release() {
        this.queue = [];
        this.queuedBytes = 0;
        this.partial = [];
        this.partialBytes = 0;
    }

    // Ends what the program started that outlives it: its process group, and every process
    // that holds the program's input or output (which reaches one that left the group).
    endLeftovers() {
        signalGroup(this.child, 'SIGKILL');
        killHolders(this.links);
    }

    // Ends the program: its input is closed, then its process group is told to end, then made
    // to. Resolves once it has ended. A program that exited already has what it started ended
    // at once.
    close() {
        const child = this.child;
        if (!child || child.exitCode !== null || child.signalCode !== null) {
            this.ended = true;
            this.release();
            if (child) {
                this.endLeftovers();
            }
            return Promise.resolve();
        }
        if (!this.ended) {
            // What was sent before goes out first.
            this.flush();
            this.ended = true;
            this.release();
            child.stdin.end();
            const terminate = setTimeout(() => {
                signalGroup(child, 'SIGTERM');
                const kill = setTimeout(() => signalGroup(child, 'SIGKILL'), killGraceMilliseconds);
                kill.unref();
                child.once('close', () => clearTimeout(kill));
            }, endGraceMilliseconds);
            terminate.unref();
            child.once('close', () => clearTimeout(terminate));
        }
        return new Promise((resolve) => {
            if (child.exitCode !== null || child.signalCode !== null) {
                resolve();
            } else {
                child.once('close', resolve);
            }
        });
    }
}

// A keeper of the process group `group`: it kills the group once its standard input ends, which
// is when the core ends its keeper's pipe or the core itself has gone. Undefined when it cannot
// be started (the program then ends with the core only when the core ends it).
function keeperOf(group) {
    let keeper;
    try {
        keeper = sdkStdio().spawn(
            '/bin/sh', ['-c', 'read -r _; kill -s KILL -- "-$0"', String(group)],
            { stdio: ['pipe', 'ignore', 'ignore'], detached: true, env: {} });
    } catch {
        return undefined;
    }
    keeper.on('error', () => {});
    keeper.stdin.on('error', () => {});
    // Neither the keeper nor its pipe keeps the core running.
    keeper.unref();
    keeper.stdin.unref?.();
    return keeper;
}

// Ends a keeper whose group ended otherwise: killed, not told, so that it never signals a
// group whose number another group may have taken since.
function endKeeper(keeper) {
    try {
        keeper?.kill('SIGKILL');
    } catch {
        // Gone already.
    }
}

// What the program's standard input and output are (their /proc link texts, such as
// "socket:[123]"), read as it starts: every process that holds one of them inherited it from
// the program. Empty where /proc does not tell.
function linksOf(pid) {
    const links = [];
    for (const fd of [0, 1]) {
        try {
            links.push(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        } catch {
            // Not to be told: nothing is matched by it.
        }
    }
    return links;
}

// The processes, other than this core, that hold one of `links` open.
function holdersOf(links) {
    if (links === undefined || links.length === 0) {
        return [];
    }
    const wanted = new Set(links);
    const holders = [];
    let names;
    try {
        names = fs.readdirSync('/proc');
    } catch {
        return holders;
    }
    for (const name of names) {
        if (!/^[0-9]+$/.test(name) || Number(name) === process.pid) {
            continue;
        }
        let fds;
        try {
            fds = fs.readdirSync(`/proc/${name}/fd`);
        } catch {
            continue;
        }
        for (const fd of fds) {
            let link;
            try {
                link = fs.readlinkSync(`/proc/${name}/fd/${fd}`);
            } catch {
                continue;
            }
            if (wanted.has(link)) {
                holders.push(Number(name));
                break;
            }
        }
    }
    return holders;
}

function killHolders(links) {
    for (const pid of holdersOf(links)) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            // Gone already.
        }
    }
}

function signalGroup(child, signal) {
    try {
        process.kill(-child.pid, signal);
    } catch {
        // The group is gone already.
    }
}

// Ends every program at once, with what it started: for a core that is exiting, which cannot
// wait for them.
function endNow() {
    // One look through the processes for every program's holders: the core is on its way out.
    const links = [];
    for (const transport of running) {
        signalGroup(transport.child, 'SIGKILL');
        endKeeper(transport.keeper);
        links.push(...(transport.links ?? []));
    }
    killHolders(links);
    running.clear();
}

module.exports = { ProgramTransport, endNow };
