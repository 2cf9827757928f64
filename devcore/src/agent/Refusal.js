'use strict';

// How an agent's call ends when it ends without its result: a coded refusal, what the agent
// reads of it in its tool error, and what the owner reads of it in the audit log.

const { CoreError } = require('../CoreError');
const { diskFullMessage, isNoSpace } = require('../store/DiskFailure');

// Refusals of a tool call: a code for the caller and the audit log. `denialReason`, when set,
// is what the owner reads in the log instead of the agent's message.
class Refusal extends Error {
    constructor(code, message, details = {}, metadata = {}, denialReason = undefined) {
        super(message);
        this.code = code;
        this.details = details;
        this.metadata = metadata;
        this.denialReason = denialReason;
    }
}

// What the owner reads of a refusal whose message is written for the agent (it names the
// approval request, which the owner knows by its card); other refusals read well as they are.
const denialReasons = new Map([
    ['core_approval_declined', 'Declined by the owner.'],
    ['core_approval_expired', 'Nobody decided on the request before it expired.'],
    ['core_approval_pending', 'The owner has not decided yet; the agent was told to ask again.'],
    ['core_approval_unavailable', 'The approved request was already run or has expired.'],
    ['core_internal_error', 'The call failed inside Quorvel; nothing was handed to the agent.'],
    ['core_approval_running',
     'The approved call was still running when the agent had to be answered; the same call ' +
         'made again gets its result.'],
    ['core_call_withdrawn', 'The agent withdrew the call, or its session ended, before it ran.'],
]);

// Any failure of a tool call as the Refusal the agent and the audit log get. What the core did
// not expect (a file-system error in a race, a fault) is told to neither in its own words, which
// may hold internal paths; it goes to standard error, whose tail the broker keeps.
function refusalOf(error) {
    if (error instanceof Refusal) {
        return error;
    }
    if (error instanceof CoreError) {
        return new Refusal(error.code, error.message);
    }
    // A write the disk had no room for is the full disk it is, wherever it failed.
    if (isNoSpace(error)) {
        return new Refusal('core_disk_full', diskFullMessage);
    }
    process.stderr.write(`quorvel-core: a tool call failed: ${error?.stack ?? error}\n`);
    return new Refusal('core_internal_error', 'The call failed inside the core.');
}

// Marks the tool errors that are the core's own refusals, with their code and message, for a
// caller that answers them as coded errors rather than as a tool's result. A symbol, so the
// agent's JSON never carries it.
const refusalCode = Symbol('refusalCode');

// Its members in the order the result schema writes them, so that it goes out as it is.
function toolError(code, message) {
    return {
        content: [{ type: 'text', text: `${code}: ${message}` }],
        isError: true,
        [refusalCode]: { code, message },
    };
}

module.exports = { Refusal, denialReasons, refusalCode, refusalOf, toolError };
