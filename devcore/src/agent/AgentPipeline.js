'use strict';

// The one path of every agent call, whatever way it came in (an agent's MCP session, a
// token-scoped command of quorvel-cli, an approved run): decide → charge → ask the owner when
// the decision says so → decide again just before anything runs → run through the tool's
// provider → one audit event, written here whatever throws.
//
// A change of the configuration reaches the calls in flight: each is decided again, and one
// whose rights are gone is stopped (a local server is told "notifications/cancelled"), answered
// with the coded refusal and audited once as denied; its result, should it still come, is never
// handed out. The same decision is taken again once a call's provider answered, so nothing is
// delivered that the agent no longer has the right to, also after a change another core made.

const crypto = require('../LazyCrypto');
const { inputFingerprint } = require('../records/ApprovalRecords');
const { CoreError } = require('../CoreError');
const { isNoSpace } = require('../store/DiskFailure');
const { ownValue } = require('../OwnKeys');
const { quotedName } = require('../QuotedName');
const { appleKindOf } = require('../catalogue/AppleTools');
const { toolNameSeparator } = require('../catalogue/ConnectorRecords');
const { toolOperationId } = require('../catalogue/McpTools');
const { decide } = require('./Decision');
const { RateCharge } = require('./RateCharge');
const { Refusal, denialReasons, refusalOf, toolError } = require('./Refusal');
const { answerTimeOf, approvalWaitOf, elapsedNow, requestLimitOf } = require('./RequestLimit');
const { connectorToolName, folderTools } = require('./ToolRegistry');
const { Withdrawal } = require('./Withdrawal');
const { CalendarProvider } = require('./providers/CalendarProvider');
const { locate, runFolderTool } = require('./providers/FolderProvider');
const { ProxiedServerProvider } = require('./providers/ProxiedServerProvider');

// The actor of every call that comes through an MCP client or a token-scoped command.
const agentActor = 'mcp-client';

// The calendar event, reminder, calendar or list a calendar or reminders call names, for the
// audit log's resource: the item it acts on before the container it acts in.
function calendarItemOf(args) {
    for (const key of ['event_id', 'reminder_id', 'calendar_id', 'list_id']) {
        const value = ownValue(args, key);
        if (typeof value === 'string' && value !== '') {
            return value;
        }
    }
    return undefined;
}

// Why the arguments of a call cannot run as the owner and the log see them, or undefined: a
// member named "__proto__" (which the local server's reader, and the SDK on its way, take for
// the object's prototype and drop) or a text or name holding a lone surrogate (which every
// record and screen shows as U+FFFD, the same as that character itself). Either would run
// something other than what was shown, so the call is refused, as the stdio bridge refuses a
// lone surrogate before it reaches the core.
function argumentsMisfit(args) {
    const pending = [[args, 'arguments']];
    while (pending.length > 0) {
        const [value, where] = pending.pop();
        if (typeof value === 'string') {
            if (!value.isWellFormed()) {
                return `${quotedName(where)} is not Unicode text (it holds a lone surrogate).`;
            }
        } else if (Array.isArray(value)) {
            value.forEach((member, index) => pending.push([member, `${where}[${index}]`]));
        } else if (value !== null && typeof value === 'object') {
            for (const [key, member] of Object.entries(value)) {
                const named = `${where}.${key}`;
                if (key === '__proto__') {
                    return `${quotedName(named)}: no argument may be named "__proto__".`;
                }
                if (!key.isWellFormed()) {
                    return `${quotedName(named)} is not Unicode text (it holds a lone surrogate).`;
                }
                pending.push([member, named]);
            }
        }
    }
    return undefined;
}

// `event` as made by `subject` ({credentialId, profileId, interface, transport?}): every event of
// an agent's call, and of its approval request, names who made it and by which way in the same
// way, whatever way that was. A call that came over HTTP says so in its details; the interface
// stays "mcp".
function eventOfSubject(subject, event) {
    return {
        actor: agentActor,
        interface: subject.interface,
        accessProfileId: subject.profileId,
        accessCredentialId: subject.credentialId,
        ...event,
        ...(subject.transport !== undefined &&
            { metadata: { ...event.metadata, transport: subject.transport } }),
    };
}

// The refusal of a call whose rights went while it ran (or waited to run).
function goneWhileRunning(decision) {
    return new Refusal(
        decision.code, decision.message, {}, { accessWithdrawnDuringCall: true },
        `${decision.message} The access was withdrawn while the call ran; it was stopped and ` +
            'its result was not handed out.');
}

// Stops a call in flight: its provider is told (a local server hears "notifications/cancelled"),
// and the call waits no longer, whether or not its provider still answers.
function halt(flight) {
    flight.controller.abort();
    flight.stopWaiting?.(flight.refusal ?? new Error('The call was withdrawn.'));
}

// How a call the policy allowed ended at the server that received it, when it ended without
// its result, by the code the agent is answered with: the outcome the audit records (the call
// is no refusal) and what the owner reads of it.
const endingsAtServer = new Map([
    ['core_mcp_timeout', {
        outcome: 'timed_out',
        reason: 'The server received the call and had not answered when the agent had to be ' +
            'answered; it may have carried the call out.',
    }],
    ['core_call_withdrawn', {
        outcome: 'interrupted',
        reason: 'The agent withdrew the call after the server had received it; the server was ' +
            'told to stop, and may have carried out some or all of it.',
    }],
    ['core_mcp_unavailable', {
        outcome: 'unknown',
        reason: 'The server ended or failed after it received the call; whether it carried the ' +
            'call out is unknown.',
    }],
]);

// Marks `failure` as the end of a call the server had received, when `sent`.
function atServer(failure, sent) {
    if (sent && failure !== null && typeof failure === 'object') {
        failure[reachedServerMark] = true;
    }
    return failure;
}

const reachedServerMark = Symbol('reachedServer');

function reachedServer(failure) {
    return failure?.[reachedServerMark] === true;
}

class AgentPipeline {
    constructor(context) {
        this.context = context;
        this.store = context.store;
        this.approvals = context.agentApprovals;
        this.rates = new RateCharge(context);
        // The events whose calls are charged and not yet recorded.
        this.chargedFor = new Set();
        this.calendar = new CalendarProvider(context.addon);
        this.proxied = new ProxiedServerProvider(context);
        // The calls whose provider runs now: {subject, name, input, controller, refusal}.
        this.inFlight = new Set();
        this.approvals.addRunner((approval) => this.recognises(approval));
        this.approvals.setRightsCheck((config, approval) => decide(config, {
            credentialId: approval.accessCredentialId,
            profileId: approval.accessProfileId,
            interface: approval.originalInterface,
            transport: approval.originalTransport,
        }, approval.toolName, approval.input ?? {}));
        this.store.onConfigChanged(() => this.configChanged());
    }

    requestLimit() {
        return requestLimitOf(this.context.knobs);
    }

    // When a call that started at `startedAt` must be answered (both on elapsedNow()'s clock).
    answerBy(startedAt) {
        return startedAt + answerTimeOf(this.requestLimit());
    }

    // Whether `approval` is the request of a call of these tools: the owner's approval runs it
    // here, also after a restart, and also for a tool the agent never listed.
    recognises(approval) {
        return folderTools.has(approval.toolName) ||
            (typeof approval.connectorId === 'string' &&
             approval.toolName.startsWith(`${approval.connectorId}${toolNameSeparator}`));
    }

    // After a change of the configuration by this core: every call in flight is decided again,
    // and the requests that wait for the owner are withdrawn when their rights went.
    configChanged() {
        for (const flight of [...this.inFlight]) {
            try {
                this.recheck(flight);
            } catch {
                // Stopped: its own call answers and audits it.
            }
        }
        try {
            this.approvals.sweep();
        } catch (error) {
            process.stderr.write(
                `quorvel-core: waiting requests could not be looked at: ${error?.message}\n`);
        }
        // After the stopped calls' "notifications/cancelled" are on their way: a server ended
        // first would never hear them.
        setImmediate(() => this.proxied.sweep());
    }

    // The decision on the call now; a denial is thrown as its refusal.
    decideNow(subject, name, input) {
        const decision = this.store.view((config) => decide(config, subject, name, input));
        if (decision.outcome === 'deny') {
            if (decision.fault !== undefined) {
                throw decision.fault;
            }
            throw new Refusal(decision.code, decision.message);
        }
        return decision;
    }

    // The audit event of a call, as far as its name and arguments tell before it is decided.
    eventOf(name, args) {
        const event = { action: 'tools/call', metadata: { tool: name } };
        const named = folderTools.has(name) ?
            undefined :
            this.store.view((config) => {
                const found = connectorToolName(config, name);
                const connector = found &&
                    config.connectors.find((entry) => entry.id === found.connectorId);
                return found && { ...found, calendar: connector !== undefined &&
                                      appleKindOf(connector) !== undefined };
            });
        if (named) {
            event.connectorId = named.connectorId;
            event.operationId =
                named.calendar ? named.toolName : toolOperationId(named.toolName);
            event.resourceId = named.calendar ? calendarItemOf(args) : undefined;
            return event;
        }
        event.operationId = folderTools.get(name)?.operationId;
        if (typeof args.rootId === 'string') {
            // An id that names no folder concerns none: the log keeps it apart, so that it
            // never reads as a folder of that name.
            let known = true;
            try {
                known = this.store.view(
                    (config) => config.roots.some((entry) => entry.id === args.rootId));
            } catch {
                // Refused all the same, for the configuration it cannot read; named as given.
            }
            if (known) {
                event.rootId = args.rootId;
            } else {
                event.metadata.unknownRootId = args.rootId;
            }
        }
        event.requestedPath = typeof args.path === 'string' ? args.path : '';
        return event;
    }

    // One call of the tool `name` with `args` by `subject` ({credentialId, profileId,
    // interface}): its MCP result, or the tool error of its refusal; audited once either way.
    //   signal: aborts when the caller withdraws the call or is gone
    //   holder: whose local servers a proxied call uses (a session, a command)
    //   operationId: the operation the audit names, when the caller named it itself
    //   turn: an HTTP request's turn, given back while the call waits for the owner (park(),
    //   take(), see LocalHttpService's Exchange)
    async call(subject, name, args, { signal, holder, operationId, turn } = {}) {
        let event;
        try {
            event = this.eventOf(name, args);
        } catch (error) {
            // The configuration could not be read to tell which tool it is: refused all the same.
            return this.refuse(subject, { action: 'tools/call', metadata: { tool: name } }, error);
        }
        if (operationId !== undefined) {
            event.operationId = operationId;
        }
        const startedAt = elapsedNow();
        try {
            const misfit = argumentsMisfit(args);
            if (misfit !== undefined) {
                throw new Refusal('core_invalid_params', `Invalid arguments: ${misfit}`);
            }
            const decision = this.decideNow(subject, name, args);
            if (decision.outcome === 'ask') {
                return await this.underApproval(
                    subject, decision, args, event, { startedAt, signal, holder, turn });
            }
            // The charge names the event that will record the call, which it is held for.
            event.eventId = crypto.randomUUID();
            const current = this.charge(decision, () => {
                const again = this.decideNow(subject, name, args);
                if (again.outcome === 'ask') {
                    // The owner's change that came into force as the call was charged asks for
                    // approval now: the call is made again under it.
                    throw new CoreError(
                        'core_state_busy',
                        'The owner\'s settings changed as the call was made; try again.');
                }
                return again;
            }, event.eventId);
            // A local server's answer fits inside the agent's request. The decision was taken
            // in this same turn, with only the charge since: it is the last moment's.
            const result = await this.run(subject, current, args, event, {
                signal,
                holder,
                // Whole milliseconds: node keeps one list of timers per length of time, and a
                // length of its own for each call would make and drop one for each.
                limit: Math.max(1, Math.floor(this.answerBy(startedAt) - elapsedNow())),
                decidedNow: true,
            });
            await this.audit(subject, { ...event, allowedOrDenied: 'allowed' });
            return result;
        } catch (error) {
            return this.refuse(subject, event, this.withdrawnOr(error, signal));
        }
    }

    // A call that failed while its caller withdrew it failed because of that.
    withdrawnOr(error, signal) {
        if (!signal?.aborted || error instanceof Refusal) {
            return error;
        }
        const reason = 'The agent withdrew the call while it ran; the local server was told to stop.';
        return atServer(
            new Refusal('core_call_withdrawn', reason, {}, {}, reason), reachedServer(error));
    }

    // Charges the call, refused before anything is charged when its audit event could not be
    // written: a call that cannot be recorded costs nothing.
    // `decideAgain()` takes the decision anew, for a change that comes into force meanwhile;
    // answers the decision in force once the call is charged.
    // `event`: the id of the audit event that will record the call (see audit()).
    charge(decision, decideAgain, event = undefined) {
        return this.chargeTakingBack(decision, decideAgain, event).decision;
    }

    // charge(), answering also what takes the charge back ({decision, takeBack}).
    chargeTakingBack(decision, decideAgain, event = undefined) {
        this.auditReady();
        let current = decision;
        const takeBack = this.rates.charge(decision.budgets, decision.units, () => {
            current = decideAgain();
            return current.budgets;
        }, event);
        if (takeBack !== undefined && event !== undefined) {
            this.chargedFor.add(event);
        }
        return { decision: current, takeBack };
    }

    auditReady() {
        try {
            this.store.auditLog.checkWritable();
        } catch (error) {
            process.stderr.write(`quorvel-core: the audit log cannot be written: ${error?.message}\n`);
            // The file at fault is named, so that the owner can tell what to move away.
            throw isNoSpace(error) ?
                refusalOf(error) :
                new Refusal('core_audit_unavailable', this.store.auditUnavailable(error).message);
        }
    }

    // Runs the decided call through its provider; its MCP result. The decision is taken again
    // just before anything runs, and again before the result is handed out; while the call
    // runs, a change of the configuration takes it again (see configChanged()).
    //   approved: {resolvedPath, identity} of what the owner approved, for a folder run
    //   decidedNow: `decision` was taken in this same turn, just before
    async run(subject, decision, input, event, { signal, holder, limit, approved, decidedNow }) {
        if (decision.provider === 'folder') {
            // Decided and run in one turn: nothing can change in between.
            const current = decidedNow ? decision : this.decideNow(subject, decision.name, input);
            return runFolderTool(current, input.path ?? '', event, approved);
        }
        const flight = {
            subject, name: decision.name, input, controller: new Withdrawal(),
            refusal: undefined, stopWaiting: undefined
        };
        const stop = () => halt(flight);
        if (signal?.aborted) {
            stop();
        }
        signal?.addEventListener('abort', stop, { once: true });
        this.inFlight.add(flight);
        let current = decision;
        try {
            // A decision taken in this same turn is the last moment's; one taken earlier (an
            // approved run) is taken again.
            current = decidedNow ? decision : this.recheck(flight);
            const running = current.provider === 'calendar' ?
                this.calendar.run({
                    connector: current.connector, operationId: current.operationId,
                    arguments: input
                }) :
                this.proxied.run({
                    profileId: subject.profileId,
                    connector: current.connector,
                    tool: current.toolName,
                    arguments: input,
                    signal: flight.controller.signal,
                    limit,
                    beforeCall: () => {
                        this.recheck(flight);
                        flight.sent = true;
                    },
                    holder,
                });
            // The call ends with its provider's answer, or at once when it is stopped.
            const result = await new Promise((resolve, reject) => {
                flight.stopWaiting = reject;
                running.then(resolve, reject);
            });
            this.recheck(flight);
            return result;
        } catch (error) {
            this.inFlight.delete(flight);
            if (flight.refusal === undefined && error?.code === 'core_mcp_tool_changed') {
                // Found by this very call, which says so; the tool leaves every listing.
                this.proxied.withdrawChanged(current.connector, current.toolName, error.currentDefinition);
            }
            throw atServer(flight.refusal ?? error, flight.sent === true);
        } finally {
            this.inFlight.delete(flight);
            signal?.removeEventListener('abort', stop);
        }
    }

    // The call in flight decided again: its decision, or its refusal thrown (and the call
    // stopped) once its rights are gone.
    recheck(flight) {
        if (flight.refusal) {
            throw flight.refusal;
        }
        const decision =
            this.store.view((config) => decide(config, flight.subject, flight.name, flight.input));
        if (decision.outcome === 'deny') {
            flight.refusal = goneWhileRunning(decision);
            halt(flight);
            throw flight.refusal;
        }
        return decision;
    }

    // A call the owner must approve: asks (or finds the request already asked for), waits for
    // the decision within the request limit, and runs the approved input once, only on what
    // the owner saw.
    async underApproval(subject, decision, args, event, { startedAt, signal, holder, turn }) {
        const input = structuredClone(args);
        const call = {
            accessProfileId: subject.profileId,
            accessCredentialId: subject.credentialId,
            actor: agentActor,
            originalInterface: subject.interface,
            toolName: decision.name,
            operationId: decision.operationId,
            input,
            inputFingerprint: inputFingerprint(decision.name, decision.operationId, input),
        };
        const auditEvent = eventOfSubject(subject, {
            eventId: crypto.randomUUID(),
            operationId: decision.operationId,
            metadata: { tool: decision.name, inputFingerprint: call.inputFingerprint },
        });
        if (decision.provider === 'folder') {
            let found;
            try {
                found = locate(decision.root, event.requestedPath, decision.wants);
            } catch (error) {
                // Probing paths is not free: a call refused for its path counts as any call,
                // charged for the event that records its refusal.
                if (error instanceof Refusal) {
                    event.eventId = crypto.randomUUID();
                    this.charge(decision, () => this.decideNow(subject, decision.name, args),
                                event.eventId);
                }
                throw error;
            }
            event.resolvedPath = found.resolvedPath;
            const shownPath = event.requestedPath === '' ? '.' : event.requestedPath;
            Object.assign(call, {
                targetType: 'root',
                rootId: decision.root.id,
                requestedPath: event.requestedPath,
                resolvedPath: found.resolvedPath,
                resourceIdentity: found.identity,
                // In Quorvel's own words: the path and the folder's name quoted and escaped, so
                // that neither can end its quotes and speak for Quorvel.
                summary: `${decision.title}: ${quotedName(shownPath)} in ${
                    quotedName(decision.root.name)}`,
            });
            Object.assign(auditEvent, {
                rootId: decision.root.id,
                requestedPath: event.requestedPath,
                resolvedPath: found.resolvedPath,
            });
        } else {
            Object.assign(call, {
                targetType: 'connector',
                connectorId: decision.connector.id,
                resourceId: event.resourceId,
                // In Quorvel's own words: a server's tool by its real name and its connector,
                // each quoted and escaped.
                summary: decision.provider === 'proxied' ?
                    `Run tool ${quotedName(decision.toolName)} on ${
                        quotedName(decision.connector.name)}` :
                    `${decision.title} on ${quotedName(decision.connector.name)}`,
            });
            Object.assign(
                auditEvent, { connectorId: decision.connector.id, resourceId: event.resourceId });
        }
        if (subject.transport === 'http') {
            call.summary += ' (over HTTP)';
            call.originalTransport = 'http';
        }
        const outcome = await this.approvals.callUnderApproval(call, {
            auditEvent,
            deadline: startedAt + approvalWaitOf(this.requestLimit(), this.context.knobs),
            answerBy: this.answerBy(startedAt),
            decide: (given) => this.decideNow(subject, decision.name, given),
            // Charged for the event that records the request, and settled once it is written.
            charge: () => {
                const { takeBack } = this.chargeTakingBack(
                    decision, () => this.decideNow(subject, decision.name, input),
                    auditEvent.eventId);
                return takeBack && (() => {
                    this.chargedFor.delete(auditEvent.eventId);
                    takeBack();
                });
            },
            signal,
            turn,
            run: (approval) => this.run(subject, decision, approval.input, event, {
                signal,
                holder,
                limit: this.requestLimit(),
                approved: { resolvedPath: approval.resolvedPath, identity: approval.resourceIdentity },
            }),
            Refusal,
            onRequest: (approval) => {
                this.settle(auditEvent.eventId);
                event.metadata = { ...event.metadata, approvalId: approval.id };
            },
            // A run that ends after its caller was answered (or had gone) is audited as it ends.
            onLateEnd: (ended) => this.auditLateEnd(subject, event, ended),
        });
        if (outcome.running) {
            throw new Refusal(
                'core_approval_running',
                `The approved call of request "${outcome.approval.id}" is still running. Make ` +
                    'the same call again to get its result.');
        }
        if (outcome.pending) {
            throw new Refusal(
                'core_approval_pending',
                `The owner has not yet decided on approval request "${outcome.approval.id}". ` +
                    'Make the same call again to wait for the decision, or to run under it ' +
                    'once approved.');
        }
        const metadata = outcome.collected ?
            { ...event.metadata, resultOfEarlierRun: true } :
            event.metadata;
        await this.audit(subject, { ...event, metadata, allowedOrDenied: 'allowed' });
        return outcome.result;
    }

    // The event of an approved run that ended after its caller was answered: what ran, under
    // which request, and how it ended.
    async auditLateEnd(subject, event, { error }) {
        const metadata = { ...event.metadata, endedAfterAnswer: true };
        try {
            if (error === undefined) {
                await this.audit(subject, { ...event, metadata, allowedOrDenied: 'allowed' });
            } else {
                await this.auditFailure(subject, { ...event, metadata }, error);
            }
        } catch (auditFailure) {
            process.stderr.write(
                `quorvel-core: an approved run could not be audited: ${auditFailure?.message}\n`);
        }
    }

    // The audit event of a call that ended without its result: a refusal, or, for a call the
    // policy allowed and the server received, how it ended there.
    auditFailure(subject, event, failure, error = refusalOf(failure)) {
        const ended = reachedServer(failure) ? endingsAtServer.get(error.code) : undefined;
        if (ended === undefined) {
            return this.auditRefusal(subject, event, error);
        }
        return this.audit(subject, {
            ...event,
            allowedOrDenied: 'allowed',
            metadata: {
                ...event.metadata, ...error.metadata, code: error.code, outcome: ended.outcome,
                reason: ended.reason,
            },
        });
    }

    // The one audit event and the coded answer of a call that ends without its result, whatever
    // it failed with. When even the audit log cannot take the event the agent is told so, and
    // nothing else.
    async refuse(subject, event, failure) {
        const error = refusalOf(failure);
        try {
            await this.auditFailure(subject, event, failure, error);
        } catch (auditFailure) {
            process.stderr.write(
                `quorvel-core: a tool call could not be audited: ${auditFailure?.message}\n`);
            if (isNoSpace(auditFailure)) {
                const full = refusalOf(auditFailure);
                return toolError(full.code, full.message);
            }
            return toolError('core_audit_unavailable',
                             this.store.auditUnavailable(auditFailure).message);
        }
        return toolError(error.code, error.message);
    }

    auditRefusal(subject, event, error) {
        Object.assign(event, error.details);
        return this.audit(subject, {
            ...event,
            allowedOrDenied: 'denied',
            denialReason: error.denialReason ?? denialReasons.get(error.code) ?? error.message,
            metadata: { ...event.metadata, ...error.metadata, code: error.code },
        });
    }

    // Resolves once the event is in the audit log, and then settles the charge held for it.
    // A call that came over HTTP says so in its details; the interface stays "mcp".
    audit(subject, event) {
        const written = this.appendAudit(subject, event);
        const id = event.eventId;
        if (!this.chargedFor.has(id)) {
            return written;
        }
        // An event that could not be written leaves its charge held: once this core has ended,
        // the next takes it back unless a later attempt wrote the event after all.
        return written.then(() => this.settle(id), (error) => {
            this.chargedFor.delete(id);
            throw error;
        });
    }

    // The charge held for the event `id`, if any, is settled: the event is in the audit log.
    settle(id) {
        if (this.chargedFor.delete(id)) {
            this.rates.settled(id);
        }
    }

    appendAudit(subject, event) {
        return this.store.appendAudit(eventOfSubject(subject, {
            eventId: crypto.randomUUID(),
            timestamp: new Date(this.store.clock()).toISOString(),
            ...event,
        }));
    }

    close(holder) {
        this.proxied.close(holder);
    }
}

module.exports = { AgentPipeline, agentActor };
