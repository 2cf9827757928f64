'use strict';

// The core's end of an agent's MCP session: the SDK's server sends through it, and each message
// the bridge relays ("mcp.message") is handed in here. A message that is not a valid JSON-RPC
// message is answered "Invalid Request" at once, and tools/call with a name or arguments of the
// wrong kind "Invalid params", naming which.

const { isPlainObject } = require('../Params');
const { requestLimitMilliseconds } = require('./RequestLimit');

const invalidRequestCode = -32600;
const invalidParamsCode = -32602;

// The core's end of one session: the SDK server sends through it; a request handed in resolves
// with everything the server sent up to and including its response.
// The server knows each request by a number of the transport's own, never used twice and never
// 0, rather than by the agent's id: the agent may use any id again once its request is answered
// or withdrawn, so a late answer to an earlier request with the same id must not be taken for
// the new one's; and the SDK does not withdraw a request whose id is 0 or "".
class CoreSideTransport {
    constructor(requestLimit = () => requestLimitMilliseconds) {
        this.requestLimit = requestLimit;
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
        // A response to a request that was answered already (it lapsed) or withdrawn is not
        // sent.
        const request = this.waiting.get(message.id);
        if (!request) {
            return;
        }
        this.forget(message.id);
        this.outbox.push({ ...message, id: request.agentId });
        request.wake(true);
    }

    async close() {
        const requests = [...this.waiting.values()];
        this.waiting.clear();
        this.serverIds.clear();
        for (const request of requests) {
            request.wake(true);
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
        this.onmessage?.({ ...message, params: { ...message.params, requestId: serverId } });
        request.wake(true);
    }

    drain() {
        const messages = this.outbox;
        this.outbox = [];
        return messages;
    }

    async deliver(message) {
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
        let timer;
        const limit = this.requestLimit();
        const serverId = this.nextServerId;
        this.nextServerId += 1;
        const answered = new Promise((resolve) => {
            // A request the client withdraws gets no answer (the server sends none for it).
            // A call's arguments are kept as the agent sent them: the SDK's check of the
            // message drops a "__proto__" member, which must be refused rather than ignored.
            this.waiting.set(serverId, {
                agentId: message.id,
                wake: resolve,
                arguments: message.method === 'tools/call' ? message.params?.arguments : undefined,
            });
            this.serverIds.set(idKey(message.id), serverId);
            timer = setTimeout(() => {
                this.forget(serverId);
                resolve(false);
            }, limit);
        });
        this.onmessage?.({ ...message, id: serverId });
        const inTime = await answered;
        clearTimeout(timer);
        if (!inTime) {
            // The client still gets an answer to its request, and a late one is dropped.
            this.outbox.push({
                jsonrpc: '2.0',
                id: message.id,
                error: {
                    code: -32603,
                    message:
                        `core_mcp_timeout: No answer within ${limit / 1000} s.`
                },
            });
        }
        return this.drain();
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
