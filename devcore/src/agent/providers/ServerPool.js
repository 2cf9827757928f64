'use strict';

// The owner's MCP servers as the core runs them for agents: one copy per connector and agent
// profile (agents of different profiles never share a server's state), shared by every session
// and command of that profile, started at its first call and ended once it has been idle for
// `idleMilliseconds()`, when its connector changes or goes, when the profile loses it, and when
// the core ends. Calls side by side on one copy each keep their own request id, cancellation,
// progress and answer (the SDK's client numbers them).
//
// A copy that fails (its program ends, its link breaks, it does not start, it is stopped for
// asking too much of the core, or it no longer answers a ping after a call ran out of time) is
// dropped, and the next call starts the server afresh; a call that only ran out of time is
// answered `core_mcp_timeout` and leaves a server that still answers running for the others.
//
// What the server says its tools are now is checked against what the owner reviewed: a tool whose
// definition no longer has the reviewed fingerprint is not called. Arguments go to the server as
// the agent sent them, and the result comes back as the server sent it, unless it is larger than
// the bound or nests deeper than a reader of the core's lines takes (Nesting.js).

const crypto = require('../../LazyCrypto');
const { CoreError } = require('../../CoreError');
const { exceedsBounds, maximumValueDepth } = require('../../Nesting');
const { quotedName } = require('../../QuotedName');
const { endNow } = require('../../mcp/ProgramTransport');

// The MCP SDK (the client and its types) is loaded with the first server the core runs, not with
// the core: a command that starts a core seldom needs it.
let sdkModules;
function sdk() {
    sdkModules ??= {
        ...require('../../mcp/BoundedClient'),
        ...require('../../mcp/Slices'),
        ...require('@modelcontextprotocol/sdk/types.js'),
    };
    return sdkModules;
}

// The largest tool result handed back to an agent, as JSON text: what an agent takes in one
// message.
const maximumResultBytes = 1024 * 1024;
const startLimitMilliseconds = 30000;
const pingLimitMilliseconds = 5000;
const defaultIdleMilliseconds = 5 * 60 * 1000;
// The least time between the end of a copy's listing of its tools and the start of the next.
const relistMilliseconds = 1000;

// `promise`, or core_mcp_timeout once `limit` has passed. `mark` is set on that error, so that a
// caller that gave up can be told from a server that failed.
function withinLimit(promise, limit, what, mark = {}) {
    let timer;
    const expiry = new Promise((resolve, reject) => {
        timer = setTimeout(
            () => reject(Object.assign(
                new CoreError(
                    'core_mcp_timeout', `The MCP server did not ${what} within ${limit / 1000} s.`),
                mark)),
            limit);
    });
    return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// What stands for a server's token in a copy: a change of token starts another copy.
function secretDigestOf(token) {
    return token === undefined ? '' :
                                 crypto.createHash('sha256').update(String(token)).digest('hex');
}

function poolKey(profileId, connectorId) {
    return JSON.stringify([profileId, connectorId]);
}

// A target's key in the pool and the digest of its token, worked out once per target object: a
// caller that passes the same target again (the proxied provider keeps one per decision, and
// never changes it) pays for them once.
const targetKeys = new WeakMap();

function keysOf(target) {
    let keys = targetKeys.get(target);
    if (keys === undefined) {
        keys = {
            key: poolKey(target.profileId, target.connectorId),
            secretDigest: secretDigestOf(target.token),
        };
        targetKeys.set(target, keys);
    }
    return keys;
}

// One running copy of a server for one profile.
class Copy {
    constructor(pool, key, target) {
        this.pool = pool;
        this.key = key;
        this.connectorId = target.connectorId;
        this.profileId = target.profileId;
        this.identity = target.identity;
        this.secretDigest = target.secretDigest;
        this.calls = 0;
        this.idleTimer = undefined;
        this.idleFor = undefined;
        this.idleSince = undefined;
        this.fingerprints = undefined;
        this.definitions = new Map();
        this.refreshing = undefined;
        // Whether the server said its tools changed since the listing began that the copy knows
        // them by, and when the copy's last listing ended.
        this.stale = false;
        this.listedAt = -Infinity;
        this.retired = false;
        this.started = false;
        this.client = new (sdk().BoundedClient)(target.connection, target.token, {
            bounds: pool.bounds,
            onStopped: (details) => pool.stopped(this, details),
            onClose: () => pool.retire(this),
        });
        // A server that says its tools changed is asked again before the next call.
        this.client.onToolsChanged = () => {
            this.stale = true;
        };
        // A server that has not started within the limit has failed, whoever waits for it; a
        // start that failed is not kept, so the next call starts the server afresh.
        this.ready = withinLimit((async () => {
            await this.client.connect();
            await this.refresh();
            this.started = true;
        })(), startLimitMilliseconds, 'start');
        this.ready.catch(() => pool.retire(this));
    }

    // Whether a call must wait for the server's tools to be listed (again): also while a listing
    // after a change is under way, whose tools are the ones the call is made under.
    get unlisted() {
        return this.fingerprints === undefined || this.stale || this.refreshing !== undefined;
    }

    get pid() {
        return this.client.pid;
    }

    // What the server offers now, once however many calls ask for it at the same time. A server
    // that says its tools changed at every call would have the core list them at every call: a
    // copy lists at most once every `relistMilliseconds`, counted from the end of its last
    // listing, and the calls after a change wait for the next listing. The tools are
    // fingerprinted in slices (see mcp/Slices.js).
    refresh() {
        this.refreshing ??= (async () => {
            try {
                const wait = this.listedAt + relistMilliseconds - performance.now();
                if (wait > 0) {
                    await new Promise((resolve) => setTimeout(resolve, wait));
                }
                this.stale = false;
                const tools = await this.client.listTools();
                const { digest, toolDefinition } = this.pool.definitionOf;
                const fingerprints = new Map();
                const definitions = new Map();
                await sdk().forEachInSlices(tools, (tool) => {
                    if (typeof tool?.name === 'string' && !fingerprints.has(tool.name)) {
                        const definition = toolDefinition(tool);
                        fingerprints.set(tool.name, digest(definition));
                        definitions.set(tool.name, definition);
                    }
                });
                this.fingerprints = fingerprints;
                this.definitions = definitions;
            } catch (error) {
                // Listed again at the next call.
                this.stale = true;
                throw error;
            } finally {
                this.listedAt = performance.now();
                this.refreshing = undefined;
            }
        })();
        return this.refreshing;
    }
}

class ServerPool {
    // `definitionOf`: {digest, toolDefinition}, how the catalogue fingerprints a tool.
    // `audit(event)`: writes one audit event. `idleMilliseconds()`: how long a copy nobody uses
    // is kept. `bounds`: what a server may ask of the core (see mcp/BoundedClient.js).
    // `clock`: the time of day, for audit events; `elapsed`: a clock in milliseconds that only
    // moves on, for how long a copy has been idle.
    constructor({ definitionOf, audit = () => {}, idleMilliseconds, bounds, clock = Date.now,
                  elapsed = () => performance.now() }) {
        this.definitionOf = definitionOf;
        this.audit = audit;
        this.idleMilliseconds = idleMilliseconds ?? (() => defaultIdleMilliseconds);
        this.bounds = bounds;
        this.clock = clock;
        this.elapsed = elapsed;
        this.copies = new Map();
    }

    // The running copy for `target` ({profileId, connectorId, identity, connection, token}:
    // `identity` stands for what is launched or reached), started when there is none or the one
    // there runs what the owner has changed since.
    copyFor(target) {
        const { key, secretDigest } = keysOf(target);
        let copy = this.copies.get(key);
        if (copy && (copy.identity !== target.identity || copy.secretDigest !== secretDigest ||
                     copy.client.closed)) {
            this.retire(copy);
            copy = undefined;
        }
        if (!copy) {
            copy = new Copy(this, key, { ...target, secretDigest });
            this.copies.set(key, copy);
        }
        return copy;
    }

    // Calls the tool `tool` of the connector's server for the profile. `target`: {profileId,
    // connectorId, identity, connection, token, fingerprint}. `limit`: milliseconds to wait for
    // the answer. `signal` withdraws the call (the server is told); `onProgress` hears the
    // server's progress of this call. `beforeCall()`, once the server is up and just before the
    // call, may throw to stop it there (the rights it was decided under may have gone while the
    // server started): that is the caller's refusal, not the server's failure.
    async call({ target, tool, arguments: args, limit, signal, onProgress, beforeCall }) {
        const copy = this.copyFor(target);
        this.busy(copy);
        // One limit for the whole call: what waiting for the start or the list took is not
        // given again to the tool, or the server would answer after the agent had been told
        // the call timed out, and the call be audited as the success the agent never saw.
        const deadline = performance.now() + limit;
        const left = () => Math.max(1, Math.floor(deadline - performance.now()));
        let result;
        let refusal;
        try {
            // A copy that runs and knows its tools is not waited for: no timer, no race.
            if (!copy.started) {
                await withinLimit(copy.ready, left(), 'start', { callLimit: true });
            }
            if (copy.unlisted) {
                await withinLimit(copy.refresh(), left(), 'list its tools', { callLimit: true });
            }
            if (copy.fingerprints.get(tool) !== target.fingerprint) {
                const error = new CoreError(
                    'core_mcp_tool_changed',
                    `The server's tool ${quotedName(tool)} is not the one the owner reviewed; it stays ` +
                        'withdrawn until the owner reviews it again.');
                // What the server offers now, for the catalogue to record.
                error.currentDefinition = copy.definitions.get(tool);
                throw error;
            }
            try {
                beforeCall?.();
            } catch (error) {
                refusal = { error };
            }
            if (refusal === undefined) {
                result = await copy.client.callTool(
                    tool, args, { timeout: left(), signal, onprogress: onProgress });
            }
        } catch (error) {
            throw this.failure(copy, error, limit, signal);
        } finally {
            this.done(copy);
        }
        if (refusal !== undefined) {
            throw refusal.error;
        }
        // Looked at before it is written out, which a value nested deep enough would not survive.
        const exceeded = exceedsBounds(result, maximumValueDepth, maximumResultBytes);
        if (exceeded === 'deep') {
            throw new CoreError(
                'core_mcp_result_too_deep',
                `The MCP server's result nests deeper than ${maximumValueDepth} levels.`);
        }
        if (exceeded === 'large') {
            throw new CoreError(
                'core_mcp_result_too_large',
                `The MCP server's result is larger than ${maximumResultBytes} bytes.`);
        }
        return result;
    }

    // The tool definitions the connector's server offers the profile now, by name.
    async listTools({ target, limit, signal }) {
        const copy = this.copyFor(target);
        this.busy(copy);
        try {
            await withinLimit(copy.ready, limit, 'start', { callLimit: true });
            if (copy.unlisted) {
                await withinLimit(copy.refresh(), limit, 'list its tools', { callLimit: true });
            }
            signal?.throwIfAborted();
            return new Map(copy.definitions);
        } catch (error) {
            throw this.failure(copy, error, limit, signal);
        } finally {
            this.done(copy);
        }
    }

    // What a call's failure is for its caller; a copy that failed is dropped on the way.
    failure(copy, error, limit, signal) {
        if ((error instanceof CoreError && error.code === 'core_mcp_tool_changed') ||
            signal?.aborted) {
            return error;
        }
        const { McpError, ErrorCode } = sdk();
        const running = !copy.client.closed && !copy.retired;
        if (error instanceof McpError && error.code === ErrorCode.RequestTimeout && running) {
            // The call ran out of time: the server was told to stop it. Whether the server itself
            // failed is asked apart, and only a server that no longer answers is ended.
            this.checkAlive(copy);
            return new CoreError(
                'core_mcp_timeout', `The MCP server did not answer within ${limit / 1000} s.`);
        }
        if (error instanceof CoreError && error.code === 'core_mcp_timeout') {
            // This call gave up waiting for the start, which goes on for the next; a server that
            // did not start within its own limit has failed.
            if (!error.callLimit) {
                this.retire(copy);
            }
            return error;
        }
        const refused = Number.isInteger(error?.code) && error.code !== ErrorCode.ConnectionClosed &&
            error.code !== ErrorCode.RequestTimeout && !copy.client.transport.stopped;
        if (refused && (running || !copy.started)) {
            // The server answered with a protocol error: it still runs, or its start failed
            // that way (and was not kept).
            return new CoreError('core_mcp_tool_error', `The MCP server refused the call: ${
                String(error.message).slice(0, 1000)}`);
        }
        this.retire(copy);
        if (error instanceof CoreError) {
            return error;
        }
        if (copy.client.stopped || copy.client.transport.stopped) {
            return new CoreError(
                'core_mcp_unavailable',
                'The MCP server asked more of Quorvel than it answers and was stopped.');
        }
        return new CoreError(
            'core_mcp_unavailable',
            `The MCP server failed: ${String(error?.message ?? error).slice(0, 1000)}`);
    }

    checkAlive(copy) {
        copy.client.ping({ timeout: pingLimitMilliseconds }).catch(() => this.retire(copy));
    }

    busy(copy) {
        copy.calls += 1;
    }

    // A call's end only notes when the copy became idle: the copy's one idle timer is not moved
    // for each call. When it runs out, a copy idle for long enough ends, and one used since
    // waits for the rest of its idle time; one that runs out while calls run leaves the copy be,
    // and the last of them sets it again. A shorter idle time than the timer was set for sets
    // it anew.
    done(copy) {
        copy.calls -= 1;
        if (copy.calls > 0 || copy.retired) {
            return;
        }
        copy.idleSince = this.elapsed();
        const idle = this.idleMilliseconds();
        if (copy.idleTimer !== undefined && copy.idleFor <= idle) {
            return;
        }
        this.idleIn(copy, idle, idle);
    }

    // Sets the copy's idle timer to run out in `delay` ms, for an idle time of `idle` ms.
    idleIn(copy, delay, idle) {
        clearTimeout(copy.idleTimer);
        copy.idleFor = idle;
        copy.idleTimer = setTimeout(() => {
            copy.idleTimer = undefined;
            if (copy.calls > 0 || copy.retired) {
                return;
            }
            const idleNow = this.idleMilliseconds();
            const left = idleNow - (this.elapsed() - copy.idleSince);
            if (left > 0) {
                this.idleIn(copy, left, idleNow);
            } else {
                this.retire(copy);
            }
        }, delay);
        copy.idleTimer.unref();
    }

    // Ends the copy; the next call for its profile and connector starts another.
    retire(copy) {
        if (this.copies.get(copy.key) === copy) {
            this.copies.delete(copy.key);
        }
        if (copy.retired) {
            return;
        }
        copy.retired = true;
        clearTimeout(copy.idleTimer);
        copy.client.close();
    }

    // The server was stopped for asking too much of the core: one audit event says so.
    stopped(copy, { refused, bounds }) {
        this.retire(copy);
        try {
            this.audit(sdk().stoppedServerEvent({
                at: this.clock(),
                interface: 'mcp',
                connectorId: copy.connectorId,
                profileId: copy.profileId,
                processId: copy.pid,
                refused,
                bounds,
            }));
        } catch (error) {
            process.stderr.write(`quorvel-core: a stopped MCP server was not audited: ${error}\n`);
        }
    }

    // Ends every copy of the connector (it changed or went).
    forget(connectorId) {
        for (const copy of [...this.copies.values()]) {
            if (copy.connectorId === connectorId) {
                this.retire(copy);
            }
        }
    }

    // Ends the copies `keep(copy)` no longer wants: the configuration changed.
    sweep(keep) {
        for (const copy of [...this.copies.values()]) {
            if (!keep({ connectorId: copy.connectorId, profileId: copy.profileId,
                        identity: copy.identity, secretDigest: copy.secretDigest })) {
                this.retire(copy);
            }
        }
    }

    // The process ids of the local programs running now, for tests and diagnostics.
    get running() {
        return [...this.copies.values()].map((copy) => copy.pid).filter((pid) => pid !== undefined);
    }

    closeAll() {
        for (const copy of [...this.copies.values()]) {
            this.retire(copy);
        }
    }

    // For a core that exits now: every local program ends with it, whatever it started.
    static endAllNow() {
        endNow();
    }
}

module.exports = { ServerPool, maximumResultBytes, secretDigestOf };
