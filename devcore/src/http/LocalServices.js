'use strict';

// The core's local HTTP services as they run, kept to the owner's settings: the MCP endpoint
// listens exactly while MCP and its HTTP switch are on, and the mobile API while its switch is
// on, each at its configured host and port, answering at its configured path.
//
// A change that turns a service on or moves it listens at the new address before the change
// is made (prepare()), so that an address that cannot be listened at refuses the change under
// its own code and leaves everything as it was; the old listener closes once the change is made.
// A listener that closes ends what its clients left waiting, whose calls are answered and
// audited as withdrawn. Changes made by another core on the data home are taken up at the next
// request (reconcile()).
//
// A core the broker started is told of the sockets the broker held for it in
// QUORVEL_CORE_LISTEN_FDS ("mcpHttp:4,mcpHttp:5,mobileApi:6", one for each address a service
// holds): a service listens on such a socket when it listens at an address the settings want (a
// client may be waiting in it), and the socket is closed otherwise. The connections the broker
// accepted on them before this core ran (it starts a core only once a client has sent its first
// bytes) come in QUORVEL_CORE_CONNECTION_FDS ("mcpHttp:7,mcpHttp:8"), and are served as if
// accepted here by the socket at their address, or closed with it. The broker is told, as
// events meant for it alone, which services listen
// ("localServices.endpoints", whenever that changes), so that it holds them while no core runs,
// and when they become busy (a caller's request running or waiting, an open event stream: work
// of a live token, never a stranger's connection) and idle again
// ("localServices.busy", "localServices.idle"), so that the core runs while it serves. Idle is
// said a moment after the last work, and a kept-alive connection or a session used a moment ago
// counts as work, as its client's next request is likely to follow; but once the broker asks
// the services to step aside ("localServices.yield": a client of another data home waits for
// it), only what is in flight counts (a request read and not answered, an open event stream),
// and idle is said at once, so that the other data home's core need not wait for this one.
//
// Threads: node's one JavaScript thread.

const fs = require('node:fs');
const net = require('node:net');

const { CoreError } = require('../CoreError');
const { LocalHttpService, addressesOf } = require('./LocalHttpService');

// How long the answers of calls withdrawn by a closing listener have to go out.
const closingGraceMilliseconds = 1000;
// How often, and how far apart, a port one of our listeners has just let go is tried again.
const freedPortAttempts = 40;
const freedPortRetryMilliseconds = 25;
// How long every service is idle (no connection, no session) before the broker is told.
const idleReportMilliseconds = 1000;
// How often a port held by another program is tried again: it is taken the moment it is free,
// before anyone else can, and the warning about it goes with it.
const squatRetryMilliseconds = 2000;
const squatCodes = new Set(['core_local_service_port_in_use',
                            'core_local_service_port_held_by_other_user']);

// The inherited descriptors the environment's `value` names, by service, in order: service →
// descriptors. A descriptor already in `seen` (named before, here or in another variable) is
// taken once only; anything else in the variable is ignored.
function inheritedDescriptors(value, seen) {
    const found = new Map();
    for (const entry of String(value ?? '').split(',')) {
        const match = /^([A-Za-z]{1,32}):([4-9]|[1-9][0-9]{1,3})$/.exec(entry);
        if (!match || seen.has(match[2])) {
            continue;
        }
        seen.add(match[2]);
        found.set(match[1], [...(found.get(match[1]) ?? []), Number(match[2])]);
    }
    return found;
}

function closeDescriptors(fds) {
    for (const fd of fds ?? []) {
        try {
            fs.closeSync(fd);
        } catch {
            // not ours after all
        }
    }
}

function serviceUrl({ host, port, path }) {
    return `http://${net.isIPv6(host) ? `[${host}]` : host}:${port}${path}`;
}

// Where each service's settings are kept, and when the settings want it to listen.
const settingsOf = {
    mcpHttp: {
        stored: (access) => access.mcp.http,
        wanted: (access) =>
            (access.mcp.enabled && access.mcp.httpEnabled ? access.mcp.http : undefined),
    },
    mobileApi: {
        stored: (access) => access.mobileApi.http,
        wanted: (access) => (access.mobileApi.enabled ? access.mobileApi.http : undefined),
    },
};
const serviceNames = Object.keys(settingsOf);

function sameAddress(a, b) {
    return a !== undefined && b !== undefined && a.host === b.host && a.port === b.port;
}

class LocalServices {
    // `handlers`: per service name, what serves it: {authenticate(token), handle(exchange),
    // maximumBodyBytes, subpaths, refusalBody, unauthorized, refuseBusy, outside,
    // hostRefusedAsUnauthorized (the LocalHttpService options of those names), busy() (whether
    // it holds streams open, or sessions used a moment ago), inFlight() (whether it has work
    // under way; busy() when absent), endAll() (ends what its clients left open, as its listener
    // closes), optionally endingAnswer(exchange) (answers, synchronously, a request the
    // process's end keeps from its answer)}; each handler is told of activity through the
    // `onActivity` it is given by handlerOf(onActivity).
    constructor(context, handlers) {
        this.context = context;
        this.handlers = new Map();
        for (const name of serviceNames) {
            const make = handlers[name];
            if (make !== undefined) {
                this.handlers.set(name, make(() => this.activityChanged()));
            }
        }
        // What listens, by service name.
        this.listeners = new Map();
        const seen = new Set();
        this.inherited = inheritedDescriptors(context.environment?.QUORVEL_CORE_LISTEN_FDS, seen);
        this.inheritedConnections =
            inheritedDescriptors(context.environment?.QUORVEL_CORE_CONNECTION_FDS, seen);
        this.reconciling = undefined;
        // Whether the next reconcile() tries again the ports found held by another program.
        this.retrySquatted = false;
        this.retryTimer = undefined;
        this.reportsHeld = 0;
        this.idleTimer = undefined;
        // Why a service the settings want does not listen, by name: {endpoint, error}.
        this.failures = new Map();
        // What the broker was last told: the endpoints' text, and whether busy. A core the
        // broker started with sockets it held tells it its endpoints once at the start even
        // when none listens, so that the broker lets go of a socket this core does not take;
        // and starts as busy, so that with no work it says it is idle: one started for a client
        // of a held socket (a stranger's, say) would otherwise never be let go.
        const lent = this.inherited.size > 0;
        this.reportedEndpoints = lent ? undefined : '[]';
        this.reportedBusy = lent;
        // The broker asked the services to step aside for another data home (yield()).
        this.yielding = false;
    }

    // The service `name` listens now (its LocalHttpService), or undefined.
    listener(name) {
        return this.listeners.get(name);
    }

    newService(name) {
        const handler = this.handlers.get(name);
        const knobs = this.context.knobs;
        const current = knobs?.enabled ? knobs.current() : {};
        const limits = {};
        const wait = current.httpWaitMilliseconds;
        if (Number.isInteger(wait) && wait > 0) {
            limits.waitMilliseconds = wait;
        }
        for (const [knob, limit] of [['httpParkedPerCaller', 'parkedPerCaller'],
                                     ['httpParkedInAll', 'maximumParked'],
                                     ['httpMaximumConnections', 'maximumConnections'],
                                     ['httpStrangerAnswersPerSecond',
                                      'strangerAnswersPerSecond']]) {
            if (Number.isInteger(current[knob]) && current[knob] >= 0) {
                limits[limit] = current[knob];
            }
        }
        return new LocalHttpService({
            limits,
            authenticate: (token) => handler.authenticate(token),
            handle: (exchange) => handler.handle(exchange),
            maximumBodyBytes: handler.maximumBodyBytes,
            subpaths: handler.subpaths === true,
            refusalBody: handler.refusalBody,
            unauthorized: handler.unauthorized,
            refuseBusy: handler.refuseBusy,
            outside: handler.outside,
            hostRefusedAsUnauthorized: handler.hostRefusedAsUnauthorized === true,
            onActivity: () => this.activityChanged(),
        });
    }

    // A listener of `name` at `wanted`: on the socket the broker held for it when that one
    // listens there, else a new one.
    // `justFreed`: a listener of ours at that port has just closed. When the broker started
    // this core, it still holds its own copy of a socket it lent us until it reads that we let
    // go: it is told at once, and the port tried again for a moment.
    async listenAt(name, wanted, { justFreed = false } = {}) {
        // Those held for an address the settings no longer want are closed.
        let fds = this.inherited.get(name) ?? [];
        this.inherited.delete(name);
        // Accepted by the broker on those sockets: served by the listener at their address, or
        // closed when none is there (their clients asked at an address no longer served).
        const connections = this.inheritedConnections.get(name) ?? [];
        this.inheritedConnections.delete(name);
        for (let attempt = 1; ; attempt += 1) {
            const service = this.newService(name);
            try {
                await service.listen(wanted, { fds });
                service.adopt(connections);
                return service;
            } catch (error) {
                fds = [];
                if (!justFreed || error?.code !== 'core_local_service_port_in_use' ||
                    attempt >= freedPortAttempts) {
                    closeDescriptors(connections);
                    throw error;
                }
            }
            this.reportEndpoints({ held: false });
            await new Promise((resolve) => setTimeout(resolve, freedPortRetryMilliseconds));
        }
    }

    // Closes what was inherited for `name` and not taken up (the settings want nothing there).
    dropInherited(name) {
        closeDescriptors(this.inheritedConnections.get(name));
        this.inheritedConnections.delete(name);
        closeDescriptors(this.inherited.get(name));
        this.inherited.delete(name);
    }

    // Tells the broker which services listen, when that changed; while reports are held (the
    // services are being taken up), only with `held` false.
    reportEndpoints({ held = this.reportsHeld > 0 } = {}) {
        if (held) {
            return;
        }
        const endpoints = [];
        for (const name of serviceNames) {
            for (const address of this.listeners.get(name)?.boundAddresses ?? []) {
                endpoints.push({ service: name, ...address });
            }
            // A port the settings want and another program holds is the owner's still: the
            // broker keeps it in its record, and takes it once it is free while no core runs.
            const failure = this.failures.get(name);
            if (failure !== undefined && squatCodes.has(failure.error.code)) {
                for (const { host } of addressesOf(failure.endpoint.host)) {
                    const address = { host, port: failure.endpoint.port };
                    if (net.isIP(host) !== 0 && !endpoints.some((endpoint) =>
                        endpoint.service === name && endpoint.host === host &&
                        endpoint.port === address.port)) {
                        endpoints.push({ service: name, ...address });
                    }
                }
            }
        }
        const text = JSON.stringify(endpoints);
        if (text !== this.reportedEndpoints) {
            this.reportedEndpoints = text;
            this.context.emitEvent?.('localServices.endpoints', { endpoints });
        }
    }

    get busy() {
        return this.yielding ? this.inFlight : this.holdsWork;
    }

    get holdsWork() {
        for (const [name, handler] of this.handlers) {
            if ((this.listeners.get(name)?.workCount ?? 0) > 0 || handler.busy()) {
                return true;
            }
        }
        return false;
    }

    get inFlight() {
        for (const [name, handler] of this.handlers) {
            if ((this.listeners.get(name)?.requestsInFlight ?? 0) > 0 ||
                (handler.inFlight ? handler.inFlight() : handler.busy())) {
                return true;
            }
        }
        return false;
    }

    // A client of another data home waits for the broker: from now on only what is in flight
    // keeps this core, and idle is said as soon as nothing is.
    yield() {
        this.yielding = true;
        this.activityChanged();
    }

    // Tells the broker when a service becomes busy, and once all have been idle a moment (at
    // once, when asked to step aside).
    activityChanged() {
        if (this.busy) {
            clearTimeout(this.idleTimer);
            this.idleTimer = undefined;
            if (!this.reportedBusy) {
                this.reportedBusy = true;
                this.context.emitEvent?.('localServices.busy', {});
            }
            return;
        }
        if (this.yielding && this.reportedBusy) {
            clearTimeout(this.idleTimer);
            this.idleTimer = undefined;
            this.reportedBusy = false;
            this.context.emitEvent?.('localServices.idle', {});
            return;
        }
        if (!this.reportedBusy || this.idleTimer !== undefined) {
            return;
        }
        this.idleTimer = setTimeout(() => {
            this.idleTimer = undefined;
            if (!this.busy && this.reportedBusy) {
                this.reportedBusy = false;
                this.context.emitEvent?.('localServices.idle', {});
            }
        }, idleReportMilliseconds);
        this.idleTimer.unref();
    }

    // What each service should be under `access`: [{name, wanted}], wanted undefined for off.
    plan(access) {
        return [...this.handlers.keys()].map(
            (name) => ({ name, wanted: settingsOf[name].wanted(access) }));
    }

    // Readies what the network access `access` wants of the services it changes: those whose
    // settings differ from `from` (the access before the change), or the service `only`. A
    // service the change leaves as it was is not looked at, so that a port squatted under one
    // service never refuses a change of the other; one switched off needs nothing. Resolves
    // with what commit() or cancel() then takes, or rejects with the coded error of an address
    // that cannot be listened at.
    async prepare(access, { only, from } = {}) {
        const all = this.plan(access);
        const before = from === undefined ? undefined : this.plan(from);
        const plans = all.filter(({ name, wanted }) => {
            if (only !== undefined) {
                return name === only;
            }
            const was = before?.find((entry) => entry.name === name)?.wanted;
            return before === undefined || JSON.stringify(was) !== JSON.stringify(wanted);
        });
        const on = all.filter(({ wanted }) => wanted !== undefined);
        for (const { name, wanted } of plans) {
            const other = wanted === undefined ? undefined :
                on.find((entry) => entry.name !== name && entry.wanted.port === wanted.port);
            if (other !== undefined) {
                const [first, second] =
                    serviceNames.indexOf(other.name) < serviceNames.indexOf(name) ?
                        [other.name, name] : [name, other.name];
                throw new CoreError(
                    'core_local_service_port_in_use',
                    `Port ${wanted.port} is already that of the ${displayName(first)}. ` +
                    `Choose another port for the ${displayName(second)}.`);
            }
        }
        // "localhost" and the loopback addresses are held by the same listeners: the listener
        // stays, and is named anew.
        const moving = plans.filter(
            ({ name, wanted }) => wanted !== undefined &&
                this.listeners.get(name)?.servesAt(wanted) !== true);
        // A port one of our own listeners holds would collide with ourselves: that listener is
        // closed first, and the settings listened to again should the change fail.
        let closed = false;
        const freed = new Set();
        for (const [name, service] of [...this.listeners]) {
            if (moving.some(({ wanted }) => wanted.port === service.endpoint?.port) &&
                !on.some((plan) => plan.name === name && service.servesAt(plan.wanted))) {
                freed.add(service.endpoint.port);
                this.close(name);
                closed = true;
            }
        }
        const opened = [];
        try {
            for (const plan of moving) {
                opened.push({
                    ...plan,
                    service: await this.listenAt(
                        plan.name, plan.wanted, { justFreed: freed.has(plan.wanted.port) }),
                });
            }
        } catch (error) {
            for (const { service } of opened) {
                service.close();
            }
            if (closed) {
                this.reconcile();
            }
            throw error;
        }
        return plans.map((plan) => opened.find((entry) => entry.name === plan.name) ?? plan);
    }

    // The change `prepared` was made: every service now is what it wants.
    commit(prepared) {
        for (const { name, wanted, service } of prepared) {
            this.failures.delete(name);
            if (service !== undefined) {
                this.close(name);
                this.listeners.set(name, service);
            } else if (wanted === undefined) {
                this.close(name);
                this.dropInherited(name);
            } else {
                this.listeners.get(name)?.setEndpoint(wanted);
            }
        }
        this.reportEndpoints();
        this.activityChanged();
    }

    // The change `prepared` was not made.
    cancel(prepared) {
        for (const { service } of prepared) {
            service?.close();
        }
        this.reconcile();
    }

    close(name) {
        const service = this.listeners.get(name);
        this.listeners.delete(name);
        if (service === undefined) {
            return;
        }
        this.handlers.get(name).endAll();
        service.close(closingGraceMilliseconds);
        this.reportEndpoints();
    }

    // Makes what listens match the stored settings (after a start, or a change another core
    // made); resolves once it does, or once it has failed (the failure is then reported).
    reconcile() {
        this.reconciling ??= this.reconcileNow().finally(() => {
            this.reconciling = undefined;
        });
        return this.reconciling;
    }

    async reconcileNow() {
        const retry = this.retrySquatted;
        this.retrySquatted = false;
        let access;
        try {
            access = this.context.store.view((config) => config.networkAccess);
        } catch {
            return;
        }
        // The broker is told once every service is what the settings want: a report that
        // names one service only would have it let go of the socket it holds for another.
        this.reportsHeld += 1;
        try {
            for (const { name, wanted } of this.plan(access)) {
                await this.reconcileService(access, name, wanted, retry);
            }
        } finally {
            this.reportsHeld -= 1;
        }
        this.reportEndpoints();
        this.activityChanged();
        this.retrySquattedLater();
    }

    // While a port the settings want is held by another program, tries it again every few
    // seconds; the state's clients are told when that changes what they were shown.
    retrySquattedLater() {
        const squatted = [...this.failures.values()].some(({ error }) => squatCodes.has(error.code));
        if (!squatted) {
            clearTimeout(this.retryTimer);
            this.retryTimer = undefined;
            return;
        }
        if (this.retryTimer !== undefined) {
            return;
        }
        this.retryTimer = setTimeout(() => {
            this.retryTimer = undefined;
            const before = this.failureText();
            this.retrySquatted = true;
            this.reconcile().then(() => {
                if (this.failureText() !== before) {
                    this.context.emitEvent?.('state.changed', {});
                }
            });
        }, squatRetryMilliseconds);
        this.retryTimer.unref();
    }

    failureText() {
        return JSON.stringify([...this.failures].map(
            ([name, { endpoint, error }]) => [name, endpoint, error.code, error.message]));
    }

    async reconcileService(access, name, wanted, retry = false) {
        if (wanted === undefined) {
            this.failures.delete(name);
            this.close(name);
            this.dropInherited(name);
            return;
        }
        const current = this.listeners.get(name);
        if (current?.servesAt(wanted)) {
            current.setEndpoint(wanted);
            return;
        }
        const failure = this.failures.get(name);
        if (sameAddress(wanted, failure?.endpoint) &&
            !(retry && squatCodes.has(failure.error.code))) {
            // Tried already; a new change, or the next start, tries again (a squatted port,
            // every few seconds).
            return;
        }
        try {
            this.commit(await this.prepare(access, { only: name }));
        } catch (error) {
            this.failures.set(name, { endpoint: { ...wanted }, error });
        }
    }

    // The report of one service for the state: its stored address, whether it listens there,
    // and why not when it should and does not.
    recordOf(access, name) {
        const stored = settingsOf[name].stored(access);
        const wanted = settingsOf[name].wanted(access);
        const service = this.listeners.get(name);
        const listening = service?.listening === true && sameAddress(stored, service.endpoint) &&
            wanted !== undefined;
        const shown = record(stored, listening);
        const failure = this.failures.get(name);
        if (!listening && wanted !== undefined && sameAddress(stored, failure?.endpoint)) {
            shown.error = failure.error.toResponse();
            // A security matter, not a setting's: the owner is offered to revoke what was sent.
            for (const key of ['heldByUid', 'heldByPid', 'heldByExecutable']) {
                if (failure.error[key] !== undefined) {
                    shown[key] = failure.error[key];
                }
            }
        }
        return shown;
    }

    // The report of the local services for the state.
    records(access) {
        return {
            mcpHttp: this.recordOf(access, 'mcpHttp'),
            mobileApi: this.recordOf(access, 'mobileApi'),
        };
    }

    // The core is about to end (it was asked to): no connection is kept for a next request.
    stopTaking() {
        for (const service of this.listeners.values()) {
            service.stopTaking();
        }
    }

    // The process ends now: each request still unanswered is told so, in its service's form
    // (`endingAnswer(exchange)` of its handler), before the connections go with the process.
    coreEnding() {
        for (const [name, service] of this.listeners) {
            const answer = this.handlers.get(name).endingAnswer;
            if (answer !== undefined) {
                service.endNow(answer);
            }
        }
    }

    closeAll() {
        clearTimeout(this.retryTimer);
        this.retryTimer = undefined;
        for (const name of [...this.listeners.keys()]) {
            this.close(name);
        }
    }
}

function displayName(name) {
    return name === 'mcpHttp' ? 'MCP endpoint' : 'mobile API';
}

function record(endpoint, running) {
    const url = serviceUrl(endpoint);
    return { running, ...endpoint, url, displayUrl: url };
}

module.exports = { LocalServices, record, serviceUrl };
