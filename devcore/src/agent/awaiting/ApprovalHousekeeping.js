'use strict';

// The housekeeping of the approval requests, in the course of each request's transaction and
// when the store opens, with nothing to call for it: requests whose call the owner no longer
// allows are withdrawn, runs of cores that are gone are ended, and settled requests leave the
// operations file for the history of finished requests (which lets them go once due).

const { isWorkingCopy } = require('../../store/StateStore');
const {
    approvalStepEvent, interruptedRunError, isSettled, lookAt, runnerIsGone, withdrawApproval,
} = require('../../records/ApprovalRecords');

class ApprovalHousekeeping {
    // approvals: whose requests these are (runs(), stateChanged(), decided()).
    constructor(approvals) {
        this.approvals = approvals;
        // (config, approval) → the decision on the request's call now (see setRightsCheck()).
        this.rightsCheck = undefined;
        // The configuration the waiting requests were last looked at against.
        this.sweptConfig = undefined;
    }

    // Withdraws the requests that wait (pending, or approved and not yet run) and whose call the
    // owner's configuration no longer allows: a credential revoked, a folder or connector taken
    // back, an operation denied, a way in switched off. Looked at once per version of the
    // configuration, so a change another core made is seen at this core's next request.
    withdrawDisallowed(transaction) {
        const { config, operations, now } = transaction.current;
        if (this.rightsCheck === undefined || config === this.sweptConfig ||
            isWorkingCopy(config)) {
            return;
        }
        const denied = new Map();
        for (const approval of lookAt(operations).waiting) {
            // One that lapsed is expired rather than withdrawn.
            if (this.approvals.runs(approval) && Date.parse(approval.expiresAt) > now) {
                const decision = this.rightsCheck(config, approval);
                if (decision.outcome === 'deny' && decision.code !== 'core_internal_error') {
                    denied.set(approval.id, decision.message);
                }
            }
        }
        this.sweptConfig = config;
        if (denied.size === 0) {
            return;
        }
        for (const approval of transaction.operations.approvals) {
            if (denied.has(approval.id)) {
                withdrawApproval(
                    transaction, approval,
                    `The owner withdrew the access it asked under: ${denied.get(approval.id)}`,
                    approval.originalTransport === undefined ?
                        this.approvals.wayOf(approval.id) :
                        { transport: approval.originalTransport });
                transaction.afterCommit.push(() => this.approvals.stateChanged(), () => this.approvals.decided(approval.id));
            }
        }
    }

    // Requests left "running" by a core that ended during their one run.
    failInterrupted(transaction) {
        for (const approval of transaction.operations.approvals) {
            if (approval.status === 'running' && runnerIsGone(approval)) {
                approval.status = 'failed';
                approval.error = { ...interruptedRunError };
                approval.updatedAt = transaction.nowIso;
                transaction.audit(approvalStepEvent(
                    transaction, approval, 'approval_request_interrupt',
                    'Quorvel stopped while the approved call ran; it may or may not have run, ' +
                        'and it is not run again.'));
                delete approval.runningCore;
                transaction.afterCommit.push(() => this.approvals.stateChanged());
            }
        }
    }

    // The housekeeping of the requests, in each request's transaction and when the store opens:
    // ends the runs of cores that are gone, and has the settled requests the operations file
    // still holds (those of a data home kept before the history was a file of its own, or a
    // run's end nobody collected before it lapsed) handed to the history as the transaction
    // commits (handSettledToHistory()). Copies nothing when nothing is due.
    tidy(transaction) {
        this.withdrawDisallowed(transaction);
        const { operations, now } = transaction.current;
        const look = lookAt(operations);
        if (!look.running.some(runnerIsGone) &&
            !look.finished.some((approval) => isSettled(approval, now))) {
            return;
        }
        this.failInterrupted(transaction);
        // The copy is what hands them over.
        void transaction.operations;
    }
}

module.exports = { ApprovalHousekeeping };
