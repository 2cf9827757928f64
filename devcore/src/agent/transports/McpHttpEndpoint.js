'use strict';

// MCP's streamable HTTP transport, served on the core's local HTTP layer (../../http/
// LocalHttpService.js, which has checked the Host, the Origin, the path, the bearer token and the
// caller's share before a request comes here). Each session is one of the agents' MCP sessions
// (McpSessions.js), so its calls take the one agent path a stdio session's take; only the medium
// differs:
//   POST    one JSON-RPC message, or a batch of at most 16. An initialize request, alone and
//           without "Mcp-Session-Id", opens a session, whose id the answer carries; anything
//           else names its session. Requests are answered with JSON, or, when the answer
//           carries notifications too, with an event stream; notifications and responses alone
//           with 202.
//   GET     the session's event stream, for what it is told outside an answer (its tools
//           changed); one at a time.
//   DELETE  ends the session.
// A session belongs to the credential that opened it: its id given with another token is as
// unknown as an id never given (404). A client that goes away before its request is answered
// withdraws it, as a stdio agent's cancellation does; a request the agent cancelled
// ("notifications/cancelled") gets no answer, its POST an event stream without it; an answer the
// session's end keeps from a request is a coded error. A request refused because its
// credential's requests cannot have their turn now (see LocalHttpService) is answered 429 with
// "Retry-After", an error to each of its JSON-RPC ids. A request without a live token is told
// why in the body and the challenge, and the paths an OAuth client looks for first say that the
// endpoint takes a Quorvel token instead, so that a client shows that rather than starting a
// sign-in. Idle sessions (no request running, no stream open) end after
// `sessionIdleMilliseconds`; each credential keeps at most 128 sessions and the endpoint 512:
// past that, the least recently used one with no request running makes room for a new one (one
// without an open stream first).

const crypto = require('../../LazyCrypto');
const { CoreError } = require('../../CoreError');
const { maximumValueDepth, textNestsDeeperThan } = require('../../Nesting');
const { isPlainObject } = require('../../Params');
const { wellFormedJson } = require('../../WellFormed');
const { rightsOf } = require('../Decision');
const { Refusal } = require('../Refusal');
const { HttpSessionRecords } = require('./HttpSessionRecords');

const maximumMessageBytes = 1024 * 1024;
const maximumBatchMessages = 16;
// A session that only holds its event stream open costs a few KiB (its server, its entry, a
// socket); one that works holds a turn as well, which the layer bounds apart. So many that a
// host which opens a session or two, each with its stream, shares a credential with dozens.
const sessionsPerCredential = 128;
const maximumSessions = 512;
const sessionIdleMilliseconds = 10 * 60 * 1000;
const keepAliveMilliseconds = 15000;
// How long after its last request a session counts as in use: as long as its client's
// connection is kept alive between requests.
const recentUseMilliseconds = 5000;
const maximumUnsentNotifications = 16;

// Protocol revisions the pinned SDK speaks, newest first; read when first needed.
let supportedVersions;
function protocolVersions() {
    supportedVersions ??=
        new Set(require('@modelcontextprotocol/sdk/types.js').SUPPORTED_PROTOCOL_VERSIONS);
    return supportedVersions;
}

function rpcError(id, code, message) {
    return { jsonrpc: '2.0', id, error: { code, message } };
}

function isRequest(message) {
    return typeof message.method === 'string' && message.id !== undefined &&
        message.id !== null;
}

// Where an OAuth client looks for a sign-in: RFC 8414 and RFC 9728 metadata (at the root, or
// with the endpoint's path inserted or appended), OpenID discovery, and the default endpoints a
// client falls back to without metadata.
const signInPaths = new RegExp(
    '(^|/)\\.well-known/(oauth-protected-resource|oauth-authorization-server|' +
    'openid-configuration)(/|$)|^/(register|authorize|token)$');
const noSignIn =
    'This MCP endpoint has no OAuth sign-in: it takes the token of an MCP credential that the ' +
    'Quorvel app creates, sent in the Authorization header as Bearer <token>.';
// What a client that was refused shows when it turns to a sign-in instead: why it was refused
// comes first.
const revoked = 'The MCP credential is unknown or revoked: copy the token of a live credential ' +
    'from the Quorvel app.';
const signInRefused = 'A token this endpoint refused is of an MCP credential that is unknown ' +
    `or revoked (or none was sent). ${noSignIn}`;

const busyText =
    'Quorvel is running as many requests of this credential as it takes at once, and more are ' +
    'waiting. Try again in a moment.';
const busyMessage = `core_http_busy: ${busyText}`;
const endingMessage = 'core_ending: Quorvel\'s core is ending; the session goes on with the next ' +
    'one. Send the request again in a moment.';

// The JSON-RPC messages of a POST's body: {messages, batch}, or {refusal: [code, message]}.
function messagesOf(body) {
    if (textNestsDeeperThan(body, maximumValueDepth)) {
        return {
            refusal: ['core_http_too_deep', `A message may nest at most ${maximumValueDepth} levels.`],
        };
    }
    let parsed;
    try {
        parsed = JSON.parse(body.toString('utf8'));
    } catch {
        return { refusal: ['core_http_parse_error', 'The body is not JSON.'] };
    }
    const batch = Array.isArray(parsed);
    const messages = batch ? parsed : [parsed];
    if (messages.length === 0 || messages.length > maximumBatchMessages ||
        !messages.every(isPlainObject)) {
        return {
            refusal: [
                'core_http_invalid_message',
                `Send one JSON-RPC message, or a batch of 1 to ${maximumBatchMessages}.`,
            ],
        };
    }
    return { messages, batch };
}

function isAnswerableId(id) {
    return typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));
}

function accepts(exchange, ...types) {
    const accept = String(exchange.headers.accept ?? '').toLowerCase();
    return types.every((type) => accept.includes(type) || accept.includes('*/*'));
}

class McpHttpEndpoint {
    // `sessions`: the agents' MCP sessions (McpSessions.js); `idleMilliseconds()`: how long an
    // idle session lives.
    // `onActivity()`: a session opened or ended.
    constructor(context, sessions, {
        idleMilliseconds = () => sessionIdleMilliseconds,
        onActivity = () => {},
    } = {}) {
        this.context = context;
        this.sessions = sessions;
        this.idleMilliseconds = idleMilliseconds;
        this.onActivity = onActivity;
        // The HTTP sessions by id: {key, id, credentialId, protocolVersion, running, stream,
        // lastUsed (performance.now()), lastUsedAt (the wall clock), savedAt, unsent}.
        this.open = new Map();
        // What outlives this core: the live sessions in the data home, and those ended here
        // since they were last written.
        this.records = new HttpSessionRecords(context.store.home, { maximumRecords: maximumSessions });
        this.endedHere = new Set();
        this.saveTimer = undefined;
        // Sessions of an earlier core being taken up, by id: the promise of the entry.
        this.adopting = new Map();
        this.sweeper = undefined;
        this.recheck = undefined;
        this.recheckAt = 0;
        this.rightsCheckScheduled = false;
        // A session whose credential is revoked (or whose way in is switched off) ends at once,
        // its stream with it; one changed by another core on the data home, at the next sweep.
        context.store.onConfigChanged?.(() => this.checkRightsLater());
    }

    checkRightsLater() {
        if (this.rightsCheckScheduled || this.open.size === 0) {
            return;
        }
        this.rightsCheckScheduled = true;
        setImmediate(() => {
            this.rightsCheckScheduled = false;
            this.endSessionsWithoutRights();
        });
    }

    // Whether a session is in use: its event stream open (its agent's host is there), or a
    // request of it running or made within the last few seconds (its client is between two of
    // them). A session idle past that keeps nothing running.
    holdsWork() {
        if (this.open.size === 0) {
            return false;
        }
        const now = performance.now();
        for (const entry of this.open.values()) {
            if (entry.stream || entry.running > 0 || now - entry.lastUsed < recentUseMilliseconds) {
                return true;
            }
        }
        return false;
    }

    // Whether a session has work under way: its event stream open, a request of it running, or
    // one being taken up from an earlier core. A session only used a moment ago has none.
    inFlight() {
        for (const entry of this.open.values()) {
            if (entry.stream || entry.running > 0) {
                return true;
            }
        }
        return this.adopting.size > 0;
    }

    // Looks again at whether a session is in use once the last use has become old.
    // One timer for every request: a use that comes while it runs moves the look later when the
    // timer fires, rather than a timer made and dropped for each request.
    recheckLater() {
        this.recheckAt = performance.now() + recentUseMilliseconds + 10;
        if (this.recheck !== undefined) {
            return;
        }
        const look = () => {
            const left = this.recheckAt - performance.now();
            if (left > 0) {
                this.recheck = setTimeout(look, Math.ceil(left));
                this.recheck.unref();
                return;
            }
            this.recheck = undefined;
            this.onActivity();
        };
        this.recheck = setTimeout(look, recentUseMilliseconds + 10);
        this.recheck.unref();
    }

    // Ends each session whose credential no longer admits it over HTTP.
    endSessionsWithoutRights() {
        let ended;
        try {
            // The rights every call of the session is decided by: a session they deny ends.
            ended = this.context.store.view((config) => [...this.open.values()].filter((entry) => {
                const session = this.sessions.sessions.get(entry.key);
                return session !== undefined && rightsOf(config, session.subject).outcome === 'deny';
            }));
        } catch {
            // The state cannot be read now: the next change or sweep looks again.
            return;
        }
        for (const entry of ended) {
            this.end(entry.id);
        }
    }

    // The caller of a bearer token: the live credential it stands for, with its key for the
    // layer's bounds; undefined for a token no live MCP credential has.
    authenticate(token) {
        try {
            const { credential, profile } =
                this.context.store.view((config) => this.sessions.credentialOverHttp(config, token));
            return { key: credential.id, credential, profile };
        } catch (error) {
            if (error?.code === 'core_credential_invalid' ||
                error?.code === 'core_mcp_http_disabled') {
                return undefined;
            }
            throw error;
        }
    }

    // Why a request without a live token is refused.
    unauthorized(hadToken) {
        return hadToken ?
            { code: 'core_credential_invalid', message: `${revoked} ${noSignIn}` } :
            { code: 'core_credential_required', message: noSignIn };
    }

    // What the paths an OAuth client looks for answer: first why a token it sent is refused
    // (or, when it sent none, why one may have been), then that there is no sign-in.
    outside(path, method, token) {
        if (!signInPaths.test(path)) {
            return undefined;
        }
        const said = token?.();
        const description = said === 'refused' ? `${revoked} ${noSignIn}` :
                            said === 'live'    ? noSignIn :
                                                 signInRefused;
        return { status: 404, body: { error: 'invalid_request', error_description: description } };
    }

    // A request that cannot have its turn now: each request it carries is answered with the
    // refusal, under its own id (a client reads the answer as its call's).
    async refuseBusy(exchange, headers) {
        let ids = [];
        let batch = false;
        let calls = [];
        if (exchange.method === 'POST') {
            const body = exchange.bodyNow() ?? await exchange.body();
            if (body === undefined) {
                return;
            }
            const read = messagesOf(body);
            if (read.messages !== undefined) {
                batch = read.batch;
                const requests = read.messages.filter(
                    (message) => isRequest(message) && isAnswerableId(message.id));
                ids = requests.map((message) => message.id);
                calls = requests.filter((message) => message.method === 'tools/call');
            }
        }
        // A call refused so ends as any other that ends without its result: audited once, with
        // what its agent was told.
        const subject = {
            credentialId: exchange.caller.credential.id,
            profileId: exchange.caller.profile.id,
            interface: 'mcp',
            transport: 'http',
        };
        await Promise.all(calls.map((message) => {
            const name = String(message.params?.name ?? '');
            const args = isPlainObject(message.params?.arguments) ? message.params.arguments : {};
            let event;
            try {
                event = this.sessions.pipeline.eventOf(name, args);
            } catch {
                event = { action: 'tools/call', metadata: { tool: name } };
            }
            return this.sessions.pipeline.refuse(
                subject, event, new Refusal('core_http_busy', busyText));
        }));
        const refusal = (id) => rpcError(id, -32000, busyMessage);
        exchange.sendJson(429, batch && ids.length > 0 ? ids.map(refusal) : refusal(ids[0] ?? null),
                          headers);
    }

    async handle(exchange) {
        switch (exchange.method) {
        case 'POST':
            return this.post(exchange);
        case 'GET':
            return this.stream(exchange);
        case 'DELETE':
            return this.remove(exchange);
        default:
            return exchange.refuse(405, 'core_http_method_refused',
                                   'The MCP endpoint takes POST, GET and DELETE.',
                                   { Allow: 'GET, POST, DELETE' });
        }
    }

    // The session a request names, after the checks of its headers (one an earlier core
    // opened is taken up); undefined once refused.
    async sessionOf(exchange) {
        const id = exchange.headers['mcp-session-id'];
        if (id === undefined) {
            exchange.refuse(400, 'core_mcp_session_missing',
                            'Name the session in "Mcp-Session-Id", or initialize one.');
            return undefined;
        }
        const entry = this.open.get(id) ?? await this.adopt(String(id), exchange);
        if (exchange.ended) {
            return undefined;
        }
        if (!entry || entry.credentialId !== exchange.caller.credential.id) {
            exchange.refuse(404, 'core_mcp_session_missing', 'The session does not exist.');
            return undefined;
        }
        if (!this.versionAccepted(exchange)) {
            return undefined;
        }
        return entry;
    }

    // The session `id` as an earlier core left it in the data home, opened again here for its
    // own credential while it has not been idle past its time; undefined otherwise.
    adopt(id, exchange) {
        const pending = this.adopting.get(id);
        if (pending !== undefined) {
            return pending;
        }
        const record = this.records.find(id);
        const credentialId = exchange.caller.credential.id;
        if (record === undefined || record.credentialId !== credentialId ||
            this.endedHere.has(id) ||
            this.context.store.clock() - record.lastUsedAt >= this.idleMilliseconds() ||
            !this.makeRoom(exchange)) {
            return Promise.resolve(undefined);
        }
        const adopted = this.startSession(exchange, id, record.protocolVersion, record.lastUsedAt)
            .then(async (entry) => {
                // Its server is told what its client was told: the revision they agreed on.
                const session = this.sessions.sessions.get(entry.key);
                await session.transport.deliver({
                    jsonrpc: '2.0', id: 0, method: 'initialize',
                    params: {
                        protocolVersion: record.protocolVersion, capabilities: {},
                        clientInfo: { name: 'resumed', version: '0' },
                    },
                });
                await session.transport.deliver(
                    { jsonrpc: '2.0', method: 'notifications/initialized' });
                return entry;
            })
            .finally(() => this.adopting.delete(id));
        this.adopting.set(id, adopted);
        return adopted;
    }

    versionAccepted(exchange) {
        const version = exchange.headers['mcp-protocol-version'];
        if (version !== undefined && !protocolVersions().has(version)) {
            exchange.refuse(400, 'core_mcp_protocol_version',
                            `The protocol revision ${JSON.stringify(String(version).slice(0, 40))} ` +
                            `is not one this endpoint speaks (${[...protocolVersions()].join(', ')}).`);
            return false;
        }
        return true;
    }

    async post(exchange) {
        if (!accepts(exchange, 'application/json', 'text/event-stream')) {
            return exchange.refuse(406, 'core_http_not_acceptable',
                                   'Accept both application/json and text/event-stream.');
        }
        const type = String(exchange.headers['content-type'] ?? '').toLowerCase();
        if (!/^application\/json\s*(;|$)/.test(type)) {
            return exchange.refuse(415, 'core_http_media_type',
                                   'Send the message as application/json.');
        }
        // Read already, as a request's body mostly is: handled in the run the request is served
        // in, with the others of its moment.
        const body = exchange.bodyNow() ?? await exchange.body();
        if (body === undefined) {
            return undefined;
        }
        const { messages, batch, refusal } = messagesOf(body);
        if (refusal !== undefined) {
            return exchange.refuse(400, ...refusal);
        }
        // What it asks, for an answer the core's end writes instead of its own (endingAnswer()).
        exchange.messages = messages;
        const initializing = messages.some((message) => message.method === 'initialize');
        let entry;
        if (initializing) {
            if (this.ending) {
                return this.refuseEnding(exchange, messages);
            }
            if (messages.length !== 1 || !isRequest(messages[0])) {
                return exchange.refuse(400, 'core_http_invalid_message',
                                       'An initialize request comes alone.');
            }
            if (exchange.headers['mcp-session-id'] !== undefined) {
                return exchange.refuse(400, 'core_http_invalid_message',
                                       'An initialize request opens a new session; send it ' +
                                       'without "Mcp-Session-Id".');
            }
            entry = await this.openSession(exchange);
            if (entry === undefined) {
                return undefined;
            }
        } else {
            entry = await this.sessionOf(exchange);
            if (entry === undefined) {
                return undefined;
            }
        }
        const session = this.sessions.sessions.get(entry.key);
        if (!session || this.ending) {
            // The core is ending (its sessions were let go with its clients): the session
            // itself goes on, with the next core.
            return this.refuseEnding(exchange, messages);
        }
        entry.running += 1;
        this.touch(entry);
        // A client that leaves before its answer withdraws its requests.
        const asked = messages.filter(isRequest).map((message) => message.id);
        let answered = false;
        exchange.onEnd(() => {
            if (!answered) {
                for (const requestId of asked) {
                    session.transport.cancel({
                        method: 'notifications/cancelled',
                        params: { requestId, reason: 'The HTTP client went away.' },
                    });
                }
            }
        });
        const sent = [];
        // The requests the agent withdrew by "notifications/cancelled": they get no answer.
        const withdrawn = new Set();
        // A request that carries one call lends it its turn, which the call gives back while it
        // waits for the owner; a batch keeps its turn while any of its messages runs.
        const turn = messages.length === 1 ? exchange : undefined;
        try {
            for (const results of await Promise.all(messages.map(
                (message) => this.sessions.exchange(session, message, {
                    onWithdrawn: () => withdrawn.add(idKey(message.id)),
                    turn,
                })))) {
                sent.push(...results);
            }
        } finally {
            answered = true;
            entry.running -= 1;
            this.touch(entry);
            this.recheckLater();
        }
        if (initializing) {
            const answer = sent.find((message) => message.id === messages[0].id);
            if (typeof answer?.result?.protocolVersion === 'string') {
                entry.protocolVersion = answer.result.protocolVersion;
                this.saveNow();
            }
        }
        if (exchange.ended || exchange.response.headersSent) {
            return undefined;
        }
        sent.unshift(...entry.unsent.splice(0));
        // A request the session's end kept from its answer is answered all the same; one the
        // core's end kept from it, told that the session goes on.
        const responded = new Set(
            sent.filter((message) => !Object.hasOwn(message, 'method')).map((message) => idKey(message.id)));
        const endedForGood = this.open.get(entry.id) !== entry;
        for (const id of asked) {
            if (!responded.has(idKey(id)) && !withdrawn.has(idKey(id))) {
                sent.push(rpcError(id, -32000, endedForGood ?
                    'core_mcp_session_ended: The session ended before this request was answered.' :
                    endingMessage));
            }
        }
        const headers = initializing ? { 'Mcp-Session-Id': entry.id } : {};
        if (asked.length === 0) {
            exchange.response.writeHead(202, { ...headers, 'Content-Length': 0 });
            exchange.response.end();
            return undefined;
        }
        const notifications = sent.filter((message) => Object.hasOwn(message, 'method'));
        if (sent.length > 0 && notifications.length === 0) {
            const text = wellFormedJson(batch ? sent : sent[0]);
            exchange.response.writeHead(200, {
                ...headers,
                'Content-Type': 'application/json',
                'Content-Length': Buffer.byteLength(text),
            });
            exchange.response.end(text);
            return undefined;
        }
        exchange.response.writeHead(200, {
            ...headers,
            'Content-Type': 'text/event-stream',
            'Cache-Control': 'no-cache',
        });
        exchange.response.end(sent.map(eventOf).join(''));
        return undefined;
    }

    // Opens a session for the caller; undefined once refused.
    async openSession(exchange) {
        if (!this.makeRoom(exchange)) {
            return undefined;
        }
        return this.startSession(exchange, crypto.randomUUID(), undefined, this.context.store.clock());
    }

    // Whether there is room for one more session of the caller, made by ending another when
    // needed; false once the request is refused.
    makeRoom(exchange) {
        const credentialId = exchange.caller.credential.id;
        const ofCredential = [...this.open.values()].filter(
            (entry) => entry.credentialId === credentialId);
        if (ofCredential.length >= sessionsPerCredential || this.open.size >= maximumSessions) {
            // The least recently used session with no request running makes room: one without
            // a stream before one whose host holds its stream open.
            let oldest;
            for (const entry of (ofCredential.length >= sessionsPerCredential ?
                ofCredential : this.open.values())) {
                if (entry.running === 0 && (oldest === undefined ||
                    (!entry.stream && oldest.stream) ||
                    (!entry.stream === !oldest.stream && entry.lastUsed < oldest.lastUsed))) {
                    oldest = entry;
                }
            }
            if (oldest === undefined) {
                exchange.refuse(429, 'core_mcp_too_many_sessions',
                                `This credential has ${sessionsPerCredential} sessions (or the ` +
                                `endpoint ${maximumSessions}), each running a request. Try ` +
                                'again in a moment.', { 'Retry-After': '1' });
                return false;
            }
            this.end(oldest.id);
        }
        return true;
    }

    // The session `id` of the caller, opened here (a new one, or one an earlier core opened);
    // resolves with its entry once its server is connected.
    async startSession(exchange, id, protocolVersion, lastUsedAt) {
        const entry = {
            id,
            key: `http:${id}`,
            credentialId: exchange.caller.credential.id,
            protocolVersion,
            running: 0,
            stream: undefined,
            lastUsed: performance.now() - Math.max(0, this.context.store.clock() - lastUsedAt),
            lastUsedAt,
            savedAt: lastUsedAt,
            unsent: [],
        };
        this.open.set(id, entry);
        this.onActivity();
        await this.sessions.start(entry.key, {
            credential: exchange.caller.credential,
            profile: exchange.caller.profile,
            transport: 'http',
            notify: (messages) => this.notify(entry, messages),
        });
        this.sweepLater();
        return entry;
    }

    // What the session is told outside an answer: on its stream, else with its next answer.
    notify(entry, messages) {
        if (entry.stream) {
            entry.stream.write(messages.map(eventOf).join(''));
            return;
        }
        entry.unsent.push(...messages);
        entry.unsent.splice(0, Math.max(0, entry.unsent.length - maximumUnsentNotifications));
    }

    async stream(exchange) {
        if (!accepts(exchange, 'text/event-stream')) {
            return exchange.refuse(406, 'core_http_not_acceptable', 'Accept text/event-stream.');
        }
        const entry = await this.sessionOf(exchange);
        if (entry === undefined) {
            return undefined;
        }
        if (this.ending || !this.sessions.sessions.has(entry.key)) {
            return this.refuseEnding(exchange, []);
        }
        if (entry.stream) {
            return exchange.refuse(409, 'core_mcp_stream_open',
                                   'The session\'s event stream is open already.');
        }
        const response = exchange.response;
        response.writeHead(200, {
            'Content-Type': 'text/event-stream',
            'Cache-Control': 'no-cache',
            'Mcp-Session-Id': entry.id,
        });
        response.flushHeaders();
        // Open, the stream only waits: it takes none of its credential's turns.
        exchange.release();
        entry.stream = response;
        this.onActivity();
        if (entry.unsent.length > 0) {
            response.write(entry.unsent.splice(0).map(eventOf).join(''));
        }
        const keepAlive = setInterval(() => response.write(': keep-alive\n\n'),
                                      keepAliveMilliseconds);
        exchange.onEnd(() => {
            clearInterval(keepAlive);
            if (entry.stream === response) {
                entry.stream = undefined;
                this.touch(entry);
                this.onActivity();
            }
        });
        return undefined;
    }

    async remove(exchange) {
        const entry = await this.sessionOf(exchange);
        if (entry === undefined) {
            return undefined;
        }
        this.end(entry.id);
        exchange.response.writeHead(200, { 'Content-Length': 0 });
        exchange.response.end();
        return undefined;
    }

    // Ends the session `id`: what it left running or waiting is withdrawn, its stream closed.
    end(id) {
        const entry = this.open.get(id);
        if (!entry) {
            return;
        }
        this.open.delete(id);
        entry.stream?.end();
        this.sessions.close(entry.key);
        this.endedHere.add(id);
        this.saveNow();
        this.onActivity();
    }

    // A session was used now: its time in the data home is written again once it is a tenth of
    // the idle time old (at most half a minute), so that a core killed meanwhile leaves it at
    // most that much older than it is.
    touch(entry) {
        entry.lastUsed = performance.now();
        entry.lastUsedAt = this.context.store.clock();
        if (entry.protocolVersion === undefined || this.saveTimer !== undefined) {
            return;
        }
        const every = Math.min(30000, Math.max(10, Math.floor(this.idleMilliseconds() / 10)));
        if (entry.lastUsedAt - entry.savedAt >= every) {
            this.saveNow();
            return;
        }
        this.saveTimer = setTimeout(() => {
            this.saveTimer = undefined;
            this.saveNow();
        }, every);
        this.saveTimer.unref();
    }

    // Writes the live sessions (those that were initialized) into the data home.
    saveNow() {
        clearTimeout(this.saveTimer);
        this.saveTimer = undefined;
        const now = this.context.store.clock();
        const limit = this.idleMilliseconds();
        const live = [];
        for (const entry of this.open.values()) {
            if (entry.protocolVersion !== undefined) {
                entry.savedAt = entry.lastUsedAt;
                live.push({
                    id: entry.id, credentialId: entry.credentialId,
                    protocolVersion: entry.protocolVersion, lastUsedAt: entry.lastUsedAt,
                });
            }
        }
        let liveCredentials;
        try {
            liveCredentials = this.context.store.view((config) => new Set(
                config.accessCredentials.filter((credential) => credential.revokedAt === null)
                    .map((credential) => credential.id)));
        } catch {
            liveCredentials = undefined;
        }
        const keeps = (record) => now - record.lastUsedAt < limit &&
            (liveCredentials === undefined || liveCredentials.has(record.credentialId));
        this.records.save(live.filter(keeps), this.endedHere, keeps);
        this.endedHere.clear();
    }

    // The core ends: its sessions go on with the next core, as they were last used. Requests
    // that come meanwhile are told to come again.
    coreEnding() {
        this.ending = true;
        this.saveNow();
    }

    // A request the core's end keeps from its answer, answered at once and synchronously as the
    // process exits: each of its requests is told that the core is ending and the session goes
    // on (to its own id, the body read now when it was not yet); an open event stream ends, and
    // its client opens it again on the next core.
    endingAnswer(exchange) {
        if (exchange.response.headersSent) {
            exchange.response.end();
            return;
        }
        let messages = exchange.messages;
        if (messages === undefined && exchange.method === 'POST') {
            const body = exchange.bodyNow();
            messages = body === undefined ? undefined : messagesOf(body).messages;
        }
        this.refuseEnding(exchange, messages ?? []);
    }

    // Each request of `messages` answered that the core is ending and the session goes on.
    refuseEnding(exchange, messages) {
        const ids = messages.filter(isRequest).map((message) => message.id);
        const refusal = (id) => rpcError(id, -32000, endingMessage);
        exchange.sendJson(503, ids.length > 1 ? ids.map(refusal) : refusal(ids[0] ?? null),
                          { 'Retry-After': '1', Connection: 'close' });
        return undefined;
    }

    // Ends every session (the endpoint closed).
    endAll() {
        for (const id of [...this.open.keys()]) {
            this.end(id);
        }
        clearTimeout(this.sweeper);
        clearTimeout(this.recheck);
        this.recheck = undefined;
        this.sweeper = undefined;
    }

    // Ends the sessions idle for longer than they may be, and looks again while any is open.
    sweepLater() {
        if (this.sweeper !== undefined) {
            return;
        }
        const limit = this.idleMilliseconds();
        this.sweeper = setTimeout(() => {
            this.sweeper = undefined;
            this.endSessionsWithoutRights();
            const now = performance.now();
            for (const entry of [...this.open.values()]) {
                if (entry.running === 0 && !entry.stream && now - entry.lastUsed >= limit) {
                    this.end(entry.id);
                }
            }
            if (this.open.size > 0) {
                this.sweepLater();
            }
        }, Math.max(100, Math.min(limit, 30000)));
        this.sweeper.unref();
    }
}

function idKey(id) {
    return `${typeof id}:${id}`;
}

function eventOf(message) {
    return `event: message\ndata: ${wellFormedJson(message)}\n\n`;
}

module.exports = { McpHttpEndpoint, maximumMessageBytes, sessionIdleMilliseconds };
