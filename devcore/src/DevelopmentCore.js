'use strict';

// One run of the development core: the line protocol with the broker on standard input and
// output, the handshake, and the dispatch of each request to its method.
//
// Lifecycle: waiting for the handshake → ready (after "core.ready") or refused (the handshake
// failed; every later request is answered "core_not_authenticated"). The process ends when its
// input ends, on "core.shutdown", or on the terminate test knob.
//
// Threads: everything runs on Node's one JavaScript thread. State changes are synchronous, so a
// request's change is on disk before its response is written; only the methods that wait for
// the EventKit agent, and replies held back by the delay knob, answer later, in any order.

const crypto = require('./LazyCrypto');
const { CoreError } = require('./CoreError');
const { dataHomeFailure } = require('./store/DiskFailure');
const { coreMethodNames } = require('./CoreMethodNames');
const { MethodRegistry } = require('./MethodRegistry');
const { Params, isPlainObject } = require('./Params');
const { StateStore } = require('./store/StateStore');
const { SecretStore } = require('./store/SecretStore');
const { LogoStore } = require('./store/LogoStore');
const { TestKnobs } = require('./TestKnobs');
const { wellFormedJson } = require('./WellFormed');
const { nestsDeeperThan, readerMaximumDepth } = require('./Nesting');
const { AgentApprovals } = require('./agent/awaiting/AgentApprovals');
const { approvalLifetimeMilliseconds } = require('./records/ApprovalRecords');
const { expireLapsed, nextLapse, settleLapsed } = require('./methods/OperationMethods');
const { makeDueRuns } = require('./methods/ScheduleMethods');
const { protocolVersion } = require('./methods/CoreMethods');
const { recordMissingFolderIdentities } = require('./methods/RootMethods');
const { digest, toolDefinition } = require('./catalogue/McpTools');
const { ServerPool } = require('./agent/providers/ServerPool');

// The least time between two announcements of events appended to the audit log alone.
const auditAnnouncementMilliseconds = 1000;

const methodGroups = [
    require('./methods/CoreMethods'),
    require('./methods/AccessMethods'),
    require('./methods/RootMethods'),
    require('./methods/WorkspaceMethods'),
    require('./methods/CredentialMethods'),
    require('./methods/NetworkMethods'),
    require('./methods/OperationMethods'),
    require('./methods/ScheduleMethods'),
    require('./methods/AppleMethods'),
    require('./methods/ConnectorMethods'),
    require('./methods/OutsideServiceMethods'),
    require('./methods/SetupMethods'),
    require('./methods/McpMethods'),
    // The agent path's ways in that are core methods. The sessions' group makes the pipeline and
    // the sessions the command group takes over, so it comes first.
    require('./agent/transports/McpServeMethods'),
    require('./agent/transports/CliCommandMethods'),
    // Served over the local HTTP layer: the MCP endpoint takes the sessions made above.
    require('./http/LocalServiceMethods'),
];

// The broker refuses a core line longer than this and ends the core; a result that would not
// fit is answered with an error instead.
const maximumLineBytes = 16 * 1024 * 1024;
const auditFields = [
    'rootId', 'requestedPath', 'resolvedPath', 'connectorId', 'operationId', 'resourceId',
    'accessProfileId', 'accessCredentialId', 'metadata'
];
const knownMethods = new Set(coreMethodNames);
// How long a local MCP server that no call uses is kept running.
const serverIdleMilliseconds = 5 * 60 * 1000;
// The core's methods that answer of the program, not of the data home.
const stateFreeMethods = new Set(['core.ping', 'core.capabilities']);

// Whether the handshake's token is the bootstrap token, in a time that depends on the bootstrap
// token's length alone, never on where the two differ. Written here rather than taken from
// node:crypto, which a start would otherwise load for this alone (LazyCrypto.js).
function isBootstrapToken(token, bootstrapToken) {
    // Past the end of a shorter token, charCodeAt is NaN, which XOR takes as 0; the lengths
    // differ then, and that alone makes the difference.
    let difference = token.length ^ bootstrapToken.length;
    for (let index = 0; index < bootstrapToken.length; index += 1) {
        difference |= token.charCodeAt(index) ^ bootstrapToken.charCodeAt(index);
    }
    return difference === 0;
}

// The answer to a request whose client has left before its turn came: nothing of it was done.
// The broker drops it, as it drops anything for a client that is gone.
function clientGone() {
    return new CoreError(
        'core_client_gone', 'The client that sent the request has left; nothing was done.');
}

class DevelopmentCore {
    // output(line): writes one line; exit(status): ends the process. readAhead(): hands
    // glance() and then receive() every line already waiting on the input, each glanced at
    // once and received only after the request under way (see main.js).
    constructor({
        environment, bootstrapToken, dataHome, addon, output, exit, clock, readAhead = () => {},
    }) {
        this.environment = environment;
        // From the broker's descriptor (main.js), or else as a test gives it.
        this.bootstrapToken = bootstrapToken ?? environment.QUORVEL_CORE_BOOTSTRAP_TOKEN;
        this.dataHome = dataHome;
        this.addon = addon;
        this.output = output;
        this.exit = exit;
        this.store = new StateStore(dataHome, { clock });
        this.knobs = new TestKnobs(dataHome);
        this.phase = 'handshake';
        this.stateOpen = false;
        // Requests of an async method not answered yet, and who waits for there to be none.
        this.unanswered = 0;
        this.answeredAll = [];
        this.readAhead = readAhead;
        // The clients whose disconnect is read and whose earlier requests may still wait for
        // their turn, how many of their requests wait on a timer (the delay knob), and which of
        // those have had their disconnect's turn.
        this.leaving = new Set();
        this.delayed = new Map();
        this.disconnected = new Set();
        this.registry = new MethodRegistry();
        const context = {
            store: this.store,
            addon,
            dataHome,
            // What the broker handed the core at birth (the local services' held sockets).
            environment,
            secrets: new SecretStore(dataHome),
            logos: new LogoStore(dataHome),
            knobs: this.knobs,
            // For the methods that change the state after answering later.
            audit: (transaction, request) =>
                transaction.audit(this.auditEvent(transaction, request)),
            // Tells every app at once that the state changed outside its own requests.
            emitEvent: (event, payload) => this.writeEvent(event, payload),
            // A change method run for a caller that is not a client of the broker (a person
            // over the mobile API), as perform() runs it: `guard(transaction)` checks the
            // caller's rights again inside the transaction, just before the change, and may
            // return what finishes it (`finish(result, transaction)`, before the audit).
            runChange: (method, params, request, guard) =>
                this.runChange(method, params, request, guard),
            // An error in the words and code the caller is told.
            codedFailure: (error) => this.codedFailure(error),
        };
        // The local MCP servers agents reach, owned by the core and ended with it.
        this.serverPool = new ServerPool({
            definitionOf: { digest, toolDefinition },
            audit: (event) => this.store.appendAudit(event).catch((error) => {
                process.stderr.write(`quorvel-core: an audit event was not written: ${error}\n`);
            }),
            idleMilliseconds: () => this.serverIdleTime(),
        });
        context.serverPool = this.serverPool;
        context.agentApprovals = new AgentApprovals({
            store: this.store,
            emitEvent: context.emitEvent,
            lifetime: () => this.approvalLifetime(),
        });
        for (const group of methodGroups) {
            group.register(this.registry, context);
        }
        this.mcpSessions = context.mcpSessions;
        this.mobileApi = context.mobileApi;
        this.mcpHttpEndpoint = context.mcpHttpEndpoint;
        this.localServices = context.localServices;
        this.cliCommands = context.cliCommands;
        this.agentApprovals = context.agentApprovals;
        // Every app shows the state live, whichever client or agent changed it: each change is
        // announced, a burst of them once. The audit log is part of the state an app shows (an
        // agent's first allowed call completes the owner's setup, say), but agents append to it
        // at any rate: that is announced at most once a second, the last of a burst included.
        this.changeAnnounced = false;
        this.auditAnnouncement = undefined;
        this.auditAnnouncementOwed = false;
        this.lapseTimer = undefined;
        this.store.onChanged(() => {
            this.settleAtNextLapse();
            this.announceChange();
        });
        this.store.onAudited(() => this.announceAudited());
    }

    announceChange() {
        if (this.changeAnnounced) {
            return;
        }
        this.changeAnnounced = true;
        setImmediate(() => {
            this.changeAnnounced = false;
            if (this.phase === 'ready') {
                this.writeEvent('state.changed', {});
            }
        });
    }

    announceAudited() {
        if (this.auditAnnouncement !== undefined) {
            this.auditAnnouncementOwed = true;
            return;
        }
        this.announceChange();
        this.auditAnnouncement = setTimeout(() => {
            this.auditAnnouncement = undefined;
            if (this.auditAnnouncementOwed) {
                this.auditAnnouncementOwed = false;
                this.announceAudited();
            }
        }, auditAnnouncementMilliseconds);
        // Owes nothing that should keep an ending core alive.
        this.auditAnnouncement.unref();
    }

    // Settles what lapses when it lapses, not at the next request: readers that change nothing
    // (a phone's list, its event stream, the desktop's) then see a request expire at its time.
    // `retryMilliseconds`: the least wait, after a settling that failed (a full disk, say).
    settleAtNextLapse(retryMilliseconds = 0) {
        clearTimeout(this.lapseTimer);
        this.lapseTimer = undefined;
        let next;
        try {
            next = nextLapse(this.store);
        } catch {
            return;
        }
        if (!Number.isFinite(next)) {
            return;
        }
        // Timers take at most some 24 days; a lapse further off is looked at again in an hour.
        const wait = Math.min(
            Math.max(retryMilliseconds, next - this.store.clock()) + 5, 60 * 60 * 1000);
        this.lapseTimer = setTimeout(() => {
            this.lapseTimer = undefined;
            try {
                settleLapsed(this.store);
                this.settleAtNextLapse();
            } catch (error) {
                process.stderr.write(`quorvel-core: what lapsed could not be settled: ${error}\n`);
                this.settleAtNextLapse(5000);
            }
        }, wait);
        this.lapseTimer.unref();
    }

    // How long a local MCP server no call uses is kept running; the test knob may shorten it.
    serverIdleTime() {
        const configured =
            this.knobs.enabled ? this.knobs.current().mcpServerIdleMilliseconds : undefined;
        return Number.isInteger(configured) && configured > 0 ? configured :
                                                                 serverIdleMilliseconds;
    }

    // How long an agent's approval request stays open; the test knob may shorten it.
    approvalLifetime() {
        const configured =
            this.knobs.enabled ? this.knobs.current().approvalLifetimeMilliseconds : undefined;
        return Number.isInteger(configured) && configured > 0 ? configured :
                                                                 approvalLifetimeMilliseconds;
    }

    // One line of input, as soon as it is read and before the requests read earlier are all
    // done: a client that left is known at once, so that none of what it asked before it left
    // is carried out when its turn comes (after a wait for another core's change, say). The
    // broker relays a client's requests before its disconnect, and nothing of it after.
    glance(line) {
        if (this.phase !== 'ready' || !line.includes('"client.disconnect"')) {
            return;
        }
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            return;
        }
        if (isPlainObject(message) && message.type === 'request' &&
            message.method === 'client.disconnect' && typeof message.client_id === 'string') {
            this.leaving.add(message.client_id);
        }
    }

    // Whether the client that sent `request` has left.
    clientLeft(request) {
        return request.clientId !== undefined && request.method !== 'client.disconnect' &&
            this.leaving.has(request.clientId);
    }

    // Refuses `request` when its client has left, looking at the input first when the request
    // waited for another core meanwhile. Called under the lock, before anything is changed.
    refuseIfClientLeft(request) {
        if (this.store.lock.waited) {
            this.readAhead();
        }
        if (this.clientLeft(request)) {
            throw clientGone();
        }
    }

    // One line of input, without its line feed.
    receive(line) {
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            message = undefined;
        }
        if (this.phase === 'handshake') {
            this.handshake(message);
            return;
        }
        if (!isPlainObject(message) || message.type !== 'request' ||
            typeof message.id !== 'string' || message.id === '') {
            // Nothing to answer to: without an id no response can be paired with it.
            return;
        }
        this.request(message);
    }

    handshake(message) {
        this.phase = 'refused';
        const expected = this.bootstrapToken;
        if (!isPlainObject(message) || message.type !== 'handshake' ||
            message.protocol !== protocolVersion) {
            this.refuse('The first message to the core must be a protocol 2 handshake.');
            return;
        }
        if (typeof expected !== 'string' || expected === '') {
            this.refuse('The core was started without a bootstrap token.');
            return;
        }
        if (typeof message.token !== 'string' || !isBootstrapToken(message.token, expected)) {
            this.refuse('The handshake token does not match the core\'s bootstrap token.');
            return;
        }
        let integrityReady = false;
        try {
            if (this.addon.isLoaded) {
                // Only the signed broker may start a core that holds the addon's secrets.
                this.addon.call('verifyBrokerParent');
            }
            integrityReady = this.loadStateIntegrity();
        } catch (error) {
            this.refuse(error.message);
            return;
        }
        // The state is opened now, and else at each request until it opens: a state file that
        // cannot be read, or a full disk, is the answer to each request, under its own code,
        // rather than a refused handshake, which every client could only report as a core that
        // did not start.
        this.openState();
        this.phase = 'ready';
        this.writeEvent('core.ready', { pid: process.pid });
        if (integrityReady) {
            this.writeEvent('state.integrityReady', { data_home: this.dataHome });
        }
    }

    // Opens the state unless it is open; throws what stands in the way.
    ensureStateOpen() {
        if (this.stateOpen) {
            return;
        }
        this.store.open();
        this.store.transaction(recordMissingFolderIdentities);
        this.stateOpen = true;
        this.localServices.reconcile();
        this.settleAtNextLapse();
    }

    // ensureStateOpen() at the start, where what stands in the way is told at the first request.
    openState() {
        try {
            this.ensureStateOpen();
        } catch (error) {
            process.stderr.write(`quorvel-core: the state is not open yet: ${error.message}\n`);
        }
    }

    // The state-integrity record of this data home, made on first use. A keychain that cannot
    // be reached leaves the core running without it; the reason goes to standard error.
    loadStateIntegrity() {
        if (!this.addon.isLoaded) {
            return false;
        }
        try {
            const material = this.addon.call('loadStateIntegrityMaterial', this.dataHome);
            if (material.initialized !== true) {
                this.addon.call('markStateIntegrityInitialized', this.dataHome);
            }
            return true;
        } catch (error) {
            process.stderr.write(
                `quorvel-core: state-integrity record unavailable: ${error.message}\n`);
            return false;
        }
    }

    refuse(message) {
        this.write({
            protocol: protocolVersion,
            type: 'response',
            id: 'handshake',
            ok: false,
            error: { code: 'core_handshake_refused', message }
        });
    }

    request(message) {
        const request = {
            id: message.id,
            method: message.method,
            params: message.params,
            clientKind: typeof message.client_kind === 'string' ? message.client_kind : 'desktop',
            clientId: typeof message.client_id === 'string' ? message.client_id : undefined,
        };
        if (this.phase !== 'ready') {
            this.respondError(
                request.id,
                new CoreError('core_not_authenticated', 'The core has not accepted a handshake.'));
            return;
        }
        if (typeof request.method !== 'string') {
            this.respondError(
                request.id, new CoreError('core_invalid_request', 'The request names no method.'));
            return;
        }
        if (message.protocol !== protocolVersion) {
            this.respondError(
                request.id,
                new CoreError('core_invalid_request', 'The request is not of protocol 2.'));
            return;
        }
        const knobs = this.knobs.enabled ? this.knobs : undefined;
        const delay = knobs ? knobs.delay(request.method) : 0;
        if (delay > 0 && request.clientId !== undefined) {
            const client = request.clientId;
            this.delayed.set(client, (this.delayed.get(client) ?? 0) + 1);
            setTimeout(() => {
                const left = this.delayed.get(client) - 1;
                if (left === 0) {
                    this.delayed.delete(client);
                }
                this.perform(request, knobs);
                if (left === 0 && this.disconnected.has(client)) {
                    this.disconnected.delete(client);
                    this.leaving.delete(client);
                }
            }, delay);
        } else if (delay > 0) {
            setTimeout(() => this.perform(request, knobs), delay);
        } else {
            this.perform(request, knobs);
        }
    }

    perform(request, knobs) {
        if (this.clientLeft(request)) {
            this.respondError(request.id, clientGone());
            return;
        }
        const failure = knobs?.failure(request.method);
        if (failure) {
            this.respondError(request.id, new CoreError(failure.code, failure.message));
            return;
        }
        if (knobs && request.method.startsWith('test.')) {
            this.testMethod(request);
            return;
        }
        if (request.method === 'client.disconnect') {
            // A client left: its session ends with it, and its commands are withdrawn.
            if (request.clientId !== undefined) {
                this.mcpSessions.close(request.clientId);
                this.cliCommands.withdraw(request.clientId);
                this.forgetLeaving(request.clientId);
            }
            this.respond(request.id, null);
            return;
        }
        if (request.method === 'localServices.yield' && request.clientId === undefined) {
            // The broker's own: a client of another data home waits for it.
            this.localServices.yield();
            this.respond(request.id, null);
            return;
        }
        if (request.method === 'core.shutdown') {
            this.respond(request.id, null);
            this.exit(0);
            return;
        }
        const entry = this.registry.get(request.method);
        if (!entry) {
            this.respondError(
                request.id,
                knownMethods.has(request.method) ?
                    new CoreError(
                        'core_not_implemented',
                        `"${request.method}" is not implemented in the development core.`) :
                    new CoreError('core_unknown_method', 'The core has no method of that name.'));
            return;
        }
        try {
            if (entry.kind === 'async') {
                this.ensureStateOpen();
                const params = new Params(request.params);
                const work = entry.handler(params, request);
                params.finish();
                const pending = work();
                this.unanswered += 1;
                pending.then(
                    (result) => this.respond(request.id, result),
                    (error) => this.respondError(request.id, error))
                    .finally(() => {
                        this.unanswered -= 1;
                        if (this.unanswered === 0) {
                            for (const wake of this.answeredAll.splice(0)) {
                                wake();
                            }
                        }
                    });
                return;
            }
            let result;
            try {
                this.ensureStateOpen();
                settleLapsed(this.store);
                result = this.store.transaction((transaction) => {
                    this.refuseIfClientLeft(request);
                    expireLapsed(transaction);
                    makeDueRuns(transaction);
                    this.agentApprovals.tidy(transaction);
                    const params = new Params(request.params);
                    // A reader is given the state as it stands: nothing of it is copied.
                    const value = entry.handler(
                        params, entry.kind === 'read' ? transaction.current : transaction,
                        request);
                    params.finish();
                    if (entry.kind === 'change') {
                        transaction.audit(this.auditEvent(transaction, request));
                    }
                    return value;
                });
            } catch (error) {
                if (entry.kind !== 'read') {
                    throw error;
                }
                result = this.readRegardless(entry, request, error);
            }
            this.respond(request.id, result);
        } catch (error) {
            this.respondError(request.id, error);
        }
    }

    // Once a client's disconnect has had its turn, no request of it is left to refuse but those
    // the delay knob holds.
    forgetLeaving(client) {
        if (this.delayed.has(client)) {
            this.disconnected.add(client);
        } else {
            this.leaving.delete(client);
        }
    }

    runChange(method, given, request, guard) {
        const entry = this.registry.get(method);
        if (entry?.kind !== 'change') {
            throw new Error(`${method} is not a change`);
        }
        this.ensureStateOpen();
        settleLapsed(this.store);
        return this.store.transaction((transaction) => {
            expireLapsed(transaction);
            makeDueRuns(transaction);
            this.agentApprovals.tidy(transaction);
            const finish = guard?.(transaction);
            const params = new Params(given);
            const value = entry.handler(params, transaction, request);
            params.finish();
            finish?.(value, transaction);
            transaction.audit(this.auditEvent(transaction, request));
            return value;
        });
    }

    // A read whose transaction failed for what keeps the core from writing or from reading its
    // state: the owner can still read. On a full disk (where not even the lock can be written)
    // the state is read as it stands on disk, without the lock, the housekeeping or a change
    // another core left unfinished; the core's own methods that need no state (ping,
    // capabilities) answer whatever the state files hold. Anything else is the read's failure.
    readRegardless(entry, request, failure) {
        const read = (state) => {
            const params = new Params(request.params);
            const value = entry.handler(params, state, request);
            params.finish();
            return value;
        };
        if (failure instanceof CoreError && failure.code === 'core_disk_full') {
            const now = this.store.clock();
            return this.store.view((config, operations, history) => read({
                config,
                operations,
                history,
                now,
                nowIso: new Date(now).toISOString(),
            }));
        }
        if (failure instanceof CoreError && stateFreeMethods.has(request.method)) {
            return read(undefined);
        }
        throw failure;
    }

    // The broker is gone (its line ended, as after a crash): so are all its clients, whose
    // calls are withdrawn as at their own disconnect, so that nothing they waited for stays in
    // the owner's Inbox, asked for by nobody.
    clientsGone() {
        this.mcpSessions.closeAll();
        this.cliCommands.withdrawAll();
    }

    // The process ends (main.js): what clients were told and hold is kept for the next core,
    // which the broker starts for the next client. Synchronous, as the end allows.
    ending() {
        this.mobileApi?.coreEnding();
        this.mcpHttpEndpoint?.coreEnding();
        this.localServices?.coreEnding();
    }

    // The core was asked to end (its input ended, or a signal): it keeps no connection of its
    // local services for another request, so that what comes next waits for the next core.
    stopping() {
        this.localServices?.stopTaking();
    }

    // Resolves once every request read so far is answered, or after `limitMilliseconds`.
    answered(limitMilliseconds) {
        if (this.unanswered === 0) {
            return Promise.resolve();
        }
        return new Promise((resolve) => {
            const timer = setTimeout(resolve, limitMilliseconds);
            this.answeredAll.push(() => {
                clearTimeout(timer);
                resolve();
            });
        });
    }

    auditEvent(transaction, request) {
        const event = {
            eventId: crypto.randomUUID(),
            timestamp: transaction.nowIso,
            actor: request.actor ?? 'owner',
            interface: request.clientKind,
            action: request.method,
            allowedOrDenied: 'allowed',
        };
        for (const field of auditFields) {
            const value = transaction.auditDetails?.[field];
            if (value !== undefined && value !== null) {
                event[field] = value;
            }
        }
        if (request.auditMetadata !== undefined) {
            event.metadata = { ...(event.metadata ?? {}), ...request.auditMetadata };
        }
        return event;
    }

    testMethod(request) {
        try {
            const params = new Params(request.params);
            if (request.method === 'test.emitEvent') {
                const event = params.identifier('event');
                const payload = params.object('payload');
                params.finish();
                this.writeEvent(event, payload);
                this.respond(request.id, null);
            } else if (request.method === 'test.terminate') {
                const status = params.optionalInteger('status', 0, 255) ?? 1;
                params.finish();
                this.exit(status);
            } else {
                throw new CoreError('core_unknown_method', 'The core has no method of that name.');
            }
        } catch (error) {
            this.respondError(request.id, error);
        }
    }

    respond(id, result) {
        const response = {
            protocol: protocolVersion,
            type: 'response',
            id,
            ok: true,
            result: result === undefined ? null : result
        };
        // What a local server sends is bounded where it comes in (Nesting.js); this stops
        // anything else before the broker would refuse the line.
        if (nestsDeeperThan(response, readerMaximumDepth)) {
            this.respondError(
                id,
                new CoreError(
                    'core_response_too_deep', 'The result nests deeper than the core can send.'));
            return;
        }
        const line = wellFormedJson(response);
        if (Buffer.byteLength(line, 'utf8') > maximumLineBytes) {
            this.respondError(
                id,
                new CoreError(
                    'core_response_too_large', 'The result is larger than the core can send.'));
            return;
        }
        this.output(line);
    }

    codedFailure(error) {
        // A failure of the disk in Quorvel's words, whichever step met it.
        const failure = dataHomeFailure(error, this.dataHome);
        return failure instanceof CoreError ?
            failure :
            new CoreError('core_internal_error', `The development core failed: ${error.message}`);
    }

    respondError(id, error) {
        const coded = this.codedFailure(error);
        this.write({
            protocol: protocolVersion,
            type: 'response',
            id,
            ok: false,
            error: coded.toResponse()
        });
    }

    writeEvent(event, payload) {
        this.write({ protocol: protocolVersion, type: 'event', event, payload });
    }

    // Every line the core writes passes here or through respond(): each is well-formed, as
    // the broker reads it (see WellFormed.js), and nests no deeper than it reads. Errors are
    // shallow, so only an event can be too deep: it is left out, and standard error says so.
    write(message) {
        if (nestsDeeperThan(message, readerMaximumDepth)) {
            process.stderr.write(`quorvel-core: a ${message.type} nested too deep was not sent\n`);
            return;
        }
        this.output(wellFormedJson(message));
    }
}

module.exports = { DevelopmentCore };
