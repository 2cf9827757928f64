'use strict';

// The stdio link to one local MCP program, as the SDK's client takes a transport (start, send,
// close; onmessage, onerror, onclose). It differs from the SDK's own in three ways that matter
// when the program misbehaves:
// - Writes queue here and go out with back-pressure: while the pipe is full nothing more is
//   handed to it, one "drain" wait stands for the whole queue, and each message costs the same
//   however far behind the program is. A program that leaves more than `maximumQueuedBytes`
//   unread is failed, so a program that does not read cannot make the core hold without bound.
// - Lines are cut from what the program writes without copying what came before, and a line
//   longer than `maximumLineBytes` fails the program.
// - The program runs in a process group of its own, so that ending it ends what it started too,
//   and the core can end every group synchronously as it exits (endNow()).

const { spawn } = require('node:child_process');

// The SDK's stdio helpers, loaded with the first program started: the core loads this module
// at its start, for endNow().
let stdioModules;
function sdkStdio() {
    stdioModules ??= {
        ...require('@modelcontextprotocol/sdk/client/stdio.js'),
        ...require('@modelcontextprotocol/sdk/shared/stdio.js'),
    };
    return stdioModules;
}

const defaultMaximumLineBytes = 10 * 1024 * 1024;
const defaultMaximumQueuedBytes = 32 * 1024 * 1024;
// How long an ended program is given to go on its own before it is told to, and then made to.
const endGraceMilliseconds = 1000;
const killGraceMilliseconds = 2000;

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
        // The queue: a list read from `head` on, compacted now and then, so that taking from it
        // costs the same whatever its length.
        this.queue = [];
        this.head = 0;
        this.queuedBytes = 0;
        this.waitingForDrain = false;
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
            const child = spawn(this.launch.command, this.launch.args ?? [], {
                cwd: this.launch.cwd,
                env: { ...sdkStdio().getDefaultEnvironment(), ...(this.launch.env ?? {}) },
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
                running.add(this);
                resolve();
            });
            // What the program started ends with it; its pipes close once they have.
            child.on('exit', () => signalGroup(child, 'SIGTERM'));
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
        this.flush();
        return Promise.resolve();
    }

    flush() {
        while (!this.waitingForDrain && this.head < this.queue.length && !this.ended) {
            const line = this.queue[this.head];
            this.queue[this.head] = undefined;
            this.head += 1;
            this.queuedBytes -= line.length;
            if (!this.child.stdin.write(line)) {
                this.waitingForDrain = true;
            }
        }
        if (this.head === this.queue.length) {
            this.queue = [];
            this.head = 0;
        } else if (this.head > 1024 && this.head * 2 > this.queue.length) {
            this.queue = this.queue.slice(this.head);
            this.head = 0;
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
                message = sdkStdio().deserializeMessage(bytes.toString('utf8').replace(/\r$/, ''));
            } catch (error) {
                // Not a message: told as such, so that a flood of them is bounded as one of
                // messages is (see BoundedClient.js).
                error.unreadableLine = true;
                this.onerror?.(error);
                continue;
            }
            this.onmessage?.(message);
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
        this.head = 0;
        this.queuedBytes = 0;
        this.partial = [];
        this.partialBytes = 0;
    }

    // Ends the program: its input is closed, then its process group is told to end, then made
    // to. Resolves once it has ended.
    close() {
        const child = this.child;
        if (!child || child.exitCode !== null || child.signalCode !== null) {
            this.ended = true;
            this.release();
            return Promise.resolve();
        }
        if (!this.ended) {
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
    for (const transport of running) {
        signalGroup(transport.child, 'SIGKILL');
    }
    running.clear();
}

module.exports = { ProgramTransport, endNow };
