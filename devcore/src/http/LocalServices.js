'use strict';

// The core's local HTTP services as they run, kept to the owner's settings: the MCP endpoint
// listens exactly while MCP and its HTTP switch are on, at the configured host and port, and
// answers at the configured path. The mobile API's settings are recorded and reported, never
// served (it is always reported stopped).
//
// A change that turns the endpoint on or moves it listens at the new address before the change
// is made (prepare()), so that an address that cannot be listened at refuses the change under
// its own code and leaves everything as it was; the old listener closes once the change is made.
// A listener that closes ends its sessions, whose calls are answered and audited as withdrawn.
// Changes made by another core on the data home are taken up at the next request (reconcile()).
//
// A core the broker started is told of a socket the broker held for it in
// QUORVEL_CORE_LISTEN_FDS ("mcpHttp:4"): the endpoint listens on it when it is listening at the
// address the settings want (a client may be waiting in it), and it is closed otherwise. The
// broker is told, as events meant for it alone, which endpoints listen
// ("localServices.endpoints", whenever that changes), so that it holds them while no core runs,
// and when the endpoint becomes busy (a connection or a session) and idle again
// ("localServices.busy", "localServices.idle"), so that the core runs while it serves.
//
// Threads: node's one JavaScript thread.

const fs = require('node:fs');
const net = require('node:net');

const { LocalHttpService } = require('./LocalHttpService');
const { McpHttpEndpoint, maximumMessageBytes } = require('../agent/McpHttpEndpoint');

// How long the answers of calls withdrawn by a closing listener have to go out.
const closingGraceMilliseconds = 1000;
// How long the endpoint is idle (no connection, no session) before the broker is told.
const idleReportMilliseconds = 1000;

// The inherited listening sockets named by the environment: service → descriptor. Anything
// else in the variable is ignored.
function inheritedListeners(environment) {
    const listeners = new Map();
    for (const entry of String(environment?.QUORVEL_CORE_LISTEN_FDS ?? '').split(',')) {
        const match = /^([A-Za-z]{1,32}):([4-9]|[1-9][0-9]{1,3})$/.exec(entry);
        if (match && !listeners.has(match[1])) {
            listeners.set(match[1], Number(match[2]));
        }
    }
    return listeners;
}

function serviceUrl({ host, port, path }) {
    return `http://${net.isIPv6(host) ? `[${host}]` : host}:${port}${path}`;
}

// The MCP endpoint the settings want, or undefined while it is off.
function wantedMcp(access) {
    const mcp = access.mcp;
    return mcp.enabled && mcp.httpEnabled ? mcp.http : undefined;
}

function sameAddress(a, b) {
    return a !== undefined && b !== undefined && a.host === b.host && a.port === b.port;
}

class LocalServices {
    // `sessions`: the agents' MCP sessions; `idleMilliseconds()`: the life of an idle session.
    constructor(context, sessions, { idleMilliseconds } = {}) {
        this.context = context;
        this.endpoint = new McpHttpEndpoint(
            context, sessions, { idleMilliseconds, onActivity: () => this.activityChanged() });
        this.mcp = undefined;
        this.inherited = inheritedListeners(context.environment);
        // What the broker was last told: the endpoints' text, and whether busy.
        this.reportedEndpoints = '[]';
        this.reportedBusy = false;
        this.idleTimer = undefined;
        // Why the endpoint the settings want does not listen: {endpoint, error}.
        this.failure = undefined;
        this.reconciling = undefined;
    }

    newService() {
        return new LocalHttpService({
            authenticate: (token) => this.endpoint.authenticate(token),
            handle: (exchange) => this.endpoint.handle(exchange),
            maximumBodyBytes: maximumMessageBytes,
            onActivity: () => this.activityChanged(),
        });
    }

    // A listener at `wanted`: on the socket the broker held for it when that one listens there,
    // else a new one.
    async listenAt(wanted) {
        const fd = this.inherited.get('mcpHttp');
        this.inherited.delete('mcpHttp');
        if (fd !== undefined) {
            const service = this.newService();
            try {
                await service.listen(wanted, { fd });
                return service;
            } catch {
                // Held for an address the settings no longer want: closed, and a new one made.
            }
        }
        const service = this.newService();
        await service.listen(wanted);
        return service;
    }

    // Closes what was inherited and not taken up (the settings want no endpoint now).
    dropInherited() {
        for (const fd of this.inherited.values()) {
            try {
                fs.closeSync(fd);
            } catch {
                // not ours after all
            }
        }
        this.inherited.clear();
    }

    // Tells the broker which endpoints listen, when that changed.
    reportEndpoints() {
        const address = this.mcp?.boundAddress;
        const endpoints = address ? [{ service: 'mcpHttp', ...address }] : [];
        const text = JSON.stringify(endpoints);
        if (text !== this.reportedEndpoints) {
            this.reportedEndpoints = text;
            this.context.emitEvent?.('localServices.endpoints', { endpoints });
        }
    }

    get busy() {
        return (this.mcp?.connectionCount ?? 0) > 0 || this.endpoint.open.size > 0;
    }

    // Tells the broker when the endpoint becomes busy, and once it has been idle a moment.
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

    // Readies what the network access `access` wants: resolves with what commit() or cancel()
    // then takes, or rejects with the coded error of an address that cannot be listened at.
    async prepare(access) {
        const wanted = wantedMcp(access);
        if (wanted === undefined || sameAddress(wanted, this.mcp?.endpoint)) {
            return { wanted };
        }
        // The same port on another of this machine's addresses may collide with ourselves.
        const closed = this.mcp?.endpoint.port === wanted.port;
        if (closed) {
            this.closeMcp();
        }
        try {
            return { wanted, service: await this.listenAt(wanted) };
        } catch (error) {
            if (closed) {
                this.reconcile();
            }
            throw error;
        }
    }

    // The change `prepared` was made: the endpoint now is what it wants.
    commit({ wanted, service }) {
        this.failure = undefined;
        if (service !== undefined) {
            this.closeMcp();
            this.mcp = service;
        } else if (wanted === undefined) {
            this.closeMcp();
            this.dropInherited();
        } else {
            this.mcp.setPath(wanted.path);
        }
        this.reportEndpoints();
        this.activityChanged();
    }

    // The change `prepared` was not made.
    cancel({ service }) {
        service?.close();
        this.reconcile();
    }

    closeMcp() {
        const service = this.mcp;
        this.mcp = undefined;
        if (service === undefined) {
            return;
        }
        this.endpoint.endAll();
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
        let access;
        try {
            access = this.context.store.view((config) => config.networkAccess);
        } catch {
            return;
        }
        const wanted = wantedMcp(access);
        if (wanted === undefined) {
            this.failure = undefined;
            this.closeMcp();
            this.dropInherited();
            return;
        }
        if (sameAddress(wanted, this.mcp?.endpoint)) {
            this.mcp.setPath(wanted.path);
            return;
        }
        if (sameAddress(wanted, this.failure?.endpoint)) {
            // Tried already; a new change, or the next start, tries again.
            return;
        }
        try {
            const prepared = await this.prepare(access);
            this.commit(prepared);
        } catch (error) {
            this.failure = { endpoint: { ...wanted }, error };
        }
    }

    // The report of the local services for the state: the stored address of each, whether it
    // listens there, and why not when it should and does not.
    records(access) {
        const mcpEndpoint = access.mcp.http;
        const listening = this.mcp?.listening === true &&
            sameAddress(mcpEndpoint, this.mcp.endpoint) && wantedMcp(access) !== undefined;
        const mcpHttp = record(mcpEndpoint, listening);
        if (!listening && wantedMcp(access) !== undefined &&
            sameAddress(mcpEndpoint, this.failure?.endpoint)) {
            mcpHttp.error = this.failure.error.toResponse();
        }
        return { mcpHttp, mobileApi: record(access.mobileApi.http, false) };
    }

    close() {
        this.closeMcp();
    }
}

function record(endpoint, running) {
    const url = serviceUrl(endpoint);
    return { running, ...endpoint, url, displayUrl: url };
}

module.exports = { LocalServices, record, serviceUrl };
