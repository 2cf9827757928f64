'use strict';

// quorvel-mcp-stdio: the bridge an MCP client starts, with its MCP credential in
// QUORVEL_MCP_TOKEN, to reach the core over standard input and output. It connects to the core
// broker as a client of kind "mcp_stdio" for the data home the app uses, opens an MCP session
// with the credential ("mcp.open"), then relays JSON-RPC messages, one per line: each line goes
// to the core as its own "mcp.message" request as soon as it is read, without waiting for the
// answers to earlier ones (JSON-RPC pairs answers with requests by id), and every message the
// core's server sends back is written as one line as soon as it comes. So a call that waits for
// the owner's approval holds up nothing else of the session. At most 32 messages are out at
// once; standard input is read on as answers come.
//
// The MCP itself is the core's; the bridge reads only enough of a line to answer, itself and at
// once, one the protocol cannot carry: not JSON, not one object, larger than an agent's message
// may be (refused as soon as it passes 1 MiB and never held whole: only its top-level id is
// looked for, and it is answered when it ends), nested deeper than the protocol reads, a text
// that is not Unicode (a lone surrogate, which no reader of the core's would take back;
// "Invalid params" when it is in the parameters, naming where), or a request whose id is still
// waiting for its answer. The session goes on after each. What
// the core's server sends without being asked (the tools changed) comes as an "mcp.messages"
// event for this client, and is written at once.
//
// When standard input ends, the bridge writes the answers still due and leaves, and the broker
// tells the core that this client has gone; so it does at once when standard output can no
// longer be written (the reader closed it). When the core ends or the broker cannot be reached
// any more, every request still out (relayed, or read and not yet relayed) is answered with a
// coded JSON-RPC error (-32603, the code first in its message), standard error says why, and the
// bridge leaves with status 3.
// Exit status: 0 standard input ended, or standard output was closed; 1 the core refused the
// session, or standard output failed otherwise; 2 a usage error; 3 the broker or the core could
// not be reached, or ended.

// One bridge runs for each agent session, so what it holds is paid as many times. Its young
// generation keeps the size it starts with: left to grow, it doubles to 16 MiB a half under a
// burst of calls and never gives the pages back, for no speed a relay of lines needs.
require('node:v8').setFlagsFromString('--semi-space-growth-factor=1');

const { LineSplitter } = require('../LineSplitter');
const {
    UsageError,
    connectedSession,
    exitStatus,
    loneSurrogatePath,
    maximumNestingDepth,
    nestingDepth,
    pathText,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
} = require('../ProgramSupport');
const { TransportFailure } = require('../TransportFailure');
const { terminalJson } = require('../TerminalText');

const program = 'quorvel-mcp-stdio';
const tokenVariable = 'QUORVEL_MCP_TOKEN';
const openLimitMilliseconds = 15000;
// The core gives a request of the MCP client up to 60 s.
const messageLimitMilliseconds = 70000;
// JSON-RPC error codes for what the bridge answers itself.
const parseErrorCode = -32700;
const invalidRequestCode = -32600;
const invalidParamsCode = -32602;
const internalErrorCode = -32603;
// The largest line the core takes from an agent, as it counts it (the message as JSON).
const maximumMessageBytes = 1024 * 1024;
// The request's envelope holds the message two levels down.
const maximumMessageDepth = maximumNestingDepth - 2;
// Messages relayed at once and not yet answered by the core; while this many are out, or
// standard output is full, standard input is not read.
const maximumInFlight = 32;
// Per-request codes that say the core or the connection to it has gone, not this message.
const endingCodes =
    new Set(['core_process_exited', 'core_broker_unavailable', 'core_not_authenticated']);
const whiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;
// A JSON escape that may begin half of a surrogate pair; only such a line can hold a lone one.
const surrogateEscape = /\\u[dD][89a-fA-F]/;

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
        return await new Relay(session, process.stdin).run();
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

// One message per line; what a server said reaches a terminal reading along only escaped.
function writeMessage(message) {
    return process.stdout.write(`${terminalJson(message)}\n`);
}

function writeRpcError(id, code, message) {
    return writeMessage({ jsonrpc: '2.0', id, error: { code, message } });
}

function idOf(message) {
    return typeof message.id === 'string' ||
            (typeof message.id === 'number' && Number.isFinite(message.id)) ?
        message.id :
        null;
}

// A key for an id that tells the text "1" from the number 1.
function idKey(id) {
    return `${typeof id}:${id}`;
}

// The relay of one session: each line of standard input goes to the core as it comes, as its
// own "mcp.message" request, and whatever the core's server sends back is written as soon as it
// is there. JSON-RPC pairs answers with requests by id, so nothing waits for an earlier answer.
// The bridge remembers which requests it relayed and has not seen answered, so that a core that
// ends leaves none of them without an answer.
class Relay {
    constructor(session, input) {
        this.session = session;
        this.input = input;
        // Relays out (requests, notifications and responses alike), and the ids owed an answer.
        this.inFlight = 0;
        this.owed = new Map();
        // Lines split off but not yet relayed: at most one chunk of input's worth, as reading
        // stops while they wait.
        this.backlog = [];
        this.inputEnded = false;
        this.ended = false;
        // Why the session ended, once it has: what is still read is answered with it.
        this.ending = undefined;
        this.splitter = new LineSplitter({
            maximumLineBytes: maximumMessageBytes,
            onLine: (line) => this.backlog.push(line),
            onOverlong: (id) => this.backlog.push({ overlong: id }),
        });
    }

    run() {
        return new Promise((resolve) => {
            this.finish = resolve;
            this.session.onEvent = (event) => {
                if (event.event === 'mcp.messages' && Array.isArray(event.payload?.messages)) {
                    for (const message of event.payload.messages) {
                        writeMessage(message);
                    }
                }
            };
            this.session.onEnd = (failure) => this.end(failure);
            if (this.session.failure) {
                this.end(this.session.failure);
                return;
            }
            this.input.on('data', (chunk) => {
                this.splitter.push(chunk);
                this.pump();
            });
            this.input.on('end', () => {
                this.splitter.end();
                this.inputEnded = true;
                this.pump();
            });
            process.stdout.on('drain', () => this.pump());
            // Nobody reads the answers any more: the session ends, and with it what waits for
            // the owner on its behalf. (A broken pipe drains never, so waiting on would hang.)
            process.stdout.on('error', () => this.leave());
            this.pump();
        });
    }

    // Relays what waits while there is room, and reads on only when nothing waits.
    pump() {
        if (this.ended) {
            return;
        }
        while (this.backlog.length > 0 && this.inFlight < maximumInFlight &&
               !process.stdout.writableNeedDrain) {
            this.handle(this.backlog.shift());
            if (this.ended) {
                return;
            }
        }
        const full = this.backlog.length > 0 || this.inFlight >= maximumInFlight ||
            process.stdout.writableNeedDrain;
        if (full) {
            this.input.pause();
        } else if (!this.inputEnded) {
            this.input.resume();
        } else if (this.inFlight === 0) {
            this.ended = true;
            this.finish(exitStatus.success);
        }
    }

    handle(line) {
        if (typeof line !== 'string') {
            writeRpcError(
                line.overlong, invalidRequestCode,
                `core_message_too_large: An MCP message may hold at most ${
                    maximumMessageBytes} bytes.`);
            return;
        }
        if (line.trim() === '') {
            return;
        }
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            writeRpcError(null, parseErrorCode, 'The line is not JSON.');
            return;
        }
        if (message === null || typeof message !== 'object' || Array.isArray(message)) {
            writeRpcError(null, invalidRequestCode, 'Each line must hold one JSON-RPC message.');
            return;
        }
        const id = idOf(message);
        if (nestingDepth(line) > maximumMessageDepth) {
            writeRpcError(
                id, invalidRequestCode,
                `core_invalid_input: The message nests deeper than ${maximumMessageDepth} levels.`);
            return;
        }
        const owesAnswer = id !== null && typeof message.method === 'string';
        if (surrogateEscape.test(line)) {
            const found = loneSurrogatePath(message);
            if (found) {
                // The core must never be handed a text it could not write back; a message that
                // is owed no answer is dropped, as an invalid one is.
                if (owesAnswer) {
                    const inParams = found[0] === 'params' && found.length > 1;
                    writeRpcError(
                        id, inParams ? invalidParamsCode : invalidRequestCode,
                        `${inParams ? 'Invalid params' : 'Invalid Request'}: "${
                            pathText(found)}" is not Unicode text (it holds a lone surrogate).`);
                }
                return;
            }
        }
        if (owesAnswer && this.owed.has(idKey(id))) {
            writeRpcError(
                id, invalidRequestCode,
                'Invalid Request: a request with this id is still waiting for its answer.');
            return;
        }
        this.relay(message, owesAnswer ? id : null);
    }

    relay(message, id) {
        if (this.ending) {
            // Read before the core ended and not yet relayed: out as the agent sees it.
            if (id !== null) {
                writeRpcError(id, internalErrorCode, `${this.ending.code}: ${this.ending.message}`);
            }
            return;
        }
        this.inFlight += 1;
        if (id !== null) {
            this.owed.set(idKey(id), id);
        }
        this.session.request('mcp.message', { message }, messageLimitMilliseconds)
            .then((response) => this.answered(response, id), (failure) => this.failed(failure, id))
            .finally(() => {
                this.inFlight -= 1;
                this.pump();
            });
    }

    answered(response, id) {
        if (this.ended) {
            return;
        }
        if (response.ok !== true) {
            const { code, message } = errorOf(response);
            if (endingCodes.has(code)) {
                // Told in the one place that ends the session, which answers every request out.
                this.session.fail(new TransportFailure(code, message));
                return;
            }
            this.settle(id, code, message);
            return;
        }
        if (id !== null) {
            this.owed.delete(idKey(id));
        }
        for (const reply of response.result?.messages ?? []) {
            writeMessage(reply);
        }
    }

    failed(failure, id) {
        if (this.ended) {
            return;
        }
        // Only a request that went unanswered in time comes here while the session lasts.
        const coded = failure instanceof TransportFailure ?
            failure :
            { code: 'core_internal_error', message: `The bridge failed: ${failure?.message}` };
        this.settle(id, coded.code, coded.message);
    }

    // Answers the request `id` (if it is owed an answer) with a coded error.
    settle(id, code, message) {
        if (id !== null && this.owed.delete(idKey(id))) {
            writeRpcError(id, internalErrorCode, `${code}: ${message}`);
        }
    }

    leave() {
        if (this.ended) {
            return;
        }
        this.ended = true;
        this.input.pause();
        this.finish(exitStatus.success);
    }

    // The core or the broker has gone: every request out gets its coded answer, standard error
    // says why, and the bridge leaves.
    end(failure) {
        if (this.ended) {
            return;
        }
        this.ended = true;
        for (const id of this.owed.values()) {
            writeRpcError(id, internalErrorCode, `${failure.code}: ${failure.message}`);
        }
        this.owed.clear();
        // So are the requests read but held back while as many as may be were out.
        this.ending = failure;
        for (const line of this.backlog.splice(0)) {
            this.handle(line);
        }
        this.input.pause();
        writeCodedError(failure.code, failure.message);
        this.finish(exitStatus.unreachable);
    }
}

runProgram(program, () => main(process.argv.slice(2)));
