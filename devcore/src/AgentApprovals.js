'use strict';

// Approval requests of agent calls: what the owner is asked, how the call waits for the answer,
// and the one run an approval allows. It knows nothing of a particular tool: a call is named by
// its tool, operation, folder or connector, resolved path and input, and what the owner decides
// is bound to exactly that (the input by its fingerprint), so it never carries over to another
// input.
//
// A request's life: "pending" → "approved" by the owner → "running" while its one run is under
// way → "completed" with the result, or "failed" with the error. It may also end "declined" by
// the owner, or "expired" when nobody decided (or nobody ran it) before `expiresAt`. Each change
// is one transaction on the operations file; the configuration is not touched.
//
// Waiting is bounded by the caller. A decision made through this core wakes the waiting call at
// once; one made by another core on the same data home is seen at the next look, a few times a
// second.
//
// A request outlives the core that made it: after a restart, the same call made again waits for
// or runs under it. A run a core was killed in the middle of is not known to have happened or
// not, so when the store opens such a request ends "failed" and is never run again.

const crypto = require('node:crypto');

const { CoreError } = require('./CoreError');

const pollMilliseconds = 250;
const approvalLifetimeMilliseconds = 15 * 60 * 1000;
const waitingStatuses = ['pending', 'approved'];
const lateMark = Symbol('late');

// JSON with the keys of every object in ascending order: equal inputs give equal text.
function canonicalJson(value) {
    if (Array.isArray(value)) {
        return `[${value.map(canonicalJson).join(',')}]`;
    }
    if (value !== null && typeof value === 'object') {
        return `{${Object.keys(value)
                       .sort()
                       .map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`)
                       .join(',')}}`;
    }
    return JSON.stringify(value ?? null);
}

function inputFingerprint(toolName, operationId, input) {
    const text = canonicalJson({ toolName, operationId, input });
    return `sha256:${crypto.createHash('sha256').update(text, 'utf8').digest('hex')}`;
}

// The error of a run the core was killed in the middle of.
const interruptedRunError = {
    code: 'core_approval_interrupted',
    message: 'The core stopped while the approved call ran, so it may or may not have run; ' +
        'it is not run again.',
};

// The audit event of a step the core takes on a request by itself (it expires, or its run was
// cut off): the request's agent, folder or connector and path, the operation and the request in
// metadata (it is not the operation being done), and why it ends without the operation.
function approvalStepEvent(transaction, approval, action, denialReason) {
    const event = {
        eventId: crypto.randomUUID(),
        timestamp: transaction.nowIso,
        actor: 'quorvel-core',
        interface: approval.originalInterface ?? 'desktop',
        action,
        allowedOrDenied: 'denied',
        denialReason,
        metadata: {
            operationId: approval.operationId,
            approvalId: approval.id,
            tool: approval.toolName,
        },
    };
    for (const field of [
             'rootId', 'connectorId', 'resourceId', 'requestedPath', 'resolvedPath',
             'accessProfileId', 'accessCredentialId'
         ]) {
        if (typeof approval[field] === 'string') {
            event[field] = approval[field];
        }
    }
    return event;
}

// Withdraws a request that waits (pending, or approved and not yet run): its caller is gone
// (the call was withdrawn, its session ended, its credential was revoked), so nothing may run
// under it. It ends "canceled" with the reason, audited; the Inbox no longer asks about it.
function withdrawApproval(transaction, approval, reason) {
    approval.status = 'canceled';
    approval.updatedAt = transaction.nowIso;
    approval.error = { code: 'core_approval_withdrawn', message: reason };
    transaction.audit(approvalStepEvent(transaction, approval, 'approval_request_withdraw', reason));
}

// Ends a request nobody decided on, or nobody ran, in time; audited as such.
function expireApproval(transaction, approval) {
    approval.status = 'expired';
    approval.updatedAt = transaction.nowIso;
    transaction.audit(approvalStepEvent(
        transaction, approval, 'approval_request_expire',
        approval.decidedAt === null || approval.decidedAt === undefined ?
            'Nobody decided on the request before it expired.' :
            'The approved call was not made again before the request expired.'));
}

class AgentApprovals {
    // context: the store, and emitEvent(event, payload) to tell the app at once.
    constructor({ store, emitEvent, lifetime = () => approvalLifetimeMilliseconds }) {
        this.store = store;
        this.emitEvent = emitEvent;
        this.lifetime = lifetime;
        this.waiters = new Map();
        // Calls of this core that wait for, or are about to run under, each request: a request
        // is withdrawn only when the last of them is withdrawn.
        this.holders = new Map();
        this.runners = [];
        store.onOpen?.((transaction) => this.failInterrupted(transaction));
    }

    // `recognises(approval)` is true for the requests of agent calls whose approved run a
    // caller of this core makes. It is asked when the owner approves, and so must know the
    // requests made before a restart as well as those of this core's own calls.
    addRunner(recognises) {
        this.runners.push(recognises);
    }

    runs(approval) {
        return approval.originalInterface === 'mcp' &&
            this.runners.some((recognises) => recognises(approval));
    }

    // Requests left "running" by a core that ended during their one run.
    failInterrupted(transaction) {
        for (const approval of transaction.operations.approvals) {
            if (approval.status === 'running') {
                approval.status = 'failed';
                approval.error = { ...interruptedRunError };
                approval.updatedAt = transaction.nowIso;
                transaction.audit(approvalStepEvent(
                    transaction, approval, 'approval_request_interrupt',
                    'Quorvel stopped while the approved call ran; it may or may not have run, ' +
                        'and it is not run again.'));
            }
        }
    }

    stateChanged() {
        this.emitEvent?.('state.changed', {});
    }

    // The request this exact call may wait for or run under: same credential, tool, operation,
    // target and input, still pending or approved and not yet run, or whose run is going on or
    // ended after its caller was answered (the call made again gets that run's end).
    matching(operations, call, now) {
        return operations.approvals.find(
            (approval) => (waitingStatuses.includes(approval.status) ||
                           approval.status === 'running' || approval.undelivered === true) &&
                Date.parse(approval.expiresAt) > now &&
                approval.accessProfileId === call.accessProfileId &&
                approval.accessCredentialId === call.accessCredentialId &&
                approval.originalInterface === call.originalInterface &&
                approval.toolName === call.toolName && approval.operationId === call.operationId &&
                (approval.rootId ?? null) === (call.rootId ?? null) &&
                (approval.connectorId ?? null) === (call.connectorId ?? null) &&
                (approval.resolvedPath ?? null) === (call.resolvedPath ?? null) &&
                approval.inputFingerprint === call.inputFingerprint);
    }

    // The approval of `call` ({accessProfileId, accessCredentialId, actor, originalInterface,
    // toolName, operationId, targetType, rootId?, connectorId?, requestedPath?, resolvedPath?,
    // summary, input, inputFingerprint}): the one already asked for, or a new "pending" one,
    // audited with `auditEvent`, after `charge()` (which may refuse the call) when there is none.
    request(call, auditEvent, charge) {
        const now = this.store.clock();
        const existing =
            this.store.view((config, operations) => this.matching(operations, call, now));
        if (existing) {
            return { approval: existing, created: false };
        }
        charge?.();
        const approval = this.store.transaction((transaction) => {
            const again = this.matching(transaction.operations, call, transaction.now);
            if (again) {
                return again;
            }
            const record = {
                id: crypto.randomUUID(),
                status: 'pending',
                createdAt: transaction.nowIso,
                updatedAt: transaction.nowIso,
                expiresAt: new Date(transaction.now + this.lifetime()).toISOString(),
                decidedAt: null,
                accessProfileId: call.accessProfileId,
                accessCredentialId: call.accessCredentialId,
                actor: call.actor,
                originalInterface: call.originalInterface,
                targetType: call.targetType,
                toolName: call.toolName,
                operationId: call.operationId,
                connectorId: call.connectorId ?? null,
                rootId: call.rootId ?? null,
                resourceId: call.resourceId ?? null,
                requestedPath: call.requestedPath ?? null,
                resolvedPath: call.resolvedPath ?? null,
                summary: call.summary,
                input: call.input,
                inputFingerprint: call.inputFingerprint,
                result: null,
                error: null,
            };
            transaction.operations.approvals.push(record);
            transaction.audit({
                ...auditEvent,
                timestamp: transaction.nowIso,
                action: 'approval_request_create',
                allowedOrDenied: 'allowed',
                metadata: { ...auditEvent.metadata, approvalId: record.id },
            });
            transaction.afterCommit.push(() => this.stateChanged());
            return { ...record, fresh: true };
        });
        const created = approval.fresh === true;
        delete approval.fresh;
        return { approval, created };
    }

    current(id) {
        return this.store.view(
            (config, operations) => operations.approvals.find((entry) => entry.id === id));
    }

    // Waits until the owner decided on the request or `deadline` (milliseconds) passed, and
    // answers the request as it then is. A request that lapsed meanwhile is recorded as expired.
    // `stillAllowed()` is asked at each look and ends the wait with its refusal; `signal`, once
    // aborted, ends the wait at once.
    async settle(id, deadline, stillAllowed, signal) {
        for (;;) {
            if (signal?.aborted) {
                return this.current(id);
            }
            let approval = this.current(id);
            if (approval && waitingStatuses.includes(approval.status) &&
                Date.parse(approval.expiresAt) <= this.store.clock()) {
                approval = this.expire(id);
            }
            if (!approval || approval.status !== 'pending') {
                return approval;
            }
            stillAllowed();
            const left = deadline - this.store.clock();
            if (left <= 0) {
                return approval;
            }
            await new Promise((resolve) => {
                const timer = setTimeout(done, Math.min(left, pollMilliseconds));
                const waiting = this.waiters.get(id) ?? new Set();
                this.waiters.set(id, waiting);
                waiting.add(done);
                signal?.addEventListener('abort', done, { once: true });
                function done() {
                    clearTimeout(timer);
                    waiting.delete(done);
                    signal?.removeEventListener('abort', done);
                    resolve();
                }
            });
            if (this.waiters.get(id)?.size === 0) {
                this.waiters.delete(id);
            }
        }
    }

    hold(id) {
        this.holders.set(id, (this.holders.get(id) ?? 0) + 1);
    }

    release(id) {
        const left = (this.holders.get(id) ?? 1) - 1;
        if (left > 0) {
            this.holders.set(id, left);
        } else {
            this.holders.delete(id);
        }
    }

    // Withdraws request `id` (see withdrawApproval) unless another call of this core still
    // waits for it or it no longer waits.
    withdraw(id, reason) {
        if (this.holders.has(id)) {
            return;
        }
        this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (approval && waitingStatuses.includes(approval.status)) {
                withdrawApproval(transaction, approval, reason);
                transaction.afterCommit.push(() => this.stateChanged());
            }
        });
    }

    // Called once the owner's decision on `id` is on disk.
    decided(id) {
        for (const wake of [...(this.waiters.get(id) ?? [])]) {
            wake();
        }
    }

    expire(id) {
        return this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (approval && waitingStatuses.includes(approval.status) &&
                Date.parse(approval.expiresAt) <= transaction.now) {
                expireApproval(transaction, approval);
                transaction.afterCommit.push(() => this.stateChanged());
            }
            return approval;
        });
    }

    // Takes the approved request for its one run: true when this caller may run it now.
    claim(id) {
        return this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (!approval || approval.status !== 'approved') {
                return false;
            }
            if (Date.parse(approval.expiresAt) <= transaction.now) {
                expireApproval(transaction, approval);
                transaction.afterCommit.push(() => this.stateChanged());
                return false;
            }
            approval.status = 'running';
            approval.updatedAt = transaction.nowIso;
            return true;
        });
    }

    // One call the owner must approve, from the question to its one run: finds the request
    // already asked for, or asks anew (`call` as for request(), audited with `auditEvent`), and
    // waits for the decision until `deadline` (milliseconds). Approved, the call is decided again
    // on exactly the approved input and run once.
    //   decide(input): the caller's decision on the call with `input`; throws its refusal once
    //     the call may no longer be made (asked at each look while waiting, and before the run)
    //   charge(): charges the call to its rate budgets, or throws its refusal; asked only when
    //     the call asks anew, so a call made again under the same request counts once
    //   run(decision, approval): the run under that decision; its result
    //   Refusal: the caller's refusal class, (code, message), thrown for a decline, a lapse and
    //     a request that can no longer run
    //   onRequest(approval): told the request the call is under, before the wait
    //   answerBy: when the caller must be answered (milliseconds), past `deadline`; a run not
    //     ended then goes on (see runOnce())
    // Answers {approval, pending: true} when the owner has not decided in time, {approval,
    // running: true} when the run had not ended by `answerBy`, else {approval, result}. How the
    // run ended is stored in the request.
    async callUnderApproval(
        call,
        { auditEvent, deadline, answerBy, decide, charge, signal, run, Refusal, onRequest }) {
        const { approval } = this.request(call, auditEvent, charge);
        onRequest?.(approval);
        if (approval.status === 'running' || approval.undelivered === true) {
            return this.collect(approval, answerBy, Refusal, signal);
        }
        let settled;
        this.hold(approval.id);
        try {
            settled = await this.settle(
                approval.id, deadline, () => decide(call.input), signal);
        } catch (error) {
            this.release(approval.id);
            if (error?.code === 'core_credential_revoked') {
                this.withdraw(approval.id, 'The agent\'s credential was revoked.');
            }
            throw error;
        }
        this.release(approval.id);
        // The caller is gone: nothing runs for it, and the owner is no longer asked.
        if (signal?.aborted) {
            this.withdraw(
                approval.id, 'The agent withdrew the call, or its session ended, before it ran.');
            throw new Refusal(
                'core_call_withdrawn', 'The call was withdrawn before it ran.');
        }
        const status = settled?.status;
        if (status === 'pending') {
            return { approval, pending: true };
        }
        if (status === 'canceled') {
            // Withdrawn meanwhile: when the caller's rights are gone, that is the answer.
            decide(call.input);
        }
        if (status === 'declined') {
            throw new Refusal(
                'core_approval_declined', `The owner declined approval request "${approval.id}".`);
        }
        if (status !== 'approved') {
            throw new Refusal(
                status === 'expired' ? 'core_approval_expired' : 'core_approval_unavailable',
                status === 'expired' ?
                    `Approval request "${approval.id}" expired before it was decided and run.` :
                    `Approval request "${approval.id}" is ${status ?? 'gone'} and runs no more.`);
        }
        // What the owner approved runs once, exactly as asked, and only while the caller's
        // rights (credential, grant, gate) still hold.
        let current;
        try {
            current = decide(settled.input);
        } catch (error) {
            if (error instanceof Refusal) {
                this.finish(approval.id, { error: { code: error.code, message: error.message } });
            }
            throw error;
        }
        if (!this.claim(approval.id)) {
            throw new Refusal(
                'core_approval_unavailable',
                `Approval request "${approval.id}" was already run or has expired.`);
        }
        return this.runOnce(approval, () => run(current, settled), answerBy, Refusal);
    }

    // The one run of an approved request, answered by `answerBy` (milliseconds): its result, or
    // {approval, running: true} when it has not ended by then. It then goes on, and how it ends
    // is kept ("undelivered") for the same call made again, which gets it (see collect()).
    async runOnce(approval, run, answerBy, Refusal) {
        const coded = (error) => error instanceof Refusal || error instanceof CoreError ?
            { code: error.code, message: error.message } :
            { code: 'core_internal_error', message: 'The approved call failed.' };
        const running = Promise.resolve().then(run);
        let timer;
        const late = new Promise((resolve) => {
            timer = setTimeout(() => resolve(lateMark), Math.max(0, answerBy - this.store.clock()));
        });
        let ended;
        try {
            ended = await Promise.race([running, late]);
        } catch (error) {
            this.finish(approval.id, { error: coded(error) });
            throw error;
        } finally {
            clearTimeout(timer);
        }
        if (ended !== lateMark) {
            this.finish(approval.id, { result: ended });
            return { approval, result: ended };
        }
        running.then(
            (result) => this.finish(approval.id, { result, undelivered: true }),
            (error) => this.finish(approval.id, { error: coded(error), undelivered: true }));
        return { approval, running: true };
    }

    // The end of an earlier run of this same call that its caller did not get: waits for a
    // run still going on until `answerBy`, then hands its result (or throws its refusal) once.
    async collect(approval, answerBy, Refusal, signal) {
        for (;;) {
            const current = this.current(approval.id);
            if (current?.status === 'running' && !signal?.aborted &&
                this.store.clock() < answerBy) {
                await new Promise((resolve) => {
                    const timer = setTimeout(
                        done, Math.min(pollMilliseconds, answerBy - this.store.clock()));
                    const waiting = this.waiters.get(approval.id) ?? new Set();
                    this.waiters.set(approval.id, waiting);
                    waiting.add(done);
                    function done() {
                        clearTimeout(timer);
                        waiting.delete(done);
                        resolve();
                    }
                });
                continue;
            }
            if (current?.status === 'running') {
                return { approval, running: true };
            }
            if (!this.deliver(approval.id)) {
                throw new Refusal(
                    'core_approval_unavailable',
                    `Approval request "${approval.id}" was already run and its result handed out.`);
            }
            if (current.status === 'completed') {
                return { approval, result: current.result };
            }
            throw new Refusal(current.error?.code ?? 'core_approval_unavailable',
                              current.error?.message ?? 'The approved call failed.');
        }
    }

    // Marks the kept end of a run as handed out: true for the one caller that gets it.
    deliver(id) {
        return this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (approval?.undelivered !== true) {
                return false;
            }
            delete approval.undelivered;
            approval.updatedAt = transaction.nowIso;
            return true;
        });
    }

    // Records how the one run ended: {result} or {error: {code, message}}.
    finish(id, outcome) {
        this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (!approval) {
                return;
            }
            if (outcome.error) {
                approval.status = 'failed';
                approval.error = outcome.error;
            } else {
                approval.status = 'completed';
                approval.result = outcome.result;
            }
            if (outcome.undelivered) {
                approval.undelivered = true;
            }
            approval.updatedAt = transaction.nowIso;
            transaction.afterCommit.push(() => this.stateChanged(), () => this.decided(id));
        });
    }
}

module.exports = {
    AgentApprovals,
    inputFingerprint,
    canonicalJson,
    approvalLifetimeMilliseconds,
    expireApproval,
    withdrawApproval,
};
