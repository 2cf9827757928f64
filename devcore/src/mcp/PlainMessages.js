'use strict';

// The plainest messages of an agent's every call, on both sides of the core: the call an agent
// sends and the result a server (or the core itself) answers it with. The SDK's schemas take
// such a message as it is, so a message found plain here is not parsed against them; any other
// message is, and gets the SDK's own answer.

// An object as JSON.parse makes one: of Object's own prototype, with nothing inherited to read.
function isPlainRecord(value) {
    return value !== null && typeof value === 'object' &&
        Object.getPrototypeOf(value) === Object.prototype;
}

// A JSON-RPC request id as the SDK's schema takes one: a text or a safe integer.
function isRequestId(value) {
    return typeof value === 'string' || Number.isSafeInteger(value);
}

// Whether `message` is a tools/call of the plainest kind: the request's four members and no
// other, a tool name, arguments (if any) that are an object, and beside them at most a progress
// token in "_meta". Nothing in it asks for a task, or names one, which the SDK's server would
// handle apart.
function isPlainToolCall(message) {
    if (!isPlainRecord(message) || message.jsonrpc !== '2.0' || message.method !== 'tools/call' ||
        !isRequestId(message.id)) {
        return false;
    }
    for (const key in message) {
        if (key !== 'jsonrpc' && key !== 'id' && key !== 'method' && key !== 'params') {
            return false;
        }
    }
    const params = message.params;
    if (!isPlainRecord(params) || typeof params.name !== 'string') {
        return false;
    }
    for (const key in params) {
        if (key === 'arguments') {
            if (!isPlainRecord(params.arguments)) {
                return false;
            }
        } else if (key === '_meta') {
            if (!isProgressOnly(params._meta)) {
                return false;
            }
        } else if (key !== 'name') {
            return false;
        }
    }
    return true;
}

// A request's "_meta" that holds a progress token and nothing else.
function isProgressOnly(meta) {
    if (!isPlainRecord(meta)) {
        return false;
    }
    for (const key in meta) {
        if (key !== 'progressToken' || !isRequestId(meta.progressToken)) {
            return false;
        }
    }
    return true;
}

// Whether `value` is a tool's result of the plainest kind, most servers' every answer: text
// blocks (each of a type and a text only) and at most whether it failed, each member in the
// order the result schema writes it. The schema takes such a value as it is, so it is not parsed
// again; any other value is, and comes out in the schema's order, as the agent always got it.
function isPlainTextResult(value) {
    if (!isPlainRecord(value)) {
        return false;
    }
    let hasContent = false;
    for (const key in value) {
        if (key === 'content') {
            hasContent = true;
        } else if (key !== 'isError' || !hasContent || typeof value.isError !== 'boolean') {
            return false;
        }
    }
    const content = value.content;
    if (!hasContent || !Array.isArray(content)) {
        return false;
    }
    for (let index = 0; index < content.length; index += 1) {
        const block = content[index];
        if (!isPlainRecord(block) || block.type !== 'text' || typeof block.text !== 'string') {
            return false;
        }
        let members = 0;
        for (const key in block) {
            if (key !== (members === 0 ? 'type' : 'text')) {
                return false;
            }
            members += 1;
        }
        if (members !== 2) {
            return false;
        }
    }
    return true;
}

module.exports = { isPlainRecord, isPlainTextResult, isPlainToolCall };
