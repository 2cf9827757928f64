'use strict';

// The core's local HTTP layer, which its local services (the MCP endpoint; the mobile API) are
// served on. A request reaches a service only after passing, in this order:
//   1. bounds: headers of at most 16 KiB that arrive within a few seconds; at most 256
//      connections that have sent nothing (past that the oldest of them are cut, each only
//      once it has had half a second to send its first bytes), and 1,024 in all (a request on
//      a connection past that is answered busy, and its connection closed after the answer; far
//      past it a newcomer is answered busy at once); a connection whose request has begun to
//      arrive is never cut for another;
//   2. Host and Origin: one Host header (400 for more, as RFC 9112 asks), which names the bound
//      address (or "localhost", for a loopback address) with the bound port, and an Origin
//      header, when there is one, is the service's own origin; otherwise 403 (a wrong Host, for a
//      service that tells strangers nothing, the answer of a request without a token), before
//      anything else is looked at, so that no web page reaches the service through a name of
//      its own that resolves to this machine;
//   3. the path: the service's path exactly, or below it for a service of several resources (a
//      query is ignored); otherwise 404, once the token below passed (a service may answer a
//      few paths of its own outside it, to anyone);
//   4. a bearer token ("Authorization: Bearer <token>") that the service resolves to its caller;
//      otherwise 401 with "WWW-Authenticate: Bearer" (and, for a service that says why, the
//      RFC 6750 error in the challenge and the code and sentence in the body), an answer made
//      once, the body never read and the connection closed. A request refused here or at step 2
//      is answered once the callers' requests of its moment have had their turns, so that a
//      stranger's crowd gets only the time the callers leave, and at most 256 such answers are
//      given a second (the rest wait for the next), so that a crowd that asks again as soon as
//      it is answered cannot keep the core busy;
//   5. the caller's turn: at most 16 requests of a caller run at a time, and 64 of all callers;
//      one past that waits for its turn, in order among its caller's, the waiting callers
//      taking turns. At most 1,024 wait, each at most 30 s; one past that, or whose wait is
//      over, gets the service's busy answer (429 with "Retry-After", in the service's form: to
//      each request's own id, for the MCP endpoint). What counts is work, never a connection: a
//      kept-alive connection between requests is nobody's, a request that only holds its
//      connection open (an event stream) gives its turn back (Exchange.release()), and so does
//      one that waits for a person (Exchange.park(): at most 64 of a caller and 256 in all),
//      which takes a turn again, first in its caller's line, when it has work again;
//   6. the body: at most the service's limit (413 past it), each part arriving within a few
//      seconds of the last, and the whole request within 30 s (the connection is cut otherwise).
// No CORS header is ever sent. Every refusal with a body carries the refusal's code, in the
// service's own form (a JSON-RPC error whose message starts with the code, by default).
//
// Threads: node's one JavaScript thread; the service's handler runs there and answers through
// the exchange it is given, once.
//
// Requests of the same moment (those one look at the sockets found) are served together, in one
// synchronous run once every one of them has been read, as the lines of one read of the broker's
// pipe are: the state is looked at once for all of them, after the last of them arrived, so
// nothing sent after a change is decided before it, and their agents' calls share one append to
// the audit log. Each request served on its own would look at the state files and append on its
// own, several times what the rest of a folder read costs.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const { CoreError } = require('../CoreError');
const { wellFormedJson } = require('../WellFormed');
const { leadingIdOf, maximumLookBytes } = require('./LeadingId');
const { otherUserAt, ownProgramAt } = require('./PortHolders');

const defaultLimits = {
    maximumHeaderBytes: 16 * 1024,
    headersMilliseconds: 5000,
    silenceMilliseconds: 5000,
    // A whole request, body included: a client that sends a byte every few seconds is never
    // silent for long, and is cut all the same.
    requestMilliseconds: 30000,
    keepAliveMilliseconds: 5000,
    // Connections are bounded for memory and descriptors, not for work (turns bound that): a
    // stock client with 600 calls in flight holds more than a thousand, some kept alive.
    maximumConnections: 4096,
    maximumSilentConnections: 256,
    // How long a connection may have sent nothing before a crowd past the bound above may cost
    // it its place: bytes a client wrote as it connected have been read by then.
    silentGraceMilliseconds: 500,
    // Refusals of requests that no live token stands behind, answered each second: a crowd
    // that asks again as soon as it is answered asks only as fast as it is answered, so past
    // this the rest wait for the next second, holding nothing but their connections.
    strangerAnswersPerSecond: 256,
    requestsPerCaller: 16,
    requestsAtOnce: 64,
    // As many as there may be connections: a burst a host sends on fresh connections all waits.
    waitingPerCaller: 4096,
    maximumWaiting: 4096,
    waitMilliseconds: 30000,
    // Requests parked while a person decides (Exchange.park()): they hold no turn, only memory.
    parkedPerCaller: 64,
    maximumParked: 256,
    retryAfterSeconds: 1,
};

const loopbackHosts = new Set(['127.0.0.1', '::1', 'localhost']);

function isLoopback(host) {
    return loopbackHosts.has(host.toLowerCase()) || (net.isIPv4(host) && host.startsWith('127.'));
}

// The addresses an endpoint listens at ({host, required}, in the order taken). A client may
// resolve "localhost", or a loopback address it was given by name, to either loopback address
// (Debian's hosts file maps "localhost" to ::1 as well), and a port left free on one of them is
// any user's to listen at, and to receive the agents' tokens there: a loopback endpoint, and one
// on every IPv4 address, holds its port on 127.0.0.1 and ::1 alike. The address named must
// listen; the other only where this computer has it (a machine without IPv6 has no ::1 for
// anyone to take).
function addressesOf(host) {
    const loopback = isLoopback(host);
    if (!loopback && host !== '0.0.0.0') {
        return [{ host, required: true }];
    }
    const named = host.toLowerCase() === 'localhost' ? '127.0.0.1' : host;
    const addresses = [{ host: named, required: true }];
    for (const other of loopback ? ['127.0.0.1', '::1'] : ['::1']) {
        if (other !== named) {
            addresses.push({ host: other, required: false });
        }
    }
    return addresses;
}

// What an endpoint's listeners are, whatever name it goes by: endpoints of the same key are
// served by the same sockets.
function addressKey({ host, port }) {
    return `${addressesOf(host).map((address) => address.host).sort().join(' ')} ${port}`;
}

// Errors of an address this computer does not have, or a family it does not speak.
const unavailableCodes = new Set(['EADDRNOTAVAIL', 'EAFNOSUPPORT']);

function hostPart(host) {
    return net.isIPv6(host) ? `[${host}]` : host;
}

// A Host header's name and port ({name, port}, the name in lower case and an IPv6 address
// without brackets, port 80 when none is written), or undefined for one that is not of that form.
function hostOf(value) {
    const match = /^(\[[0-9a-f:.]+\]|[^\s:[\]/?#@]+)(?::(\d{1,5}))?$/i.exec(value ?? '');
    if (!match) {
        return undefined;
    }
    return { name: match[1].replace(/^\[|\]$/g, '').toLowerCase(), port: Number(match[2] ?? 80) };
}

function hostHeaderCount(rawHeaders) {
    let count = 0;
    for (let index = 0; index < rawHeaders.length; index += 2) {
        if (rawHeaders[index].length === 4 && rawHeaders[index].toLowerCase() === 'host') {
            count += 1;
        }
    }
    return count;
}

// Whether a Host header names the endpoint: its address (or "localhost", for a loopback
// address) with its port. An endpoint bound to every address takes any address of this machine
// written as a number, never a name, which a web page could make resolve here.
function namesEndpoint(host, { host: bound, port }) {
    if (host === undefined || host.port !== port) {
        return false;
    }
    if (bound === '0.0.0.0' || bound === '::') {
        return net.isIP(host.name) !== 0 || host.name === 'localhost';
    }
    return host.name === bound.toLowerCase() || (isLoopback(bound) && host.name === 'localhost');
}

// The JSON-RPC error body a refusal carries by default: the code first, then the sentence; to
// the id the first bytes of the body show (`start`, of a body refused before it was read whole).
function rpcRefusalBody(code, message, start) {
    return JSON.stringify({
        jsonrpc: '2.0',
        id: start === undefined ? null : leadingIdOf(start),
        error: { code: -32000, message: `${code}: ${message}` },
    });
}

// What a failure to listen means to the owner, under its own code.
function listenFailure(error, { host, port }) {
    const address = `${hostPart(host)}:${port}`;
    switch (error?.code) {
    case 'EADDRINUSE': {
        const stranger = otherUserAt(port);
        if (stranger !== undefined) {
            const taken = new CoreError(
                'core_local_service_port_held_by_other_user',
                `Another user of this computer (uid ${stranger}) holds port ${port} on ${host}. ` +
                'Programs set up for this address send that user\'s program their requests ' +
                'and tokens: revoke the credentials they use here, and choose another port.');
            taken.heldByUid = stranger;
            return taken;
        }
        // A program of the owner's own may as well be one that collects what agents send: it
        // is named, so that the owner can tell.
        const program = ownProgramAt(port);
        if (program !== undefined) {
            const named = program.executable === undefined ? '' :
                `, ${JSON.stringify(program.executable.slice(0, 512))}`;
            const inUse = new CoreError(
                'core_local_service_port_in_use',
                `Port ${port} on ${host} is in use by another program of yours (pid ` +
                `${program.pid}${named}). If you did not start it, it receives what agents send ` +
                'to this address: revoke the credentials they use here. Choose another port.');
            inUse.heldByPid = program.pid;
            if (program.executable !== undefined) {
                inUse.heldByExecutable = program.executable.slice(0, 512);
            }
            return inUse;
        }
        return new CoreError(
            'core_local_service_port_in_use',
            `Port ${port} on ${host} is in use by another program. Choose another port.`);
    }
    case 'EACCES':
        return new CoreError(
            'core_local_service_port_refused',
            `This computer does not let Quorvel listen on port ${port}. Choose a port from 1024 ` +
            'up.');
    case 'EADDRNOTAVAIL':
    case 'ENOTFOUND':
    case 'EAI_AGAIN':
    case 'EAI_NONAME':
        return new CoreError(
            'core_local_service_host_unavailable',
            `The host ${host} is not an address of this computer, so nothing can listen at ` +
            `${address}.`);
    default:
        return new CoreError(
            'core_local_service_unavailable',
            `Quorvel could not listen at ${address}: ${error?.message ?? String(error)}.`);
    }
}

class LocalHttpService {
    // `authenticate(token)`: the caller a bearer token stands for (an object with a `key` that
    // names it for the bounds), or undefined for a token the service does not know.
    // `handle(exchange)`: answers one request that passed every check (see Exchange).
    // `maximumBodyBytes`: the largest body a request may carry.
    // `onActivity()`: a connection came or went, or the callers' work (workCount) changed.
    // `subpaths`: the service answers below its path too (Exchange.subpath says where).
    // `refusalBody(code, message)`: the body of a refusal, in the service's own form.
    // `unauthorized(hadToken)`: why a request without a live token is refused ({code, message},
    // said in the challenge and the body), or undefined for a bare 401.
    // `refuseBusy(exchange, headers)`: answers a request that cannot have its turn now with 429 and
    // `headers`; by default a refusal of the service's own form.
    // `outside(path, method, token)`: the answer ({status, body}, the body as JSON) to a request
    // at a path that is not the service's, once its Host and Origin passed; undefined leaves it
    // the layer's 404. `token()` says what its Authorization header is (see tokenOf()).
    // `hostRefusedAsUnauthorized`: a Host that does not name the endpoint is answered as a
    // request without a token is, so that the answer tells a stranger nothing of the service.
    constructor({
        authenticate, handle, maximumBodyBytes, limits = {}, onActivity = () => {},
        subpaths = false, refusalBody = rpcRefusalBody, unauthorized = () => undefined,
        refuseBusy = undefined, outside = () => undefined, hostRefusedAsUnauthorized = false,
    }) {
        this.hostRefusedAsUnauthorized = hostRefusedAsUnauthorized;
        this.authenticate = authenticate;
        this.subpaths = subpaths;
        this.refusalBody = refusalBody;
        this.unauthorized = unauthorized;
        this.busyAnswer = refuseBusy;
        this.outside = outside;
        this.onActivity = onActivity;
        this.handle = handle;
        this.maximumBodyBytes = maximumBodyBytes;
        this.limits = { ...defaultLimits, ...limits };
        // One server per address held (see addressesOf()).
        this.servers = [];
        this.endpoint = undefined;
        this.sockets = new Set();
        // The connections that have sent no request yet, oldest first.
        this.unproven = new Set();
        // Per caller key: the requests it has running, and those waiting for their turn, in
        // the order the callers take turns.
        this.running = new Map();
        this.runningCount = 0;
        this.waiting = new Map();
        this.waitingCount = 0;
        // Per caller key: its requests parked while a person decides.
        this.parked = new Map();
        this.parkedCount = 0;
        // The open connections that have carried a live token's request.
        this.callerConnections = 0;
        this.pumpScheduled = false;
        this.trimTimer = undefined;
        // The requests read since the last of them were served: [request, response].
        this.arrived = [];
        // Requests of the moment without a live token, waiting for their answer
        // (refuseStranger()).
        this.strangers = [];
        // The second the strangers' answers are counted in, and how many it has had.
        this.strangerSecond = { start: -Infinity, answered: 0 };
        this.strangerTimer = undefined;
        // The answers to them, made once: by whether a token was sent.
        this.unauthorizedAnswers = new Map();
        // The exchanges handed to the service and not yet ended.
        this.exchanges = new Set();
        // The core is ending (stopTaking()): no connection is kept for another request.
        this.stopping = false;
    }

    get listening() {
        return this.servers.length > 0 &&
            (this.stopping || this.servers.every((server) => server.listening));
    }

    // The number of connections open now.
    get connectionCount() {
        return this.sockets.size;
    }

    // The callers' requests running or waiting for their turn now, and the connections that
    // have carried a live token's request and are still open (a client that keeps one alive
    // sends its next request on it, and must find it served): the service's work. A connection
    // that has sent nothing, or no live token, is no work of anyone's.
    get workCount() {
        return this.runningCount + this.waitingCount + this.callerConnections;
    }

    // The requests read and not yet answered: running, waiting for their turn, parked for a
    // person, or read a moment ago and about to be served. Kept-alive connections are none.
    get requestsInFlight() {
        return this.runningCount + this.waitingCount + this.parkedCount + this.arrived.length;
    }

    // The addresses listened at ([{host, port}], each host an IP address); kept as the core ends
    // (stopTaking()), when a lent socket no longer accepts but is still where the service is.
    get boundAddresses() {
        const addresses = [];
        for (const server of this.servers) {
            const address = server.quorvelAddress;
            if (address && typeof address === 'object') {
                addresses.push({ host: address.address, port: address.port });
            }
        }
        return addresses;
    }

    // Listens at {host, port, path}, on every address the endpoint holds (addressesOf());
    // resolves once listening at all of them, or rejects with the coded error of the first that
    // cannot be listened at (nothing listens then). `fds`: inherited listening sockets, each
    // taken for the address it listens at; one at an address not wanted is closed.
    async listen(endpoint, { fds = [] } = {}) {
        const wanted = addressesOf(endpoint.host).map((address) => ({ ...address }));
        // Set first: a client waiting in an inherited socket may be read before the rest listen.
        this.endpoint = { ...endpoint };
        try {
            for (const fd of fds) {
                let server;
                try {
                    server = await this.serverOn({ fd, exclusive: true }, fd);
                } catch {
                    continue;
                }
                const address = server.address();
                const at = wanted.find((entry) => entry.server === undefined &&
                    address?.port === endpoint.port && address?.address === entry.host);
                if (at === undefined) {
                    server.close();
                } else {
                    at.server = server;
                }
            }
            for (const address of wanted) {
                if (address.server !== undefined) {
                    continue;
                }
                try {
                    address.server = await this.serverOn(
                        { host: address.host, port: endpoint.port, exclusive: true });
                } catch (error) {
                    if (!address.required && unavailableCodes.has(error?.code)) {
                        continue;
                    }
                    throw listenFailure(error, { host: address.host, port: endpoint.port });
                }
            }
        } catch (error) {
            this.endpoint = undefined;
            for (const { server } of wanted) {
                server?.close();
            }
            throw error;
        }
        this.servers = wanted.filter(({ server }) => server !== undefined)
            .map(({ server }) => server);
    }

    // A server listening with `handle`; rejects with node's error. `fd`: the inherited socket
    // the handle names, closed when node cannot take it (it is still ours then).
    serverOn(handle, fd) {
        const server = http.createServer({
            maxHeaderSize: this.limits.maximumHeaderBytes,
            headersTimeout: this.limits.headersMilliseconds,
            // Receiving the request only: a long answer, such as a call waiting for the owner, is
            // not the client's slowness.
            requestTimeout: this.limits.requestMilliseconds,
            keepAliveTimeout: this.limits.keepAliveMilliseconds,
            connectionsCheckingInterval: 1000,
            noDelay: true,
        });
        server.on('connection', (socket) => this.connected(socket));
        server.on('request', (request, response) => {
            // A whole request's headers came: the connection is no longer a stranger's silence.
            const socket = request.socket;
            this.unproven.delete(socket);
            socket.quorvelRequests = (socket.quorvelRequests ?? 0) + 1;
            response.once('close', () => {
                socket.quorvelRequests -= 1;
            });
            this.arrive(request, response);
        });
        server.on('clientError', (error, socket) => {
            if (socket.writable && !socket.destroyed) {
                const status = error?.code === 'HPE_HEADER_OVERFLOW'      ? 431 :
                               error?.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? 408 :
                                                                            400;
                socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\n` +
                           'Connection: close\r\nContent-Length: 0\r\n\r\n');
            }
            socket.destroy();
        });
        return new Promise((resolve, reject) => {
            const failed = (error) => {
                server.close();
                if (fd !== undefined) {
                    // Not a socket node could take: it was never wrapped, so it is still ours.
                    try {
                        fs.closeSync(fd);
                    } catch {
                        // gone already
                    }
                }
                reject(error);
            };
            server.once('error', failed);
            server.listen(handle, () => {
                server.off('error', failed);
                server.on('error', () => {});
                server.quorvelAddress = server.address();
                server.quorvelLent = fd !== undefined;
                resolve(server);
            });
        });
    }

    // Serves connections accepted before this core ran (by the broker, which held the sockets
    // and them until their first bytes came) as if accepted here, each by the server listening
    // at the address it was made to (or on every address at its port). A descriptor that is
    // not such a connection, or one made to an address no longer listened at, is closed.
    adopt(fds) {
        for (const fd of fds) {
            let socket;
            try {
                socket = new net.Socket({ fd, readable: true, writable: true });
            } catch {
                try {
                    fs.closeSync(fd);
                } catch {
                    // gone already
                }
                continue;
            }
            const local = socket.localAddress;
            const port = socket.localPort;
            const at = (server) => server.listening && server.quorvelAddress?.port === port;
            const server =
                this.servers.find((entry) => at(entry) && entry.quorvelAddress.address === local) ??
                this.servers.find((entry) => at(entry) &&
                    ['::', '0.0.0.0'].includes(entry.quorvelAddress.address));
            if (local === undefined || server === undefined) {
                socket.destroy();
                continue;
            }
            socket.setNoDelay(true);
            server.emit('connection', socket);
        }
    }

    // Whether the listener holds `{host, port}` already ("localhost" and the loopback addresses
    // hold the same sockets), so that the endpoint may be named so without new ones.
    servesAt(wanted) {
        return this.endpoint !== undefined && wanted !== undefined &&
            addressKey(wanted) === addressKey(this.endpoint);
    }

    // Takes a new path, or a new name of its address (see servesAt()): the listener stays.
    setEndpoint({ host, port, path }) {
        this.endpoint = { ...this.endpoint, host, port, path };
    }

    // Stops listening at once. Connections between requests end at once too; the rest are
    // given `graceMilliseconds` to write the answers of what their requests were waiting for,
    // which the service withdrew, and are then cut.
    close(graceMilliseconds = 0) {
        const servers = this.servers;
        this.servers = [];
        this.endpoint = undefined;
        this.strangers = [];
        clearTimeout(this.strangerTimer);
        this.strangerTimer = undefined;
        if (servers.length === 0) {
            return;
        }
        for (const server of servers) {
            server.close();
            server.closeIdleConnections();
        }
        const sockets = [...this.sockets];
        this.sockets.clear();
        const cut = () => {
            for (const socket of sockets) {
                socket.destroy();
            }
        };
        if (graceMilliseconds > 0) {
            setTimeout(cut, graceMilliseconds).unref();
        } else {
            cut();
        }
    }

    // The core is ending: each answer from now on closes its connection, and a listener the
    // broker lent accepts no more (the broker's copy of it keeps a new connection waiting for
    // the next core), so that a client's next request goes to the next core rather than to one
    // that ends under it. A connection kept alive between requests stays: cut now, a request
    // its client sends on it at that moment would be lost, while it is answered if it comes. A
    // listener of the core's own keeps accepting, so that a request is answered, not refused.
    stopTaking() {
        this.stopping = true;
        for (const server of this.servers) {
            if (server.quorvelLent && server.listening) {
                // Not http.Server's close(), which also cuts the connections between requests.
                net.Server.prototype.close.call(server);
            }
        }
        for (const exchange of this.exchanges) {
            exchange.response.shouldKeepAlive = false;
        }
        for (const queue of this.waiting.values()) {
            for (const turn of queue) {
                turn.response.shouldKeepAlive = false;
            }
        }
    }

    // The process ends now: every request read and not answered, running, waiting for its turn
    // or parked, is answered by `answer(exchange)`, which must write synchronously (what it
    // writes reaches the socket before the process is gone). A client told why retries; one
    // whose connection is only cut cannot tell a core's end from a lost answer.
    endNow(answer) {
        const pending = [...this.exchanges];
        for (const [request, response] of this.arrived.splice(0)) {
            pending.push(new Exchange(this, request, response, undefined, undefined));
        }
        for (const queue of this.waiting.values()) {
            for (const turn of queue) {
                if (turn.exchange === undefined) {
                    pending.push(new Exchange(
                        this, turn.request, turn.response, turn.caller, turn.subpath));
                }
            }
        }
        for (const exchange of pending) {
            const { response } = exchange;
            if (response.writableEnded || response.destroyed) {
                continue;
            }
            response.shouldKeepAlive = false;
            try {
                answer(exchange);
            } catch {
                response.destroy();
            }
        }
    }

    // A new connection. Those that have sent nothing yet are bounded apart, so that a crowd of
    // silent connections (anyone's: the layer does not know who they are before a request)
    // cannot keep a caller's connection out: past the bound, the oldest silent ones are let go,
    // once each has had a moment to show its first bytes. A connection whose request has begun
    // to arrive is never cut for another. Past the bound of all connections a newcomer is
    // answered, not cut: its request gets the service's busy answer, and the connection closes
    // after it; only far past that bound is a newcomer answered busy before it is read.
    connected(socket) {
        this.sockets.add(socket);
        this.unproven.add(socket);
        socket.quorvelSince = performance.now();
        socket.on('close', () => {
            this.sockets.delete(socket);
            this.unproven.delete(socket);
            this.onActivity();
        });
        if (this.sockets.size > 2 * this.limits.maximumConnections) {
            const body = this.refusalBody(
                'core_http_busy', 'Quorvel has as many connections as it takes. Try again in a moment.');
            socket.end('HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n' +
                       `Retry-After: ${this.limits.retryAfterSeconds}\r\nConnection: close\r\n` +
                       `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
            socket.destroySoon?.();
            return;
        }
        if (this.sockets.size > this.limits.maximumConnections) {
            socket.quorvelOver = true;
        }
        if (this.unproven.size > this.limits.maximumSilentConnections) {
            this.trimSilentLater();
        }
        this.onActivity();
    }

    // Looks at the silent connections once those there now have had their moment, just after
    // the bytes that came meanwhile were read (a look at the sockets comes before it).
    trimSilentLater() {
        if (this.trimTimer !== undefined) {
            return;
        }
        this.trimTimer = setTimeout(() => setImmediate(() => {
            this.trimTimer = undefined;
            this.trimSilent();
        }), this.limits.silentGraceMilliseconds);
        this.trimTimer.unref();
    }

    // Lets the oldest connections that have sent nothing go, down to the bound; one younger than
    // its moment is looked at again later.
    trimSilent() {
        const silent = [...this.unproven].filter((socket) => socket.bytesRead === 0);
        let excess = silent.length - this.limits.maximumSilentConnections;
        const now = performance.now();
        for (const socket of silent) {
            if (excess <= 0) {
                return;
            }
            if (now - socket.quorvelSince < this.limits.silentGraceMilliseconds) {
                this.trimSilentLater();
                return;
            }
            socket.destroy();
            excess -= 1;
        }
    }

    // `start`: the first bytes of the body, of one refused before it was read whole.
    refuse(response, status, code, message, headers = {}, start = undefined) {
        const body = this.refusalBody(code, message, start);
        response.writeHead(status, {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
            ...headers,
        });
        response.end(body);
    }

    // Serves the request with the others of its moment: once node has handed over every request
    // whose bytes the look at the sockets found, before it looks again.
    arrive(request, response) {
        this.arrived.push([request, response]);
        if (this.arrived.length === 1) {
            setImmediate(() => this.serveArrived());
        }
    }

    serveArrived() {
        const arrived = this.arrived;
        this.arrived = [];
        for (const [request, response] of arrived) {
            // A client that went away meanwhile asked for nothing that ran.
            if (!response.destroyed && !request.socket.destroyed) {
                this.serve(request, response);
            }
        }
        this.answerStrangers();
    }

    serve(request, response) {
        const endpoint = this.endpoint;
        if (!endpoint) {
            request.socket.destroy();
            return;
        }
        // RFC 9112: more than one Host is a bad request (node keeps only the first).
        if (hostHeaderCount(request.rawHeaders) > 1) {
            response.writeHead(400, { 'Content-Length': 0, Connection: 'close' });
            response.end();
            return;
        }
        const host = hostOf(request.headers.host);
        if (!namesEndpoint(host, endpoint)) {
            this.refuseStranger(request, response, this.hostRefusedAsUnauthorized ?
                () => this.refuseUnauthorized(response, false) :
                () => this.refuse(response, 403, 'core_http_host_refused',
                                  'The Host header does not name this endpoint.',
                                  { Connection: 'close' }));
            return;
        }
        const origin = request.headers.origin;
        if (origin !== undefined) {
            const match = /^http:\/\/([^/?#]+)$/i.exec(origin);
            const from = match ? hostOf(match[1]) : undefined;
            if (from?.name !== host.name || from?.port !== host.port) {
                this.refuseStranger(request, response, () => this.refuse(
                    response, 403, 'core_http_origin_refused',
                    'Requests from web pages are not served.', { Connection: 'close' }));
                return;
            }
        }
        const path = (request.url ?? '').split('?')[0];
        const subpath = subpathOf(path, endpoint.path, this.subpaths);
        if (subpath === undefined) {
            const answer = this.outside(path, request.method, () => this.tokenOf(request));
            if (answer !== undefined) {
                const body = JSON.stringify(answer.body);
                response.writeHead(answer.status, {
                    'Content-Type': 'application/json',
                    'Content-Length': Buffer.byteLength(body),
                    'Cache-Control': 'no-store',
                    Connection: 'close',
                });
                response.end(body);
                return;
            }
        }
        let caller;
        try {
            caller = this.callerOf(request.headers.authorization);
        } catch (error) {
            // The state cannot be read: the caller is not refused, it cannot be served now.
            this.refuse(response, 503, error?.code ?? 'core_internal_error',
                        error?.message ?? 'The request could not be answered.');
            return;
        }
        // Without a live token, a request is answered alike at every path, so that the path
        // (the mobile API's, say) tells a stranger nothing; and its connection is not kept.
        if (caller === undefined) {
            const hadToken = request.headers.authorization !== undefined;
            this.refuseStranger(request, response,
                                () => this.refuseUnauthorized(response, hadToken));
            return;
        }
        if (subpath === undefined) {
            this.refuse(response, 404, 'core_http_not_found', 'Nothing is served at this path.');
            return;
        }
        const socket = request.socket;
        if (this.stopping) {
            response.shouldKeepAlive = false;
        }
        if (socket.quorvelCaller !== true) {
            socket.quorvelCaller = true;
            this.callerConnections += 1;
            socket.once('close', () => {
                this.callerConnections -= 1;
                this.onActivity();
            });
        }
        const turn = { request, response, caller, subpath, timer: undefined, gone: undefined };
        const key = caller.key;
        if (socket.quorvelOver === true) {
            // Past the bound of connections: answered, and the connection not kept.
            response.shouldKeepAlive = false;
            this.refuseBusy(turn);
            return;
        }
        if (!this.waiting.has(key) && this.mayRun(key)) {
            this.run(turn);
        } else {
            this.wait(turn);
        }
    }

    // A request that no live token stands behind is answered once the callers' requests of
    // its moment have had their turns (serveArrived()): a stranger's crowd gets what the
    // callers leave, and its answers (made once, its body never read) cost it little.
    // `answer()` answers it.
    refuseStranger(request, response, answer) {
        this.strangers.push({ request, response, answer });
    }

    answerStrangers() {
        const now = performance.now();
        const second = this.strangerSecond;
        if (now - second.start >= 1000) {
            second.start = now;
            second.answered = 0;
        }
        const room = Math.max(0, this.limits.strangerAnswersPerSecond - second.answered);
        for (const { request, response, answer } of this.strangers.splice(0, room)) {
            if (!response.destroyed && !request.socket.destroyed && !response.headersSent) {
                answer();
                second.answered += 1;
            }
        }
        if (this.strangers.length > 0 && this.strangerTimer === undefined) {
            this.strangerTimer = setTimeout(() => {
                this.strangerTimer = undefined;
                this.answerStrangers();
            }, Math.max(1, 1000 - (now - second.start)));
            // Strangers keep no core running.
            this.strangerTimer.unref();
        }
    }

    // What the request's Authorization header is: 'none' sent, 'live' (the service knows its
    // caller), 'refused' (it does not), or 'unknown' (the service cannot tell now).
    tokenOf(request) {
        const authorization = request.headers.authorization;
        if (authorization === undefined) {
            return 'none';
        }
        try {
            return this.callerOf(authorization) === undefined ? 'refused' : 'live';
        } catch {
            return 'unknown';
        }
    }

    refuseUnauthorized(response, hadToken) {
        let made = this.unauthorizedAnswers.get(hadToken);
        if (made === undefined) {
            made = this.unauthorizedAnswer(hadToken);
            this.unauthorizedAnswers.set(hadToken, made);
        }
        response.writeHead(401, made.headers);
        response.end(made.body);
    }

    // The answer to a request without a live token ({headers, body}), the same every time.
    unauthorizedAnswer(hadToken) {
        const reason = this.unauthorized(hadToken);
        if (reason === undefined) {
            return {
                headers: { 'WWW-Authenticate': 'Bearer', 'Content-Length': 0, Connection: 'close' },
                body: undefined,
            };
        }
        // RFC 6750: a request that sent no token is told no error code, only what to send.
        const quoted = (text) => `"${text.replace(/["\\]/g, '\\$&')}"`;
        const challenge = hadToken ?
            `Bearer error="invalid_token", error_description=${quoted(reason.message)}` :
            `Bearer error_description=${quoted(reason.message)}`;
        const body = Buffer.from(this.refusalBody(reason.code, reason.message));
        return {
            headers: {
                'Content-Type': 'application/json',
                'Content-Length': body.length,
                'WWW-Authenticate': challenge,
                'Cache-Control': 'no-store',
                Connection: 'close',
            },
            body,
        };
    }

    mayRun(key) {
        return this.runningCount < this.limits.requestsAtOnce &&
            (this.running.get(key) ?? 0) < this.limits.requestsPerCaller;
    }

    // Gives `exchange` one of its caller's turns.
    holdTurn(exchange) {
        const key = exchange.caller.key;
        this.running.set(key, (this.running.get(key) ?? 0) + 1);
        this.runningCount += 1;
        this.onActivity();
        exchange.giveBack = () => {
            const left = this.running.get(key) - 1;
            if (left === 0) {
                this.running.delete(key);
            } else {
                this.running.set(key, left);
            }
            this.runningCount -= 1;
            this.pumpLater();
            this.onActivity();
        };
    }

    // A parked exchange wants a turn again: at once when its caller has one free, else first in
    // its caller's line (it came before everything waiting there), with no time limit: what a
    // person let run is not refused for the time the person took. `resume()` once it has it.
    retake(exchange, resume) {
        const key = exchange.caller.key;
        if (!this.waiting.has(key) && this.mayRun(key)) {
            this.holdTurn(exchange);
            resume();
            return;
        }
        const turn = {
            request: exchange.request, response: exchange.response, caller: exchange.caller,
            exchange, resume, timer: undefined, gone: undefined,
        };
        exchange.queuedTurn = turn;
        const queue = this.waiting.get(key);
        if (queue === undefined) {
            this.waiting.set(key, [turn]);
        } else {
            queue.unshift(turn);
        }
        this.waitingCount += 1;
        this.onActivity();
    }

    // Runs the request now, as one of its caller's turns (or gives a parked exchange its turn
    // back).
    run(turn) {
        if (turn.exchange !== undefined) {
            turn.exchange.queuedTurn = undefined;
            this.holdTurn(turn.exchange);
            turn.resume();
            return;
        }
        const { request, response, caller, subpath } = turn;
        const exchange = new Exchange(this, request, response, caller, subpath);
        this.holdTurn(exchange);
        this.exchanges.add(exchange);
        response.on('close', () => {
            this.exchanges.delete(exchange);
            exchange.release();
            exchange.end();
        });
        // Handled in this same run, with the rest of its moment's requests (see above).
        let handled;
        try {
            handled = this.handle(exchange);
        } catch (error) {
            handled = Promise.reject(error);
        }
        Promise.resolve(handled)
            .catch((error) => {
                if (!response.headersSent) {
                    this.refuse(response, 500, 'core_internal_error',
                                'The request could not be answered.');
                } else {
                    response.destroy();
                }
                process.stderr.write(`quorvel-core: a local HTTP request failed: ${error}\n`);
            });
    }

    // Keeps the request until its caller's turn comes, within the bounds of waiting.
    wait(turn) {
        const key = turn.caller.key;
        const queue = this.waiting.get(key);
        if ((queue?.length ?? 0) >= this.limits.waitingPerCaller ||
            this.waitingCount >= this.limits.maximumWaiting) {
            this.refuseBusy(turn);
            return;
        }
        if (queue === undefined) {
            this.waiting.set(key, [turn]);
        } else {
            queue.push(turn);
        }
        this.waitingCount += 1;
        this.onActivity();
        turn.timer = setTimeout(() => {
            this.unqueue(turn);
            this.refuseBusy(turn);
        }, this.limits.waitMilliseconds);
        // A client that leaves while it waits withdraws the request: nothing of it runs.
        turn.gone = () => this.unqueue(turn);
        turn.response.once('close', turn.gone);
    }

    unqueue(turn) {
        const key = turn.caller.key;
        const queue = this.waiting.get(key);
        const at = queue?.indexOf(turn) ?? -1;
        if (at < 0) {
            return;
        }
        queue.splice(at, 1);
        if (queue.length === 0) {
            this.waiting.delete(key);
        }
        this.waitingCount -= 1;
        clearTimeout(turn.timer);
        if (turn.gone !== undefined) {
            turn.response.off('close', turn.gone);
        }
        this.onActivity();
    }

    // Gives the places freed in this run to those waiting, all at once after it, so that the
    // requests let in together are served together (see above).
    pumpLater() {
        if (this.waitingCount === 0 || this.pumpScheduled) {
            return;
        }
        this.pumpScheduled = true;
        setImmediate(() => {
            this.pumpScheduled = false;
            this.pump();
        });
    }

    // The waiting callers take turns: one request each, in the order they have waited, round
    // after round while there is room.
    pump() {
        for (;;) {
            let served = false;
            for (const key of [...this.waiting.keys()]) {
                if (this.runningCount >= this.limits.requestsAtOnce) {
                    return;
                }
                if (!this.mayRun(key)) {
                    continue;
                }
                const turn = this.waiting.get(key)[0];
                this.unqueue(turn);
                // To the back of the line, behind the callers that have not had this round's turn.
                const rest = this.waiting.get(key);
                if (rest !== undefined) {
                    this.waiting.delete(key);
                    this.waiting.set(key, rest);
                }
                if (turn.exchange === undefined && (!this.endpoint || turn.response.destroyed ||
                                                    turn.request.socket.destroyed)) {
                    continue;
                }
                served = true;
                this.run(turn);
            }
            if (!served) {
                return;
            }
        }
    }

    // A request that cannot have its turn now: the service's busy answer, with when to try again.
    refuseBusy({ request, response, caller, subpath }) {
        if (response.destroyed || response.headersSent) {
            return;
        }
        const exchange = new Exchange(this, request, response, caller, subpath);
        response.on('close', () => exchange.end());
        const headers = { 'Retry-After': String(this.limits.retryAfterSeconds) };
        const answer = this.busyAnswer ?? ((refused, given) => refused.refuse(
            429, 'core_http_busy',
            'Quorvel has as many requests of this credential as it takes at once. Try again in ' +
            'a moment.', given));
        Promise.resolve()
            .then(() => answer(exchange, headers))
            .catch(() => exchange.refuse(429, 'core_http_busy', 'Try again in a moment.', headers));
    }

    // The caller of an Authorization header, or undefined; throws what keeps the service from
    // telling.
    callerOf(authorization) {
        const match = /^Bearer +([\x21-\x7e]{1,1024})$/i.exec(authorization ?? '');
        if (!match) {
            return undefined;
        }
        return this.authenticate(match[1]) ?? undefined;
    }
}

// Where below the service's path `path` is: '' at the path itself, '/…' below it (a service of
// several resources only), undefined elsewhere. A path that ends in "/" is taken as written.
function subpathOf(path, servicePath, subpaths) {
    if (path === servicePath) {
        return '';
    }
    const base = servicePath.endsWith('/') ? servicePath.slice(0, -1) : servicePath;
    if (subpaths && path.startsWith(`${base}/`)) {
        return path.slice(base.length);
    }
    return undefined;
}

// One request that passed the layer's checks, handed to the service.
//   caller: what authenticate() returned; method, headers; subpath: where below the service's
//   path it asks ('' at the path itself); query: its query (URLSearchParams); body(): the body, read within
//   the bounds (resolves with a Buffer, or with undefined once the request was refused: `refusal`
//   then says with what, or once the client went);
//   onEnd(listener): the listener runs once when the exchange ends, answered or not (the client
//   went away, or the service closed): what the request left waiting is withdrawn there.
class Exchange {
    constructor(service, request, response, caller, subpath) {
        this.service = service;
        this.request = request;
        this.response = response;
        this.caller = caller;
        this.method = request.method;
        this.headers = request.headers;
        this.subpath = subpath;
        this.parsedQuery = undefined;
        this.ended = false;
        this.endListeners = [];
        this.giveBack = undefined;
        this.refusal = undefined;
        this.isParked = false;
        this.queuedTurn = undefined;
    }

    // Parsed when first asked for: most requests (every MCP one) carry no query.
    get query() {
        if (this.parsedQuery === undefined) {
            const url = this.request.url ?? '';
            const at = url.indexOf('?');
            this.parsedQuery = new URLSearchParams(at < 0 ? '' : url.slice(at + 1));
        }
        return this.parsedQuery;
    }

    // The request waits for a person (an owner deciding on a call), which is no work: its turn
    // goes to the next request. False, with the turn kept, when as many of its caller's (or of
    // everyone's) are parked as may be: the caller is then refused at once. take() ends it.
    park() {
        if (this.isParked || this.ended) {
            return !this.ended;
        }
        const service = this.service;
        const key = this.caller.key;
        const ofCaller = service.parked.get(key) ?? 0;
        if (ofCaller >= service.limits.parkedPerCaller ||
            service.parkedCount >= service.limits.maximumParked) {
            return false;
        }
        service.parked.set(key, ofCaller + 1);
        service.parkedCount += 1;
        this.isParked = true;
        this.release();
        return true;
    }

    unpark() {
        if (!this.isParked) {
            return;
        }
        this.isParked = false;
        const service = this.service;
        const key = this.caller.key;
        const left = service.parked.get(key) - 1;
        if (left === 0) {
            service.parked.delete(key);
        } else {
            service.parked.set(key, left);
        }
        service.parkedCount -= 1;
    }

    // Resolves once the request has a turn again (at once when it holds one, or has ended).
    take() {
        this.unpark();
        if (this.ended || this.giveBack !== undefined) {
            return Promise.resolve();
        }
        return new Promise((resolve) => this.service.retake(this, resolve));
    }

    // The request no longer works, it only holds its connection open (an event stream): its
    // caller's turn goes to the next request. Once.
    release() {
        const giveBack = this.giveBack;
        this.giveBack = undefined;
        giveBack?.();
    }

    onEnd(listener) {
        if (this.ended) {
            listener();
        } else {
            this.endListeners.push(listener);
        }
    }

    end() {
        if (this.ended) {
            return;
        }
        this.ended = true;
        this.unpark();
        const queued = this.queuedTurn;
        if (queued !== undefined) {
            this.queuedTurn = undefined;
            this.service.unqueue(queued);
            queued.resume();
        }
        for (const listener of this.endListeners.splice(0)) {
            listener();
        }
    }

    // The body, when the whole of it has been read already and is within the bound: at once, so
    // that the request is handled in the run it is served in (see LocalHttpService). Undefined
    // otherwise, and nothing taken: body() then reads it.
    bodyNow() {
        const request = this.request;
        if (!request.complete || request.readableLength > this.service.maximumBodyBytes ||
            request.listenerCount('data') > 0 || request.readableFlowing) {
            return undefined;
        }
        const parts = [];
        let size = 0;
        for (let part = request.read(); part !== null; part = request.read()) {
            parts.push(part);
            size += part.length;
        }
        return Buffer.concat(parts, size);
    }

    body() {
        const { request, response } = this;
        const limit = this.service.maximumBodyBytes;
        const declared = Number(request.headers['content-length']);
        // Refused all the same, once its first bytes tell whose request it is.
        const declaredTooLarge = Number.isFinite(declared) && declared > limit;
        return new Promise((resolve) => {
            const parts = [];
            let size = 0;
            const socket = request.socket;
            const cut = () => socket.destroy();
            socket.setTimeout(this.service.limits.silenceMilliseconds);
            socket.on('timeout', cut);
            const finish = (value) => {
                socket.setTimeout(0);
                socket.off('timeout', cut);
                resolve(value);
            };
            let refused = false;
            const refuseTooLarge = () => {
                if (refused) {
                    return;
                }
                refused = true;
                request.removeAllListeners('data');
                request.pause();
                this.refuse(413, 'core_message_too_large',
                            `A message may hold at most ${limit} bytes.`, {},
                            Buffer.concat(parts).subarray(0, maximumLookBytes));
                finish(undefined);
            };
            request.on('data', (part) => {
                size += part.length;
                if (size > limit || (declaredTooLarge && size >= maximumLookBytes)) {
                    if (size - part.length < maximumLookBytes) {
                        parts.push(part);
                    }
                    refuseTooLarge();
                    return;
                }
                parts.push(part);
                if (declaredTooLarge && parts.length === 1) {
                    // What came in the same look at the sockets is all it waits for.
                    setImmediate(refuseTooLarge);
                }
            });
            request.on('end', () => {
                if (declaredTooLarge) {
                    refuseTooLarge();
                } else {
                    finish(Buffer.concat(parts, size));
                }
            });
            request.on('error', () => finish(undefined));
            response.on('close', () => finish(undefined));
        });
    }

    // Answers with `value` as JSON (well-formed, whatever it holds), once.
    sendJson(status, value, headers = {}) {
        if (this.response.headersSent) {
            return;
        }
        const body = wellFormedJson(value);
        this.response.writeHead(status, {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
            'Cache-Control': 'no-store',
            ...headers,
        });
        this.response.end(body);
    }

    refuse(status, code, message, headers = {}, start = undefined) {
        if (this.response.headersSent) {
            this.response.destroy();
            return;
        }
        // What the caller was told, for a service that audits it.
        this.refusal = { status, code, message };
        this.service.refuse(this.response, status, code, message,
                            status === 413 ? { Connection: 'close', ...headers } : headers, start);
    }
}

module.exports = { LocalHttpService, addressesOf };
