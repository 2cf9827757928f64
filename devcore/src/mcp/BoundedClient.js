'use strict';

// The core as the client of one MCP server: the SDK's client over a transport that bounds what
// the server may ask of the core. The SDK's client answers every request a server sends, as many
// and as fast as it sends them; a server that answers a call with a flood of its own requests
// would hold the core's one thread for as long as it likes. Here a server may have at most
// `maximumInFlight` requests of its own waiting for the core and send `maximumPerSecond`
// messages of its own a second (requests, notifications, answers to nothing); what is beyond is
// refused (a request gets a JSON-RPC error, anything else is dropped) without reaching the
// client, and a server refused `maximumRefused` times without a second's pause is stopped: its
// calls fail, and `onStopped` is told once. Discovery and the pool's copies use the same bounds.
//
// What a server lists of its tools is bounded too, as the catalogue keeps them: at most
// `maximumListedTools` (the catalogue never holds more, so no page is asked for past them, and a
// page's tools past them are dropped unlooked-at), in answers of at most `maximumListingBytes`
// together (a server that lists more is refused, core_mcp_tool_list_too_large); the tools kept
// are checked in slices of a few milliseconds (Slices.js), and a tool's output schema is compiled
// when the tool is first called, not for every tool listed.

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const {
    CallToolResultSchema, ErrorCode, ListToolsResultSchema, McpError, ToolListChangedNotificationSchema,
    ToolSchema,
} = require('@modelcontextprotocol/sdk/types.js');
const { AjvJsonSchemaValidator } = require('@modelcontextprotocol/sdk/validation/ajv-provider.js');

const { safeParse } = require('@modelcontextprotocol/sdk/server/zod-compat.js');
const { DEFAULT_REQUEST_TIMEOUT_MSEC } = require('@modelcontextprotocol/sdk/shared/protocol.js');

const { CoreError } = require('../CoreError');
const crypto = require('../LazyCrypto');
const { isPlainTextResult } = require('./PlainMessages');
const { ProgramTransport } = require('./ProgramTransport');
const { maximumListedTools } = require('./ToolBounds');
const { forEachInSlices } = require('./Slices');

const defaultBounds = Object.freeze({
    maximumInFlight: 16,
    maximumPerSecond: 50,
    maximumRefused: 100,
});
// The JSON-RPC error a refused request gets (in the range left to implementations).
const refusedCode = -32005;
const maximumToolPages = 20;
// What the pages of one listing may hold together: the most one message of a server may hold
// (ProgramTransport's line), which no page alone can pass either.
const maximumListingBytes = 10 * 1024 * 1024;

// Who asks: a number or a text id, told apart (1 and "1" are different requests).
function idKey(id) {
    return typeof id === 'string' ? `s${id}` : `n${id}`;
}

// A transport between the SDK's client and the server's own, which keeps the server inside its
// bounds. Its clock is injected, so that the rate can be tested without waiting; by default it is
// one that only goes forward, since a wall clock set back an hour would refuse every message of
// the server for that hour, and stop a chatty one for it.
class GuardedTransport {
    constructor(inner, {
        bounds = defaultBounds,
        clock = () => performance.now(),
        onStopped,
    } = {}) {
        this.inner = inner;
        this.bounds = { ...defaultBounds, ...bounds };
        this.clock = clock;
        this.onStopped = onStopped;
        // The server's requests the client has not answered yet, and the core's requests the
        // server has not answered yet, by id.
        this.serverRequests = new Set();
        this.coreRequests = new Set();
        // The core's requests made past the SDK's client (see BoundedClient.directRequest()), by
        // id: what takes each one's answer.
        this.directAnswers = new Map();
        this.tokens = this.bounds.maximumPerSecond;
        this.filledAt = clock();
        this.refused = 0;
        this.refusedAt = -Infinity;
        this.stopped = false;
    }

    get pid() {
        return this.inner.pid;
    }

    start() {
        this.inner.onmessage = (message, extra) => this.receive(message, extra);
        this.inner.onerror = (error) => {
            if (error?.unreadableLine && !this.stopped) {
                // A line that is no message costs what a message does: it is one refused.
                this.refuse(undefined, false);
            }
            this.onerror?.(error);
        };
        this.inner.onclose = () => this.onclose?.();
        return this.inner.start();
    }

    // Whether one more message of the server's own fits in the rate.
    withinRate() {
        const now = this.clock();
        const { maximumPerSecond } = this.bounds;
        // A clock that went back (an injected wall clock) gives nothing, and takes nothing.
        this.tokens = Math.min(
            maximumPerSecond,
            this.tokens + (Math.max(0, now - this.filledAt) * maximumPerSecond) / 1000);
        this.filledAt = now;
        if (this.tokens < 1) {
            return false;
        }
        this.tokens -= 1;
        return true;
    }

    receive(message, extra) {
        if (this.stopped) {
            return;
        }
        const isRequest = typeof message.method === 'string' && message.id !== undefined;
        const isAnswer = typeof message.method !== 'string';
        const key = isAnswer ? idKey(message.id) : undefined;
        if (isAnswer && this.coreRequests.delete(key)) {
            const direct = this.directAnswers.get(key);
            if (direct !== undefined) {
                this.directAnswers.delete(key);
                direct(message, extra);
                return;
            }
            // The client hands notifications to their handlers a microtask later but settles an
            // answer at once, which would drop the progress the server sent just before it; the
            // answer follows them.
            queueMicrotask(() => this.onmessage?.(message, extra));
            return;
        }
        // The server's own: a request, a notification, or an answer to nothing asked.
        if (isRequest && !this.serverRequests.has(idKey(message.id)) &&
            this.serverRequests.size < this.bounds.maximumInFlight && this.withinRate()) {
            this.serverRequests.add(idKey(message.id));
            this.onmessage?.(message, extra);
            return;
        }
        if (!isRequest && !isAnswer && this.withinRate()) {
            this.onmessage?.(message, extra);
            return;
        }
        this.refuse(message, isRequest);
    }

    refuse(message, isRequest) {
        // Counted while the flood lasts: a server that keeps inside its bounds for a second
        // starts again from nothing.
        const now = this.clock();
        if (now - this.refusedAt > 1000) {
            this.refused = 0;
        }
        this.refusedAt = now;
        this.refused += 1;
        if (this.refused >= this.bounds.maximumRefused) {
            this.stop();
            return;
        }
        if (isRequest) {
            this.inner.send({
                jsonrpc: '2.0',
                id: message.id,
                error: {
                    code: refusedCode,
                    message: `Quorvel answers at most ${this.bounds.maximumInFlight} requests ` +
                        `of a server at once and ${this.bounds.maximumPerSecond} messages a second.`,
                },
            }).catch(() => {});
        }
    }

    // The server asked more of the core than it answers: it is stopped, once.
    stop() {
        this.stopped = true;
        const onStopped = this.onStopped;
        this.onStopped = undefined;
        onStopped?.({ refused: this.refused, bounds: this.bounds });
        this.onerror?.(new Error(
            'The MCP server asked more of Quorvel than it answers and was stopped.'));
        this.inner.close().catch(() => {});
    }

    send(message, options) {
        if (this.stopped) {
            return Promise.reject(new Error('The MCP server was stopped.'));
        }
        if (typeof message.method === 'string' && message.id !== undefined) {
            this.coreRequests.add(idKey(message.id));
        } else if (typeof message.method !== 'string') {
            this.serverRequests.delete(idKey(message.id));
        }
        return this.inner.send(message, options);
    }

    close() {
        return this.inner.close();
    }

    set sessionId(value) {
        this.inner.sessionId = value;
    }

    get sessionId() {
        return this.inner.sessionId;
    }

    setProtocolVersion(version) {
        this.inner.setProtocolVersion?.(version);
    }
}

// The SDK transport that reaches the server of `connection`: a local program started without a
// shell, or an HTTP endpoint.
function serverTransport(connection, token) {
    if (connection.transport === 'stdio') {
        return new ProgramTransport({
            command: connection.command,
            args: connection.args,
            cwd: connection.cwd,
            env: token !== undefined && connection.tokenEnv ? { [connection.tokenEnv]: token } : {},
        });
    }
    const { StreamableHTTPClientTransport } =
        require('@modelcontextprotocol/sdk/client/streamableHttp.js');
    return new StreamableHTTPClientTransport(new URL(connection.url), {
        requestInit: token === undefined ? {} : { headers: { Authorization: `Bearer ${token}` } },
    });
}

// `value` as `schema` reads it, or a throw of what is wrong with it.
function checked(schema, value) {
    const parsed = safeParse(schema, value);
    if (!parsed.success) {
        throw parsed.error;
    }
    return parsed.data;
}

// The audit event of a server stopped for asking too much of the core: the owner's log says
// which, for whom, and how often it was refused.
function stoppedServerEvent({ at, interface: way, connectorId, profileId, processId, refused,
                              bounds }) {
    const event = {
        eventId: crypto.randomUUID(),
        timestamp: new Date(at).toISOString(),
        actor: 'quorvel-core',
        interface: way,
        action: 'mcp.server_stop',
        allowedOrDenied: 'denied',
        connectorId,
        denialReason: `The MCP server asked more of Quorvel than it answers (at most ${
            bounds.maximumInFlight} of its requests at once and ${
            bounds.maximumPerSecond} messages a second) and was stopped.`,
        metadata: { refused },
    };
    if (profileId !== undefined) {
        event.accessProfileId = profileId;
    }
    if (processId !== undefined) {
        event.metadata.processId = processId;
    }
    return event;
}

class BoundedClient {
    // `connection` and `token` name the server; `onStopped({refused, bounds})` is told once when
    // the server is stopped for asking too much; `onClose()` once when the link ends.
    constructor(connection, token, { bounds, clock, onStopped, onClose, transport } = {}) {
        this.schemaValidator = new AjvJsonSchemaValidator();
        this.client = new Client(
            { name: 'quorvel-core', version: '0.1.0' }, { jsonSchemaValidator: this.schemaValidator });
        // The tools are listed past the client (listTools()), which keeps here what the client
        // would keep of them for its calls: each tool's output schema, its validator compiled at
        // the tool's first call (a compilation for every tool listed, again at every listing,
        // would cost the core more than the listing itself), and the tools that need tasks.
        this.outputSchemas = new Map();
        this.outputValidators = new Map();
        this.taskRequiredTools = new Set();
        this.client.getToolOutputValidator = (name) => this.outputValidator(name);
        this.client.isToolTaskRequired = (name) => this.taskRequiredTools.has(name);
        this.transport = new GuardedTransport(
            transport ?? serverTransport(connection, token), { bounds, clock, onStopped });
        this.closed = false;
        this.stopped = false;
        this.onClose = onClose;
        // Only the failures of requests matter; what else goes wrong ends in them or in onclose.
        this.client.onerror = () => {};
        this.client.onclose = () => {
            this.endDirectCalls();
            this.ended();
        };
        this.onToolsChanged = undefined;
        // The tool calls made past the SDK's client and not answered yet, by id: what fails each.
        this.directCalls = new Map();
        this.nextDirectId = 1;
        this.client.setNotificationHandler(
            ToolListChangedNotificationSchema, () => this.onToolsChanged?.());
    }

    get pid() {
        return this.transport.pid;
    }

    // Starts the server and takes its greeting.
    connect() {
        return this.client.connect(this.transport);
    }

    // The server's tools, page by page, at most `maximumTools` of them (and never more than
    // `maximumListedTools`); core_mcp_tool_list_too_large for pages past `maximumListingBytes`.
    //   options: {timeout, signal}
    async listTools(maximumTools = maximumListedTools, options = {}) {
        const most = Math.min(maximumTools, maximumListedTools);
        const tools = [];
        let bytes = 0;
        let cursor;
        for (let page = 0; page < maximumToolPages && tools.length < most; page += 1) {
            const { result, messageBytes } = await this.directRequest(
                'tools/list', cursor === undefined ? {} : { cursor }, options,
                (value, extra) => ({ result: value, messageBytes: extra?.messageBytes }));
            if (!Array.isArray(result?.tools)) {
                checked(ListToolsResultSchema, result);
            }
            const listed = result.tools;
            const kept = listed.length > most - tools.length ?
                listed.slice(0, most - tools.length) :
                listed;
            // A transport that does not say how long the message was is taken at what was kept.
            bytes += messageBytes ?? Buffer.byteLength(JSON.stringify(kept), 'utf8');
            if (bytes > maximumListingBytes) {
                throw new CoreError(
                    'core_mcp_tool_list_too_large',
                    `The MCP server lists more than ${maximumListingBytes.toLocaleString('en-US')} ` +
                        'bytes of tools, more than Quorvel reads of a server\'s tools.');
            }
            // The page's shape as the client checks it, its tools one by one.
            const shape = checked(ListToolsResultSchema, { ...result, tools: [] });
            await forEachInSlices(kept, (tool) => {
                tools.push(checked(ToolSchema, tool));
            });
            cursor = shape.nextCursor;
            if (!cursor) {
                break;
            }
        }
        this.keepToolMetadata(tools);
        return tools;
    }

    // What a call needs to know of the tools listed (see the constructor).
    keepToolMetadata(tools) {
        this.outputSchemas.clear();
        this.taskRequiredTools.clear();
        for (const tool of tools) {
            if (tool.outputSchema) {
                this.outputSchemas.set(tool.name, tool.outputSchema);
            }
            if (tool.execution?.taskSupport === 'required') {
                this.taskRequiredTools.add(tool.name);
            }
        }
    }

    // The validator of the tool's output schema, if it has one, compiled once per schema.
    outputValidator(name) {
        const schema = this.outputSchemas.get(name);
        if (schema === undefined) {
            return undefined;
        }
        const kept = this.outputValidators.get(name);
        if (kept?.schema === schema) {
            return kept.validator;
        }
        const validator = this.schemaValidator.getValidator(schema);
        this.outputValidators.set(name, { schema, validator });
        return validator;
    }

    // The server's result of the tool `name` with `args`. A call is the one request the core
    // makes of a server for every agent's call, so it is made here past the SDK's client, whose
    // layers (a parse of every message against each kind it might be, maps of handlers, promises
    // and timers wrapped in more) cost the core more than the rest of a proxied call's own work;
    // with the same request, checks and outcomes the client gives it: the result checked
    // against its schema and against the tool's output schema, the request's time limit, the
    // caller's withdrawal told to the server ("notifications/cancelled"), and the link's end. A
    // call that follows its progress is the client's.
    //   options: {timeout, signal, onprogress}
    callTool(name, args, options = {}) {
        if (options.onprogress !== undefined || this.client.transport === undefined) {
            return this.client.callTool({ name, arguments: args }, undefined, options);
        }
        if (this.client.isToolTaskRequired(name)) {
            return Promise.reject(new McpError(
                ErrorCode.InvalidRequest,
                `Tool "${name}" requires task-based execution. Use ` +
                    'client.experimental.tasks.callToolStream() instead.'));
        }
        return this.directRequest(
            'tools/call', { name, arguments: args }, options,
            (result) => this.checkedResult(name, result));
    }

    // The request `method` with `params` made past the SDK's client, with the client's time
    // limit, withdrawal and end of the link; `take(result, extra)` makes its answer what the
    // request resolves to, or throws.
    //   options: {timeout, signal}
    directRequest(method, params, options, take) {
        return new Promise((resolve, reject) => {
            if (this.client.transport === undefined) {
                throw new McpError(ErrorCode.ConnectionClosed, 'Not connected');
            }
            const { signal, timeout = DEFAULT_REQUEST_TIMEOUT_MSEC } = options;
            signal?.throwIfAborted();
            // Text ids: the client numbers its own requests, and the guard tells 1 from "1".
            const id = `quorvel-call-${this.nextDirectId}`;
            this.nextDirectId += 1;
            const key = idKey(id);
            let timer;
            const settled = () => {
                clearTimeout(timer);
                signal?.removeEventListener('abort', withdrawn);
                this.directCalls.delete(key);
                this.transport.directAnswers.delete(key);
            };
            const fail = (error) => {
                settled();
                reject(error);
            };
            // Withdrawn or out of time: the server is told, and a late answer is the client's,
            // which drops it as it drops one to a request it no longer waits for.
            const cancel = (reason) => {
                settled();
                this.transport.send({
                    jsonrpc: '2.0',
                    method: 'notifications/cancelled',
                    params: { requestId: id, reason: String(reason) },
                }).catch(() => {});
                reject(reason instanceof McpError ?
                    reason :
                    new McpError(ErrorCode.RequestTimeout, String(reason)));
            };
            const withdrawn = () => cancel(signal.reason);
            this.transport.directAnswers.set(key, (answer, extra) => {
                settled();
                if (answer.error !== undefined) {
                    const { code, message, data } = answer.error;
                    reject(McpError.fromError(code, message, data));
                    return;
                }
                try {
                    resolve(take(answer.result, extra));
                } catch (error) {
                    reject(error);
                }
            });
            this.directCalls.set(key, fail);
            signal?.addEventListener('abort', withdrawn, { once: true });
            timer = setTimeout(
                () => cancel(McpError.fromError(
                    ErrorCode.RequestTimeout, 'Request timed out', { timeout })),
                timeout);
            this.transport.send({ jsonrpc: '2.0', id, method, params }).catch(fail);
        });
    }

    // A call's result as the SDK's client takes it: of the result schema's shape (as that
    // schema reads it), and with structured content that fits the tool's output schema, which
    // a tool that has one must give unless it failed.
    checkedResult(name, value) {
        let result;
        if (isPlainTextResult(value)) {
            result = value;
        } else {
            const parsed = safeParse(CallToolResultSchema, value);
            if (!parsed.success) {
                throw parsed.error;
            }
            result = parsed.data;
        }
        const validator = this.client.getToolOutputValidator(name);
        if (validator === undefined) {
            return result;
        }
        if (!result.structuredContent && !result.isError) {
            throw new McpError(
                ErrorCode.InvalidRequest,
                `Tool ${name} has an output schema but did not return structured content`);
        }
        if (result.structuredContent) {
            let verdict;
            try {
                verdict = validator(result.structuredContent);
            } catch (error) {
                throw new McpError(
                    ErrorCode.InvalidParams,
                    `Failed to validate structured content: ${
                        error instanceof Error ? error.message : String(error)}`);
            }
            if (!verdict.valid) {
                throw new McpError(
                    ErrorCode.InvalidParams,
                    `Structured content does not match the tool's output schema: ${
                        verdict.errorMessage}`);
            }
        }
        return result;
    }

    // The link ended: every call made past the client fails as the client fails its own.
    endDirectCalls() {
        const calls = [...this.directCalls.values()];
        this.directCalls.clear();
        for (const fail of calls) {
            fail(McpError.fromError(ErrorCode.ConnectionClosed, 'Connection closed'));
        }
    }

    ping(options) {
        return this.client.ping(options);
    }

    ended() {
        if (this.closed) {
            return;
        }
        this.closed = true;
        this.stopped = this.transport.stopped;
        const onClose = this.onClose;
        this.onClose = undefined;
        onClose?.();
    }

    close() {
        this.closed = true;
        return this.client.close().catch(() => {});
    }
}

module.exports = {
    BoundedClient, GuardedTransport, defaultBounds, maximumListedTools, maximumListingBytes,
    refusedCode, serverTransport, stoppedServerEvent
};
