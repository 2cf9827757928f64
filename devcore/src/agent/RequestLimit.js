'use strict';

// How long an agent's request may take, and the moments inside it a call keeps to.

const requestLimitMilliseconds = 60000;

// The request limit of a session's calls and of a command: the test knob may shorten it.
function requestLimitOf(knobs) {
    const configured = knobs?.enabled ? knobs.current().mcpRequestLimitMilliseconds : undefined;
    return Number.isInteger(configured) && configured > 0 ?
        Math.min(configured, requestLimitMilliseconds) :
        requestLimitMilliseconds;
}

// How long a call waits for the owner's decision: well inside the request limit, so that the
// agent gets the coded answer naming the approval rather than a time-out. The test knob may
// shorten it (to nothing: the answer then follows the request at once).
function approvalWaitOf(limit, knobs) {
    const wait = limit - Math.min(10000, Math.floor(limit / 4));
    const configured = knobs?.enabled ? knobs.current().mcpApprovalWaitMilliseconds : undefined;
    return Number.isInteger(configured) && configured >= 0 ? Math.min(configured, wait) : wait;
}

// When a call must have its answer, run included: just inside the request limit, so that the
// agent gets the result or a coded answer before the session's own timer (and its client)
// gives up. What runs longer is answered then, and an approved run goes on for the same call
// made again.
function answerTimeOf(limit) {
    return limit - Math.min(2000, Math.floor(limit / 10));
}

// The moment inside a request, in milliseconds, for measuring how long it has taken: a clock
// that only goes forward, which setting the wall clock back or ahead does not move.
function elapsedNow() {
    return performance.now();
}

module.exports = {
    answerTimeOf, approvalWaitOf, elapsedNow, requestLimitMilliseconds, requestLimitOf
};
