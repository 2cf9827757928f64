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
// not, so such a request ends "failed" and is never run again. A "running" request names the
// core running it (pid and start time): only one whose core is gone is so ended, when the store
// opens or at the next request, never one another core on the data home still runs.
//
// What a request keeps is bounded, since an agent chooses it: the path as the agent gave it and
// the summary are cut (saying so), an input too large to keep is refused, and so is a new
// request while too many of the credential's (or too much of everyone's) wait. Once finished, a
// request keeps its input and result cut to a few KiB for the owner to see; the whole result
// stays in this core's memory for a while, for the same call made again. Finished requests are
// removed a day after they finished, oldest first beyond a count (the audit log keeps every
// step); this happens in the course of the next request, with nothing to call for it.

const crypto = require('../../LazyCrypto');
const { CoreError } = require('../../CoreError');
const { maximumValueDepth, nestsDeeperThan } = require('../../Nesting');
const { ApprovalHousekeeping } = require('./ApprovalHousekeeping');
const {
    agentInterfaces, approvalLifetimeMilliseconds, cutText, expireApproval, handSettledToHistory,
    jsonBytes, keptApproval, keptValue, lookAt, maximumFinishedValueBytes, maximumInputBytes,
    maximumOpenInputBytes,
    maximumOpenPerCredential, maximumPathCharacters, maximumSummaryCharacters, openStatuses,
    thisCore, waitingStatuses, withdrawApproval,
} = require('../../records/ApprovalRecords');
const { KeptResults } = require('./KeptResults');
const { elapsedNow } = require('../RequestLimit');

const pollMilliseconds = 250;
const lateMark = Symbol('late');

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
        this.kept = new KeptResults(store.clock);
        this.housekeeping = new ApprovalHousekeeping(this);
        // id → the promise of a run this core makes now, for a second caller of the same call.
        this.ownRuns = new Map();
        // id → the way in of the call of this core that waits for it (see wayOf()).
        this.ways = new Map();
        store.onOpen?.((transaction) => this.tidy(transaction));
        store.beforeEachCommit?.(handSettledToHistory);
    }

    // `recognises(approval)` is true for the requests of agent calls whose approved run a
    // caller of this core makes. It is asked when the owner approves, and so must know the
    // requests made before a restart as well as those of this core's own calls.
    addRunner(recognises) {
        this.runners.push(recognises);
    }

    runs(approval) {
        return agentInterfaces.includes(approval.originalInterface) &&
            this.runners.some((recognises) => recognises(approval));
    }

    // `check(config, approval)` decides the call of a request anew ({outcome, code, message});
    // a request whose call is denied now is withdrawn, whoever waits for it or not.
    setRightsCheck(check) {
        this.housekeeping.rightsCheck = check;
    }

    // The housekeeping of the requests (see ApprovalHousekeeping.js), in `transaction`.
    tidy(transaction) {
        this.housekeeping.tidy(transaction);
    }


    // Looks at the waiting requests against the configuration as it is now.
    sweep() {
        if (this.store.view((config, operations) => lookAt(operations).waiting.length === 0)) {
            return;
        }
        this.store.transaction((transaction) => this.tidy(transaction));
    }



    stateChanged() {
        this.emitEvent?.('state.changed', {});
    }

    // The request this exact call may wait for or run under: same credential, way in (interface
    // and transport: the owner approved a call of that way, which may be closed on its own), tool,
    // operation, target and input, still pending or approved and not yet run, or whose run is
    // going on or ended after its caller was answered (the call made again gets that run's end).
    matching(operations, call, now) {
        return operations.approvals.find(
            (approval) => (waitingStatuses.includes(approval.status) ||
                           approval.status === 'running' || approval.undelivered === true) &&
                Date.parse(approval.expiresAt) > now &&
                approval.accessProfileId === call.accessProfileId &&
                approval.accessCredentialId === call.accessCredentialId &&
                approval.originalInterface === call.originalInterface &&
                (approval.originalTransport ?? null) === (call.originalTransport ?? null) &&
                approval.toolName === call.toolName && approval.operationId === call.operationId &&
                (approval.rootId ?? null) === (call.rootId ?? null) &&
                (approval.connectorId ?? null) === (call.connectorId ?? null) &&
                (approval.resolvedPath ?? null) === (call.resolvedPath ?? null) &&
                (approval.resourceIdentity ?? null) === (call.resourceIdentity ?? null) &&
                approval.inputFingerprint === call.inputFingerprint);
    }

    // The approval of `call` ({accessProfileId, accessCredentialId, actor, originalInterface,
    // originalTransport? ("http" for MCP over HTTP), toolName, operationId, targetType,
    // rootId?, connectorId?, requestedPath?, resolvedPath?,
    // summary, input, inputFingerprint}): the one already asked for, or a new "pending" one,
    // audited with `auditEvent`, after `charge()` (which may refuse the call) when there is none.
    // A new one that cannot be kept is refused with `Refusal`.
    request(call, auditEvent, charge, Refusal) {
        const now = this.store.clock();
        const existing =
            this.store.view((config, operations) => this.matching(operations, call, now));
        if (existing) {
            return { approval: existing, created: false };
        }
        // An open request is in the owner's state whole: one nested deeper than the state's
        // readers take would cost the owner every reading of it until the request ended.
        if (nestsDeeperThan(call.input, maximumValueDepth)) {
            throw new Refusal(
                'core_approval_input_too_deep',
                `The call's input nests deeper than ${maximumValueDepth} levels, more than one ` +
                    'the owner must approve may.');
        }
        const inputBytes = jsonBytes(call.input);
        if (inputBytes > maximumInputBytes) {
            throw new Refusal(
                'core_approval_input_too_large',
                `The call's input is ${inputBytes} bytes; one the owner must approve may hold at ` +
                    `most ${maximumInputBytes}.`);
        }
        // A call refused for want of room costs nothing, as one refused for its size.
        this.store.view(
            (config, operations) => this.checkRoom(operations, call, inputBytes, Refusal));
        // `charge()` answers what takes the charge back: a request that could not be written
        // (a full disk) was never made, and costs nothing.
        const takeBack = charge?.();
        let approval;
        try {
            approval = this.recordRequest(call, auditEvent, inputBytes, Refusal);
        } catch (error) {
            try {
                takeBack?.();
            } catch (refundError) {
                process.stderr.write(
                    `quorvel-core: a charge could not be taken back: ${refundError?.message}\n`);
            }
            throw error;
        }
        const created = approval.fresh === true;
        delete approval.fresh;
        return { approval, created };
    }

    // The request of `call`, written (or found already there under the lock).
    recordRequest(call, auditEvent, inputBytes, Refusal) {
        return this.store.transaction((transaction) => {
            // Looked at without a copy, so that the housekeeping finds what it needs of this
            // version already found, and only the change below copies the file.
            const again = this.matching(transaction.current.operations, call, transaction.now);
            if (again) {
                return again;
            }
            this.tidy(transaction);
            this.checkRoom(transaction.current.operations, call, inputBytes, Refusal);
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
                ...(call.originalTransport === undefined ?
                        {} :
                        { originalTransport: call.originalTransport }),
                targetType: call.targetType,
                toolName: call.toolName,
                operationId: call.operationId,
                connectorId: call.connectorId ?? null,
                rootId: call.rootId ?? null,
                resourceId: call.resourceId ?? null,
                requestedPath: typeof call.requestedPath === 'string' ?
                    cutText(call.requestedPath, maximumPathCharacters) :
                    null,
                resolvedPath: call.resolvedPath ?? null,
                ...(call.resourceIdentity === undefined ?
                        {} :
                        { resourceIdentity: call.resourceIdentity }),
                summary: cutText(call.summary, maximumSummaryCharacters),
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
    }

    // Refuses a new request while the credential has its most requests open, or the open
    // requests of all hold their most input together.
    checkRoom(operations, call, inputBytes, Refusal) {
        const open = operations.approvals.filter(
            (approval) => openStatuses.includes(approval.status));
        const own = open.filter(
            (approval) => approval.accessCredentialId === call.accessCredentialId);
        if (own.length >= maximumOpenPerCredential) {
            throw new Refusal(
                'core_approval_limit',
                `${own.length} approval requests of this credential already wait for the ` +
                    'owner or run; make the call again once some are decided or have expired.');
        }
        const held = open.reduce((sum, approval) => sum + jsonBytes(approval.input), 0);
        if (held + inputBytes > maximumOpenInputBytes) {
            throw new Refusal(
                'core_approval_limit',
                'The approval requests that wait for the owner already hold as much input as ' +
                    'the core keeps; make the call again once some are decided or have expired.');
        }
    }

    // The request `id` as it stands, open or finished; undefined once it is no longer kept.
    current(id) {
        return this.store.view(
            (config, operations, history) => keptApproval(operations, history, id));
    }

    // Waits until the owner decided on the request or `deadline` (on elapsedNow()'s clock)
    // passed, and answers the request as it then is. A request that lapsed meanwhile is recorded
    // as expired. `stillAllowed()` is asked at each look and ends the wait with its refusal;
    // `signal`, once aborted, ends the wait at once.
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
            const left = deadline - elapsedNow();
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

    // `way`: what the events of the request's steps say of the way in its call came by, while
    // a call of this core waits for it (see wayOf()).
    hold(id, way = {}) {
        this.holders.set(id, (this.holders.get(id) ?? 0) + 1);
        if (Object.keys(way).length > 0) {
            this.ways.set(id, way);
        }
    }

    release(id) {
        const left = (this.holders.get(id) ?? 1) - 1;
        if (left > 0) {
            this.holders.set(id, left);
        } else {
            this.holders.delete(id);
            this.ways.delete(id);
        }
    }

    // The way in ({transport}) of the call of this core that waits for request `id`, for the
    // events of the request's steps made elsewhere (a revocation, the owner's change); {} when
    // none waits or it came the plain way.
    wayOf(id) {
        return this.ways.get(id) ?? {};
    }

    // Withdraws request `id` (see withdrawApproval) unless another call of this core still
    // waits for it or it no longer waits.
    // `metadata`: more the event of the withdrawal says (the way in the call came by).
    withdraw(id, reason, metadata = {}) {
        if (this.holders.has(id)) {
            return;
        }
        this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (approval && waitingStatuses.includes(approval.status)) {
                withdrawApproval(transaction, approval, reason, metadata);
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
            approval.runningCore = thisCore();
            approval.updatedAt = transaction.nowIso;
            return true;
        });
    }

    // One call the owner must approve, from the question to its one run: finds the request
    // already asked for, or asks anew (`call` as for request(), audited with `auditEvent`), and
    // waits for the decision until `deadline` (on elapsedNow()'s clock). Approved, the call is
    // decided again on exactly the approved input and run once.
    //   decide(input): the caller's decision on the call with `input`; throws its refusal once
    //     the call may no longer be made (asked at each look while waiting, and before the run)
    //   charge(): charges the call to its rate budgets, or throws its refusal; asked only when
    //     the call asks anew, so a call made again under the same request counts once; answers
    //     what takes the charge back, for a request that could then not be written
    //   run(approval): the run of the approved input (which decides it again just before it
    //     runs); its result
    //   Refusal: the caller's refusal class, (code, message), thrown for a decline, a lapse and
    //     a request that can no longer run
    //   onRequest(approval): told the request the call is under, before the wait
    //   answerBy: when the caller must be answered (elapsedNow()), past `deadline`; a run not
    //     ended then goes on (see runOnce())
    //   onLateEnd({result} | {error}): told how a run ended that its caller was answered before
    //     (the run's own audit event)
    // Answers {approval, pending: true} when the owner has not decided in time, {approval,
    // running: true} when the run had not ended by `answerBy`, else {approval, result} (with
    // `collected` when the result is that of a run made for an earlier call). How the run ended
    // is stored in the request.
    async callUnderApproval(
        call,
        {
            auditEvent, deadline, answerBy, decide, charge, signal, run, Refusal, onRequest,
            onLateEnd, turn
        }) {
        // While it waits for the owner the call does no work: it gives its caller's turn back
        // (an HTTP request's), and takes one again only to run. Refused at once, before the
        // owner is asked, when as many calls wait as may.
        if (turn !== undefined && !turn.park()) {
            throw new Refusal(
                'core_approval_waiting_full',
                'As many calls of this credential (or of all agents) wait for the owner as may. ' +
                    'Try again once some are decided.');
        }
        const { approval } = this.request(call, auditEvent, charge, Refusal);
        onRequest?.(approval);
        if (approval.status === 'running' || approval.undelivered === true) {
            return this.collect(approval, answerBy, Refusal, signal);
        }
        let settled;
        // The way in the call came by, told again in the events of its request's steps.
        const via = auditEvent?.metadata?.transport === undefined ?
            {} :
            { transport: auditEvent.metadata.transport };
        this.hold(approval.id, via);
        try {
            settled = await this.settle(
                approval.id, deadline, () => decide(call.input), signal);
        } catch (error) {
            this.release(approval.id);
            // The caller's rights went while it waited: nothing may run under its request.
            if (error instanceof Refusal) {
                this.withdraw(
                    approval.id,
                    error.code === 'core_credential_revoked' ?
                        'The agent\'s credential was revoked.' :
                        `The owner withdrew the access it asked under: ${error.message}`,
                    via);
            }
            throw error;
        }
        this.release(approval.id);
        if (settled?.status === 'approved') {
            await turn?.take();
        }
        // The caller is gone: nothing runs for it, and the owner is no longer asked.
        if (signal?.aborted) {
            this.withdraw(
                approval.id, 'The agent withdrew the call, or its session ended, before it ran.',
                via);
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
        try {
            decide(settled.input);
        } catch (error) {
            if (error instanceof Refusal) {
                this.finish(approval.id, { error: { code: error.code, message: error.message } });
            }
            throw error;
        }
        if (!this.claim(approval.id)) {
            // The same call made side by side, run by this core meanwhile: its result is this
            // call's too.
            if (this.ownRuns.has(approval.id)) {
                return this.collect(approval, answerBy, Refusal, signal);
            }
            const ran = this.current(approval.id);
            if (ran?.status === 'completed' && this.kept.get(approval.id) !== undefined) {
                return { approval, result: this.kept.get(approval.id), collected: true };
            }
            if (ran?.status === 'failed' && ran.error?.code !== 'core_approval_interrupted') {
                throw new Refusal(ran.error.code, ran.error.message);
            }
            throw new Refusal(
                'core_approval_unavailable',
                `Approval request "${approval.id}" was already run or has expired.`);
        }
        return this.runOnce(approval, () => run(settled), answerBy, Refusal, onLateEnd);
    }

    // The one run of an approved request, answered by `answerBy` (elapsedNow()): its result, or
    // {approval, running: true} when it has not ended by then. It then goes on, and how it ends
    // is kept ("undelivered") for the same call made again, which gets it (see collect()).
    async runOnce(approval, run, answerBy, Refusal, onLateEnd) {
        const coded = (error) => error instanceof Refusal || error instanceof CoreError ?
            { code: error.code, message: error.message } :
            { code: 'core_internal_error', message: 'The approved call failed.' };
        const running = Promise.resolve().then(run);
        const ended = running.then((result) => ({ result }), (error) => ({ error }));
        this.ownRuns.set(approval.id, ended);
        // Kept past the calls woken with this one, which may come to it only after it ended.
        ended.then(() => setTimeout(() => {
            if (this.ownRuns.get(approval.id) === ended) {
                this.ownRuns.delete(approval.id);
            }
        }, 0));
        let timer;
        const late = new Promise((resolve) => {
            timer = setTimeout(() => resolve(lateMark), Math.max(0, answerBy - elapsedNow()));
        });
        let result;
        try {
            result = await Promise.race([running, late]);
        } catch (error) {
            this.finish(approval.id, { error: coded(error) });
            throw error;
        } finally {
            clearTimeout(timer);
        }
        if (result !== lateMark) {
            this.finish(approval.id, { result });
            return { approval, result };
        }
        // Its caller was answered: the run's end is recorded and audited on its own, whoever
        // collects the result.
        ended.then((end) => {
            try {
                this.finish(approval.id, end.error === undefined ?
                    { result: end.result, undelivered: true } :
                    { error: coded(end.error), undelivered: true });
            } finally {
                onLateEnd?.(end);
            }
        });
        return { approval, running: true };
    }

    // The end of an earlier run of this same call that its caller did not get: waits for a
    // run still going on until `answerBy`, then hands its result (or throws its refusal) once.
    async collect(approval, answerBy, Refusal, signal) {
        const own = this.ownRuns.get(approval.id);
        if (own) {
            return this.awaitOwnRun(approval, own, answerBy, Refusal, signal);
        }
        for (;;) {
            const current = this.current(approval.id);
            if (current?.status === 'running' && !signal?.aborted &&
                elapsedNow() < answerBy) {
                await new Promise((resolve) => {
                    const timer = setTimeout(
                        done, Math.min(pollMilliseconds, answerBy - elapsedNow()));
                    const waiting = this.waiters.get(approval.id) ?? new Set();
                    this.waiters.set(approval.id, waiting);
                    waiting.add(done);
                    signal?.addEventListener('abort', done, { once: true });
                    function done() {
                        clearTimeout(timer);
                        waiting.delete(done);
                        signal?.removeEventListener('abort', done);
                        resolve();
                    }
                });
                if (this.waiters.get(approval.id)?.size === 0) {
                    this.waiters.delete(approval.id);
                }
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
                return {
                    approval,
                    result: this.kept.get(approval.id) ?? current.result,
                    collected: true,
                };
            }
            throw new Refusal(current.error?.code ?? 'core_approval_unavailable',
                              current.error?.message ?? 'The approved call failed.');
        }
    }

    // The end of the run this core makes of the same call, for a caller that came while it
    // ran: its result too (the run's kept end counts as handed out), or {approval, running}
    // when it has not ended by `answerBy`.
    async awaitOwnRun(approval, own, answerBy, Refusal, signal) {
        let timer;
        let stop;
        const late = new Promise((resolve) => {
            stop = () => resolve(lateMark);
            timer = setTimeout(stop, Math.max(0, answerBy - elapsedNow()));
            signal?.addEventListener('abort', stop, { once: true });
        });
        let end;
        try {
            end = await Promise.race([own, late]);
        } finally {
            clearTimeout(timer);
            signal?.removeEventListener('abort', stop);
        }
        if (end === lateMark) {
            if (signal?.aborted) {
                throw new Refusal('core_call_withdrawn', 'The call was withdrawn before it ran.');
            }
            return { approval, running: true };
        }
        this.deliver(approval.id);
        if (end.error !== undefined) {
            throw end.error instanceof Refusal ?
                end.error :
                new Refusal(end.error?.code ?? 'core_internal_error',
                            end.error?.code ? end.error.message : 'The approved call failed.');
        }
        return { approval, result: end.result, collected: true };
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

    // Records how the one run ended: {result} or {error: {code, message}}. The request keeps its
    // input and result cut to what a finished one keeps; the whole result is kept in memory.
    finish(id, outcome) {
        const finished = this.store.transaction((transaction) => {
            const approval = transaction.operations.approvals.find((entry) => entry.id === id);
            if (!approval) {
                return false;
            }
            if (outcome.error) {
                approval.status = 'failed';
                approval.error = outcome.error;
            } else {
                approval.status = 'completed';
                approval.result = keptValue(outcome.result, maximumFinishedValueBytes);
            }
            if (outcome.undelivered) {
                approval.undelivered = true;
            }
            approval.input = keptValue(approval.input, maximumFinishedValueBytes);
            delete approval.runningCore;
            approval.updatedAt = transaction.nowIso;
            transaction.afterCommit.push(() => this.stateChanged(), () => this.decided(id));
            return true;
        });
        if (finished && !outcome.error) {
            this.kept.keep(id, outcome.result);
        }
    }



}

module.exports = { AgentApprovals };
