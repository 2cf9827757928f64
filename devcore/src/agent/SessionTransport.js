'use strict';

// The core's end of an agent's MCP session: the SDK's server sends through it, and each message
// the bridge relays ("mcp.message") is handed in here. A message that is not a valid JSON-RPC
// message is answered "Invalid Request" at once, and tools/call with a name or arguments of the
// wrong kind "Invalid params", naming which.
//
// A tools/call of the plainest kind (mcp/PlainMessages.js), an agent's every call, is run here
// past the SDK's server, whose layers (the message parsed against its schemas four times over,
// an AbortController, closures and promises for what a call never uses) cost the core more than
// the rest of the call's own work; with what the server gives it: the call's result checked
// against the result schema (a plain text result is taken as it is), a failure answered as the
// server answers it, withdrawal by "notifications/cancelled" and by the session's end, and no
// answer once withdrawn. Any other message is the server's.

const { isPlainObject } = require('../Params');
const { isPlainTextResult, isPlainToolCall } = require('../mcp/PlainMessages');
const { requestLimitMilliseconds } = require('./RequestLimit');
const { Withdrawal } = require('./Withdrawal');

const invalidRequestCode = -32600;
const invalidParamsCode = -32602;
const internalErrorCode = -32603;

// The core's end of one session: the SDK server sends through it; a request handed in resolves
// with everything the server sent up to and including its response.
// The server knows each request by a number of the transport's own, never used twice and never
// 0, rather than by the agent's id: the agent may use any id again once its request is answered
// or withdrawn, so a late answer to an earlier request with the same id must not be taken for
// the new one's; and the SDK does not withdraw a request whose id is 0 or "".
class CoreSideTransport {
    // `callTool(name, args, signal)`: the result of a plain tools/call, run past the server;
    // without it every message is the server's.
    // `answersApart`: each exchange takes only its own request's answer (with whatever else the
    // server sent), and leaves the answers of the session's other requests to theirs; for a
    // medium that answers each request on its own (an HTTP request), where an answer taken by
    // another exchange would reach the client as that request's, or not at all. Without it an
    // exchange takes everything sent, as a bridge's session hands all of it to its one client.
    constructor(requestLimit = () => requestLimitMilliseconds, callTool = undefined,
                { answersApart = false } = {}) {
        this.requestLimit = requestLimit;
        this.callTool = callTool;
        this.answersApart = answersApart;
        // The calls run past the server and not yet ended, by the server's number: what
        // withdraws each (also one whose answer is no longer due).
        this.calls = new Map();
        this.outbox = [];
        this.nextServerId = 1;
        // The requests the server is running and whose answer is still due, by the server's
        // number: the agent's id and what wakes the exchange that waits for it.
        this.waiting = new Map();
        // The server's number of the request out with each of the agent's ids (see idKey()).
        this.serverIds = new Map();
    }

    async start() {}

    async send(message) {
        const isResponse = !Object.hasOwn(message, 'method') && message.id !== undefined;
        if (!isResponse) {
            this.outbox.push(message);
            return;
        }
        this.answer(message);
    }

    // The response to the request the server knows as `message.id`, under the agent's id. One to
    // a request that was answered already (it lapsed) or withdrawn is not sent.
    answer(message) {
        const request = this.waiting.get(message.id);
        if (!request) {
            return;
        }
        this.forget(message.id);
        request.response = { ...message, id: request.agentId };
        this.outbox.push(request.response);
        request.wake(true);
    }

    async close() {
        const requests = [...this.waiting.values()];
        const calls = [...this.calls.values()];
        this.waiting.clear();
        this.serverIds.clear();
        this.calls.clear();
        for (const request of requests) {
            request.wake(true);
        }
        // As the server withdraws its own requests' handlers when its link ends.
        for (const call of calls) {
            call.abort();
        }
        this.onclose?.();
    }

    // The arguments of the tools/call the server knows as `serverId`, as the agent sent them.
    argumentsOf(serverId) {
        return this.waiting.get(serverId)?.arguments;
    }

    forget(serverId) {
        const request = this.waiting.get(serverId);
        this.waiting.delete(serverId);
        if (request && this.serverIds.get(idKey(request.agentId)) === serverId) {
            this.serverIds.delete(idKey(request.agentId));
        }
    }

    // "notifications/cancelled" for a request out: the server withdraws it under its own
    // number, and the request's exchange ends with what was sent so far. One that names no
    // request out withdraws nothing.
    cancel(message) {
        const requestId = message.params?.requestId;
        const serverId = typeof requestId === 'string' || typeof requestId === 'number' ?
            this.serverIds.get(idKey(requestId)) :
            undefined;
        if (serverId === undefined) {
            return;
        }
        const request = this.waiting.get(serverId);
        this.forget(serverId);
        // The agent's reason is passed on only as the text the protocol says it is: the server
        // ignores a notification whose reason is anything else and would run on a call nobody
        // waits for, and a call's withdrawal tells the local server why as a text.
        const reason =
            typeof message.params.reason === 'string' ? message.params.reason : undefined;
        request.withdrawn = true;
        const call = this.calls.get(serverId);
        if (call !== undefined) {
            this.calls.delete(serverId);
            call.abort(reason);
        } else {
            this.onmessage?.({
                jsonrpc: '2.0',
                method: message.method,
                params: { requestId: serverId, ...(reason !== undefined && { reason }) },
            });
        }
        request.wake(true);
    }

    // What the server sent and is not yet taken: with `answersApart`, everything but the
    // answers to requests, and `own`, its exchange's answer.
    drain(own) {
        if (!this.answersApart) {
            const messages = this.outbox;
            this.outbox = [];
            return messages;
        }
        const messages = [];
        const kept = [];
        for (const message of this.outbox) {
            (message === own || Object.hasOwn(message, 'method') ? messages : kept).push(message);
        }
        this.outbox = kept;
        return messages;
    }

    // `onWithdrawn()`: the request was withdrawn by the agent's "notifications/cancelled" (and
    // so gets no answer at all). `turn`: the turn of the medium's request that carries the
    // message alone, which a call gives back while it waits for the owner.
    async deliver(message, { onWithdrawn, turn } = {}) {
        if (this.callTool !== undefined && isPlainToolCall(message)) {
            return this.exchangeRequest(
                message, (serverId) => this.runCall(serverId, message, turn), onWithdrawn);
        }
        const refusal = refusalOfMessage(message);
        if (refusal) {
            return refusal;
        }
        const isRequest =
            typeof message.method === 'string' && message.id !== undefined && message.id !== null;
        if (!isRequest) {
            if (message.method === 'notifications/cancelled') {
                this.cancel(message);
            } else {
                this.onmessage?.(message);
            }
            return this.drain();
        }
        return this.exchangeRequest(message, (serverId) => {
            this.onmessage?.({ ...message, id: serverId });
        }, onWithdrawn);
    }

    // Runs the plain tools/call `message` past the server, as the request it knows as
    // `serverId`; answers it as the server would have.
    async runCall(serverId, message, turn) {
        const call = new Withdrawal();
        this.calls.set(serverId, call);
        const params = message.params;
        let response;
        try {
            const result = checkedToolResult(
                await this.callTool(params.name, params.arguments ?? {}, call, turn));
            response = { result, jsonrpc: '2.0', id: serverId };
        } catch (error) {
            response = {
                jsonrpc: '2.0',
                id: serverId,
                error: {
                    code: Number.isSafeInteger(error?.code) ? error.code : internalErrorCode,
                    message: error?.message ?? 'Internal error',
                    ...(error?.data !== undefined && { data: error.data }),
                },
            };
        }
        if (this.calls.get(serverId) === call) {
            this.calls.delete(serverId);
        }
        if (!call.aborted) {
            this.answer(response);
        }
    }

    // Hands the request in as the one the server knows by a new number (`start(serverId)`);
    // resolves with everything sent up to and including its answer, or with a timeout error
    // once the request limit has passed.
    async exchangeRequest(message, start, onWithdrawn) {
        if (this.serverIds.has(idKey(message.id))) {
            // MCP forbids an id used again in a session: while its first request is open, the
            // two could be told apart neither by their answers nor by a withdrawal.
            return [rpcError(
                message.id, invalidRequestCode,
                `Invalid Request: the id ${JSON.stringify(message.id).slice(0, 80)} is that of a ` +
                    'request of this session not yet answered.')];
        }
        let timer;
        const limit = this.requestLimit();
        const serverId = this.nextServerId;
        this.nextServerId += 1;
        // Its answer, once the server sent it (see answer()).
        const request = {
            agentId: message.id,
            wake: undefined,
            arguments: message.method === 'tools/call' ? message.params?.arguments : undefined,
            response: undefined,
            withdrawn: false,
        };
        const answered = new Promise((resolve) => {
            // A request the client withdraws gets no answer (the server sends none for it).
            // A call's arguments are kept as the agent sent them: the SDK's check of the
            // message drops a "__proto__" member, which must be refused rather than ignored.
            request.wake = resolve;
            this.waiting.set(serverId, request);
            this.serverIds.set(idKey(message.id), serverId);
            timer = setTimeout(() => {
                this.forget(serverId);
                resolve(false);
            }, limit);
        });
        start(serverId);
        const inTime = await answered;
        clearTimeout(timer);
        if (request.withdrawn) {
            onWithdrawn?.();
        } else if (!inTime) {
            // The client still gets an answer to its request, and a late one is dropped.
            request.response = {
                jsonrpc: '2.0',
                id: message.id,
                error: {
                    code: -32603,
                    message:
                        `core_mcp_timeout: No answer within ${limit / 1000} s.`
                },
            };
            this.outbox.push(request.response);
        }
        return this.drain(request.response);
    }
}

// A key for a request id that tells the text "1" from the number 1.
function idKey(id) {
    return `${typeof id}:${id}`;
}

// The SDK's types, loaded with the first session rather than with the core, and then kept: a
// require() of a package path resolves it on disk again each time, which costs more than the
// rest of a ping.
let sdkTypesModule;
function sdkTypes() {
    sdkTypesModule ??= require('@modelcontextprotocol/sdk/types.js');
    return sdkTypesModule;
}

// A call's result as the SDK's server hands it out: of the result schema's shape, as that
// schema reads it; otherwise the server's refusal of it.
function checkedToolResult(value) {
    if (isPlainTextResult(value)) {
        return value;
    }
    const { CallToolResultSchema, ErrorCode, McpError } = sdkTypes();
    const checked = sdkParse()(CallToolResultSchema, value);
    if (!checked.success) {
        throw new McpError(
            ErrorCode.InvalidParams, `Invalid tools/call result: ${
                checked.error instanceof Error ? checked.error.message : String(checked.error)}`);
    }
    return checked.data;
}

// The SDK's parse, as its server parses a result with it.
let sdkParseFunction;
function sdkParse() {
    sdkParseFunction ??= require('@modelcontextprotocol/sdk/server/zod-compat.js').safeParse;
    return sdkParseFunction;
}

function rpcError(id, code, message) {
    return { jsonrpc: '2.0', id, error: { code, message } };
}

// The answer to a message the server must not be handed, or nothing for one it may take. The
// server would drop an invalid message without a word and leave its sender waiting, and would
// answer a tools/call of the wrong shape with its own validation dump.
function refusalOfMessage(message) {
    const { JSONRPCMessageSchema } = sdkTypes();
    const id = typeof message.id === 'string' ||
            (typeof message.id === 'number' && Number.isFinite(message.id)) ?
        message.id :
        null;
    if (!JSONRPCMessageSchema.safeParse(message).success) {
        // A malformed response is not answered: nothing waits for an answer to it.
        if (!Object.hasOwn(message, 'method') &&
            (Object.hasOwn(message, 'result') || Object.hasOwn(message, 'error'))) {
            return [];
        }
        return [rpcError(id, invalidRequestCode, 'Invalid Request: not a JSON-RPC 2.0 message.')];
    }
    if (message.method === 'tools/call' && message.id !== undefined) {
        const params = message.params ?? {};
        if (typeof params.name !== 'string') {
            return [rpcError(id, invalidParamsCode, 'Invalid params: "name" must be a text.')];
        }
        if (params.arguments !== undefined && !isPlainObject(params.arguments)) {
            return [rpcError(
                id, invalidParamsCode, 'Invalid params: "arguments" must be an object.')];
        }
    }
    return undefined;
}

module.exports = { CoreSideTransport };
