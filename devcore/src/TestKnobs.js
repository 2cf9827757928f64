'use strict';

// Test knobs, off unless the data home holds "core-test-settings.json" with "enabled": true:
//   {"enabled": true,
//    "delays":   {"<method>": milliseconds},            answer that method this much later
//    "failures": {"<method>": {"code": …, "message": …}},  answer that method with this error
//    "mcpRequestLimitMilliseconds": n,                   a shorter limit of an agent's MCP request
//    "mcpApprovalWaitMilliseconds": n,                   a shorter wait of a call for a decision
//    "mcpServerIdleMilliseconds": n,                     a shorter life of an idle local MCP server
//    "mcpHttpSessionIdleMilliseconds": n,                a shorter life of an idle HTTP session
//    "httpWaitMilliseconds": n,                          a shorter wait of an HTTP request for
//                                                        its turn (taken by a new listener)
//    "httpParkedPerCaller": n, "httpParkedInAll": n      fewer HTTP requests that may wait for
//                                                        the owner, of a caller and of all
//                                                        (taken by a new listener)
//    "httpMaximumConnections": n,                        fewer connections the local HTTP
//                                                        services take (by a new listener)
//    "httpStrangerAnswersPerSecond": n,                  fewer refusals of requests without a
//                                                        live token a second (by a new listener)
//    "approvalLifetimeMilliseconds": n,                  a shorter life of an approval request
//    "mobileRefusalWindowMilliseconds": n}               a shorter window of a mobile
//                                                        credential's refused acts
// and two methods that exist only while the knobs are on:
//   test.emitEvent {event, payload}   writes the event, then answers null
//   test.terminate {status}           exits at once with the status (default 1), answering nothing
// The file is read again whenever it changes, so a test can change the knobs of a running core.

const fs = require('node:fs');
const path = require('node:path');

const { fileSignature } = require('./store/DataHome');
const { ownValue } = require('./OwnKeys');

const settingsFileName = 'core-test-settings.json';

class TestKnobs {
    constructor(home) {
        this.file = path.join(home, settingsFileName);
        this.signature = undefined;
        this.settings = {};
        this.lookedAt = false;
    }

    // The file is looked at once per synchronous run: the questions one request asks (is it
    // on, a delay, a failure, a limit) come in one run, and a change made meanwhile by another
    // process is indistinguishable from one made just after it.
    current() {
        if (this.lookedAt) {
            return this.settings;
        }
        this.lookedAt = true;
        queueMicrotask(() => {
            this.lookedAt = false;
        });
        let signature;
        try {
            signature = fileSignature(this.file);
        } catch {
            signature = 'unreadable';
        }
        if (signature !== this.signature) {
            this.signature = signature;
            this.settings = {};
            if (signature !== 'missing' && signature !== 'unreadable') {
                try {
                    const value = JSON.parse(fs.readFileSync(this.file, 'utf8'));
                    if (value && value.enabled === true) {
                        this.settings = value;
                    }
                } catch {
                    // A half-written or broken settings file turns the knobs off.
                }
            }
        }
        return this.settings;
    }

    get enabled() {
        return this.current().enabled === true;
    }

    delay(method) {
        const value = ownValue(this.current().delays, method);
        return Number.isInteger(value) && value > 0 ? Math.min(value, 600000) : 0;
    }

    failure(method) {
        const value = ownValue(this.current().failures, method);
        return value && typeof value.code === 'string' && typeof value.message === 'string' ?
            { code: value.code, message: value.message } :
            undefined;
    }
}

module.exports = {
    TestKnobs,
    settingsFileName
};
