'use strict';

// quorvel-mcp-stdio: the bridge an MCP client starts, with its MCP credential in
// QUORVEL_MCP_TOKEN, to reach the core over standard input and output. It connects to the core
// broker as a client of kind "mcp_stdio" for the data home the app uses, opens an MCP session
// with the credential ("mcp.open"), then relays JSON-RPC messages, one per line: each line read
// goes to the core as one "mcp.message" request, in order, and every message the core's server
// sends back is written as one line. The MCP itself is the core's; the bridge reads only enough
// of a line to answer, itself and at once, one the protocol cannot carry: not JSON, not one
// object, larger than an agent's message may be, or nested deeper than the protocol reads. The
// session goes on after each. What the core's server sends without being asked (the tools
// changed) comes as an "mcp.messages" event for this client, and is written at once. When
// standard input ends the bridge leaves, and the broker tells the core that this client has
// gone.
// Exit status: 0 standard input ended; 1 the core refused the session; 2 a usage error; 3 the
// broker or the core could not be reached.

const readline = require('node:readline');

const {
    UsageError,
    connectedSession,
    exitStatus,
    maximumNestingDepth,
    nestingDepth,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
} = require('../ProgramSupport');

const program = 'quorvel-mcp-stdio';
const tokenVariable = 'QUORVEL_MCP_TOKEN';
const openLimitMilliseconds = 15000;
// The core gives a request of the MCP client up to 60 s.
const messageLimitMilliseconds = 70000;
// JSON-RPC error codes for what the bridge answers itself.
const parseErrorCode = -32700;
const invalidRequestCode = -32600;
const internalErrorCode = -32603;
// The largest line the core takes from an agent, as it counts it (the message as JSON).
const maximumMessageBytes = 1024 * 1024;
// The request's envelope holds the message two levels down.
const maximumMessageDepth = maximumNestingDepth - 2;
const whiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

function usageText() {
    return [
        `usage: ${tokenVariable}=<MCP credential> ${program}`,
        '',
        'The stdio MCP bridge to the Quorvel core of the data home (MARVETH_HOME, else the',
        'default of this build). An MCP client starts it with the token of an MCP credential.',
        '',
    ].join('\n');
}

async function main(args) {
    if (args.length === 1 && (args[0] === '--help' || args[0] === '-h')) {
        process.stdout.write(usageText());
        return exitStatus.success;
    }
    if (args.length > 0) {
        throw new UsageError(`takes no arguments; see ${program} --help`);
    }
    // The token itself goes only to the broker and, through it, to the core that checks it.
    const token = (process.env[tokenVariable] ?? '').replace(whiteSpace, '');
    if (token === '') {
        throw new UsageError(`${tokenVariable} must hold the token of an MCP credential`);
    }
    const session = await connectedSession({ clientKind: 'mcp_stdio' });
    try {
        const opened = await session.request('mcp.open', { token }, openLimitMilliseconds);
        if (opened.ok !== true) {
            const { code, message } = errorOf(opened);
            writeCodedError(code, message);
            return statusOfErrorCode(code);
        }
        session.onEvent = (event) => {
            if (event.event === 'mcp.messages' && Array.isArray(event.payload?.messages)) {
                for (const message of event.payload.messages) {
                    writeMessage(message);
                }
            }
        };
        return await relay(session);
    } finally {
        session.close();
    }
}

function errorOf(response) {
    const error = response.error ?? {};
    return {
        code: typeof error.code === 'string' && error.code !== '' ? error.code : 'core_error',
        message: typeof error.message === 'string' ? error.message : '',
    };
}

function writeMessage(message) {
    process.stdout.write(`${JSON.stringify(message)}\n`);
}

function writeRpcError(id, code, message) {
    writeMessage({ jsonrpc: '2.0', id, error: { code, message } });
}

// One line at a time, in order: a request's answer is written before the next line is sent.
async function relay(session) {
    const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    for await (const line of lines) {
        if (line.trim() === '') {
            continue;
        }
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            writeRpcError(null, parseErrorCode, 'The line is not JSON.');
            continue;
        }
        if (message === null || typeof message !== 'object' || Array.isArray(message)) {
            writeRpcError(null, invalidRequestCode, 'Each line must hold one JSON-RPC message.');
            continue;
        }
        const id = typeof message.id === 'string' ||
                (typeof message.id === 'number' && Number.isFinite(message.id)) ?
            message.id :
            null;
        if (Buffer.byteLength(line, 'utf8') > maximumMessageBytes) {
            writeRpcError(
                id, invalidRequestCode,
                `core_message_too_large: An MCP message may hold at most ${
                    maximumMessageBytes} bytes.`);
            continue;
        }
        if (nestingDepth(line) > maximumMessageDepth) {
            writeRpcError(
                id, invalidRequestCode,
                `core_invalid_input: The message nests deeper than ${maximumMessageDepth} levels.`);
            continue;
        }
        const response =
            await session.request('mcp.message', { message }, messageLimitMilliseconds);
        if (response.ok !== true) {
            const { code, message: text } = errorOf(response);
            if (statusOfErrorCode(code) === exitStatus.unreachable) {
                writeCodedError(code, text);
                return exitStatus.unreachable;
            }
            if (message.id !== undefined && message.id !== null && 'method' in message) {
                writeRpcError(message.id, internalErrorCode, `${code}: ${text}`);
            }
            continue;
        }
        for (const reply of response.result?.messages ?? []) {
            writeMessage(reply);
        }
    }
    return exitStatus.success;
}

runProgram(program, () => main(process.argv.slice(2)));
