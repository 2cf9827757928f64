'use strict';

// The housekeeping of the approval requests, in the course of each request's transaction and
// when the store opens, with nothing to call for it: requests whose call the owner no longer
// allows are withdrawn, runs of cores that are gone are ended, what finished requests keep is
// cut, and finished requests are removed once due.

const { isWorkingCopy } = require('../../store/StateStore');
const {
    approvalStepEvent, finishedAt, finishedRetentionMilliseconds, interruptedRunError, keptValue,
    lookAt, maximumFinishedApprovals, maximumFinishedValueBytes, openStatuses, runnerIsGone,
    withdrawApproval,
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
                    this.approvals.wayOf(approval.id));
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
    // ends the runs of cores that are gone, cuts what finished requests keep, and removes the
    // finished requests that are due. Copies nothing when nothing is due.
    tidy(transaction) {
        this.withdrawDisallowed(transaction);
        const { operations, now } = transaction.current;
        const look = lookAt(operations);
        if (look.nextRemoval > now && look.finished.length <= maximumFinishedApprovals &&
            look.uncut === 0 && !look.running.some(runnerIsGone)) {
            return;
        }
        this.failInterrupted(transaction);
        const approvals = transaction.operations.approvals;
        const finished = approvals.filter((approval) => !openStatuses.includes(approval.status));
        for (const approval of finished) {
            approval.input = keptValue(approval.input, maximumFinishedValueBytes);
            approval.result = keptValue(approval.result, maximumFinishedValueBytes);
        }
        const removed = new Set(finished.filter(
            (approval) => finishedAt(approval) + finishedRetentionMilliseconds <= now));
        const left = finished.filter((approval) => !removed.has(approval));
        if (left.length > maximumFinishedApprovals) {
            left.sort((a, b) => finishedAt(a) - finishedAt(b));
            for (const approval of left.slice(0, left.length - maximumFinishedApprovals)) {
                removed.add(approval);
            }
        }
        if (removed.size > 0) {
            transaction.operations.approvals =
                approvals.filter((approval) => !removed.has(approval));
        }
    }
}

module.exports = { ApprovalHousekeeping };
