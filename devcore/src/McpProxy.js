'use strict';

// The MCP servers behind granted MCP connectors, as one agent session reaches them: each is
// started (a local program) or connected (a loopback HTTP server) at the session's first call
// of one of its tools, and kept until the session ends. A server that fails is dropped, and
// the next call starts it afresh; its failure is that call's tool error, never the session's.
//
// What the server says its tools are now is checked against what the owner reviewed: a tool
// whose definition no longer has the reviewed fingerprint is not called. Arguments go to the
// server as the agent sent them, and the result comes back as the server sent it, unless it is
// larger than the bound or nests deeper than a reader of the core's lines takes (Nesting.js).

const { CoreError } = require('./CoreError');
const { maximumValueDepth, nestsDeeperThan } = require('./Nesting');
const { clientTransport, digest, toolDefinition } = require('./methods/McpMethods');

// The largest tool result handed back to an agent, as JSON text: what an agent takes in one
// message.
const maximumResultBytes = 1024 * 1024;
const connectLimitMilliseconds = 30000;
const maximumToolPages = 20;

function withinLimit(promise, limit, what) {
    let timer;
    const expiry = new Promise((resolve, reject) => {
        timer = setTimeout(
            () => reject(new CoreError(
                'core_mcp_timeout', `The MCP server did not ${what} within ${limit / 1000} s.`)),
            limit);
    });
    return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// One connected server: the SDK client and the fingerprints of the tools it offers now.
class Downstream {
    constructor(identity) {
        this.identity = identity;
        this.client = undefined;
        this.fingerprints = new Map();
        this.ready = undefined;
        this.closed = false;
    }

    // Connects once; every caller waits for the same connection.
    connect(connection, token) {
        this.ready ??= (async () => {
            const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
            const { ToolListChangedNotificationSchema } =
                require('@modelcontextprotocol/sdk/types.js');
            const client = new Client({ name: 'quorvel-core', version: '0.1.0' });
            this.client = client;
            client.onclose = () => {
                this.closed = true;
            };
            // A server that says its tools changed is asked again before the next call.
            client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
                this.fingerprints = undefined;
            });
            await client.connect(clientTransport(connection, token));
            await this.refresh();
        })();
        return this.ready;
    }

    async refresh() {
        const fingerprints = new Map();
        const definitions = new Map();
        let cursor;
        for (let page = 0; page < maximumToolPages; page += 1) {
            const result = await this.client.listTools(cursor === undefined ? {} : { cursor });
            for (const tool of result.tools) {
                if (typeof tool?.name === 'string' && !fingerprints.has(tool.name)) {
                    const definition = toolDefinition(tool);
                    fingerprints.set(tool.name, digest(definition));
                    definitions.set(tool.name, definition);
                }
            }
            cursor = result.nextCursor;
            if (!cursor) {
                break;
            }
        }
        this.fingerprints = fingerprints;
        this.definitions = definitions;
    }

    // The server's result of `name` with `args`; throws a CoreError when the tool is no longer
    // the one reviewed (`fingerprint`), or the server fails or is slow.
    async call(name, fingerprint, args, limit, signal) {
        if (this.fingerprints === undefined) {
            await this.refresh();
        }
        if (this.fingerprints.get(name) !== fingerprint) {
            const error = new CoreError(
                'core_mcp_tool_changed',
                `The server's tool "${name}" is not the one the owner reviewed; it stays ` +
                    'withdrawn until the owner reviews it again.');
            // What the server offers now, for the catalogue to record.
            error.currentDefinition = this.definitions.get(name);
            throw error;
        }
        return this.client.callTool(
            { name, arguments: args }, undefined, { timeout: limit, signal });
    }

    close() {
        this.closed = true;
        return this.client?.close().catch(() => {});
    }
}

// The servers of one session, by connector.
class McpProxy {
    constructor() {
        this.downstreams = new Map();
    }

    // Calls the tool `name` of the connector's server. `target`: {connectorId, identity,
    // connection, token, fingerprint}. `signal` withdraws the call; the server goes on running.
    // `beforeCall()`, once the server is up and just before the call, may throw to stop it: the
    // rights it was decided under may have gone while the server started.
    async call(target, name, args, limit, signal, beforeCall = undefined) {
        let downstream = this.downstreams.get(target.connectorId);
        if (downstream && (downstream.closed || downstream.identity !== target.identity)) {
            // The server ended, or the owner changed what it is: it starts afresh.
            this.downstreams.delete(target.connectorId);
            downstream.close();
            downstream = undefined;
        }
        if (!downstream) {
            downstream = new Downstream(target.identity);
            this.downstreams.set(target.connectorId, downstream);
        }
        let result;
        try {
            await withinLimit(
                downstream.connect(target.connection, target.token),
                Math.min(limit, connectLimitMilliseconds), 'start');
            if (downstream.fingerprints === undefined) {
                await downstream.refresh();
            }
        } catch (error) {
            throw this.failed(target, downstream, error, signal);
        }
        beforeCall?.();
        try {
            result = await downstream.call(name, target.fingerprint, args, limit, signal);
        } catch (error) {
            throw this.failed(target, downstream, error, signal);
        }
        // Looked at before it is written out, which a value nested deep enough would not survive.
        if (nestsDeeperThan(result, maximumValueDepth)) {
            throw new CoreError(
                'core_mcp_result_too_deep',
                `The MCP server's result nests deeper than ${maximumValueDepth} levels.`);
        }
        if (Buffer.byteLength(JSON.stringify(result), 'utf8') > maximumResultBytes) {
            throw new CoreError(
                'core_mcp_result_too_large',
                `The MCP server's result is larger than ${maximumResultBytes} bytes.`);
        }
        return result;
    }

    // What a failure of the server's start or call is for the caller: a changed tool or a
    // withdrawn call as it is, a protocol error as the server's refusal (it still runs), else
    // the server is dropped and started afresh at the next call.
    failed(target, downstream, error, signal) {
        if ((error instanceof CoreError && error.code === 'core_mcp_tool_changed') ||
            signal?.aborted) {
            return error;
        }
        if (Number.isInteger(error?.code) && !downstream.closed &&
            ![-32000, -32001].includes(error.code)) {
            return new CoreError('core_mcp_tool_error', `The MCP server refused the call: ${
                String(error.message).slice(0, 1000)}`);
        }
        if (this.downstreams.get(target.connectorId) === downstream) {
            this.downstreams.delete(target.connectorId);
        }
        downstream.close();
        if (error instanceof CoreError) {
            return error;
        }
        return new CoreError(
            'core_mcp_unavailable',
            `The MCP server failed: ${String(error?.message ?? error).slice(0, 1000)}`);
    }

    closeAll() {
        for (const downstream of this.downstreams.values()) {
            downstream.close();
        }
        this.downstreams.clear();
    }
}

module.exports = { McpProxy, maximumResultBytes };
