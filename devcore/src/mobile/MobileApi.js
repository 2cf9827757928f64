'use strict';

// The mobile API: the owner's operational loop for the people the owner named (human profiles),
// served as JSON over the core's local HTTP layer (../http/LocalHttpService.js, which has
// checked the Host, the Origin, the path, the bearer token and the caller's share before a
// request comes here). Never configuration: grants, connectors, profiles, credentials, policies
// and the network stay on the desktop.
//
// Who may call: the bearer token of an unrevoked human credential that admits the "mobile"
// interface, of a human profile that exists, while the Mobile API is switched on; looked up
// afresh for every request and for every change an open stream is told of, so that a
// revocation, a new role or new workspaces are in force at once.
//
// What each role may do (see MobileViews.js for what lies within a person's reach):
//   viewer    read the requests, jobs, status updates and audit events within reach;
//   operator  also answer approval requests (approve, decline, cancel an upload) and claim,
//             complete, fail and cancel tasks within reach;
//   admin     all of that, for every workspace.
// What is out of reach answers 404, as what does not exist. An answer to a request names the
// request's `fingerprint` as the person was shown it; a request that changed since is refused
// (409 core_mobile_request_changed), one already answered, withdrawn or lapsed too
// (409 core_invalid_transition). The person's rights and the request are checked again inside
// the change itself, just before it is made.
//
// Every act (each POST) ends in one coded answer and one audit event, allowed or denied, with
// the interface "mobile", the actor "person" and the human profile and credential in metadata.
// Reads are not audited, as the owner's are not.
//
// GET <path>/events is a server-sent event stream of the approval requests within reach:
// "ready" with those open when it starts, then "approval.requested", "approval.changed",
// "approval.answered", "approval.withdrawn", "approval.expired" and "approval.removed" (out of
// reach now), each with the request as shown; "closed" with a code when the stream ends for a
// reason of the core's (a revoked credential, the API switched off). Four streams per
// credential, 64 in all. An event's id names the core's run it was told in ("<run>-<n>", n
// growing across all streams of the run), so that no id of an earlier run ever matches an event
// of this one; a reader that comes back naming its last (Last-Event-ID) is told what changed
// since, when a stream of its credential still holds that event, and "ready" says whether it
// does. An ended stream is also kept in the data home for a minute (HeldStreams.js), so that a
// reader that comes back after the core ended resumes in the next run.
//
// The windows of refused acts are kept in the data home (RefusalWindows.js): the bound, and the
// one event that tells what it held back, outlast the core that counted them.
//
// Threads: node's one JavaScript thread.

const crypto = require('../LazyCrypto');
const { CoreError } = require('../CoreError');
const { maximumValueDepth, textNestsDeeperThan } = require('../Nesting');
const { isPlainObject } = require('../Params');
const { quotedName } = require('../QuotedName');
const { wellFormedJson } = require('../WellFormed');
const { warmHttpServing } = require('../http/WarmServing');
const {
    approvalViewOf,
    approvalViews,
    unlistedApprovalViewOf,
    auditEventView,
    inReach,
    jobsView,
    personView,
    reachOf,
    statusUpdatesView,
    taskView,
} = require('./MobileViews');
const { HeldStreams } = require('./HeldStreams');
const { RefusalWindows } = require('./RefusalWindows');

const maximumBodyBytes = 64 * 1024;
// The statuses a request may have, as a list may be asked for by one.
const approvalStatuses = [
    'pending', 'approved', 'running', 'awaiting_upload', 'completed', 'failed', 'declined',
    'canceled', 'expired',
];
const streamsPerCredential = 4;
const maximumStreams = 64;
// How many of its latest events (and changes to what it has seen) a stream holds for a reader
// that resumes after one of them.
const heldEvents = 1000;
const keepAliveMilliseconds = 15000;
// How long after the mobile API starts the views a kept stream resumes with are made.
const readyAfterStartMilliseconds = 100;
// A stream whose reader lets this much wait unread is cut.
const maximumUnreadBytes = 1024 * 1024;
const maximumNoteCharacters = 2000;
const defaultAuditEvents = 100;
const maximumAuditEvents = 500;
// A credential whose acts were refused this many times within a window has its acts answered
// 429 until the window ends, untried; what was refused past the bound is told in one audit
// event when the window ends, so that no person can fill the owner's log.
const refusalsPerWindow = 20;
const refusalWindowMilliseconds = 60 * 1000;

// The description of the API, read when first asked for, naming as its server the address it is
// served from (`host`, the request's Host, which the layer checked names this service, and the
// service's `path`); the text is kept for the address last asked for.
let described;
function descriptionText(host, path) {
    const url = `http://${host}${path ?? ''}`;
    if (described?.url !== url) {
        const description = structuredClone(require('../../../docs/mobile-api.openapi.json'));
        description.servers = [{ url, description: 'The address this description was served from.' }];
        described = { url, text: JSON.stringify(description) };
    }
    return described.text;
}

function refusalBody(code, message) {
    return JSON.stringify({ error: { code, message } });
}

// What answers a failed act with: the HTTP status of each code.
function statusOf(code) {
    if (code === 'core_mobile_not_permitted') {
        return 403;
    }
    if (code === 'core_credential_invalid') {
        return 401;
    }
    if (/^core_[a-z_]+_not_found$/.test(code)) {
        return 404;
    }
    if (code === 'core_invalid_transition' || code === 'core_mobile_request_changed') {
        return 409;
    }
    if (code === 'core_invalid_params') {
        return 400;
    }
    if (code === 'core_internal_error') {
        return 500;
    }
    return 503;
}

// The acts on approval requests and tasks: the core method each is, and the body members it
// takes besides the fingerprint (member → the method's parameter).
const approvalActs = {
    approve: { method: 'approval.approve', members: {} },
    decline: { method: 'approval.decline', members: { reason: 'reason' } },
    cancel: { method: 'approval.cancel', members: {} },
};
const taskActs = {
    claim: { method: 'task.claim', members: {} },
    complete: { method: 'task.complete', members: { note: 'completionNote' } },
    fail: { method: 'task.fail', members: { reason: 'failureReason' } },
    cancel: { method: 'task.cancel', members: { reason: 'reason' } },
};

const identifier = '([A-Za-z0-9._:-]{1,200})';
const routes = [
    { method: 'GET', pattern: /^\/openapi\.json$/, name: 'description' },
    { method: 'GET', pattern: /^\/me$/, name: 'me' },
    { method: 'GET', pattern: /^\/approvals$/, name: 'approvals' },
    { method: 'GET', pattern: new RegExp(`^/approvals/${identifier}$`), name: 'approval' },
    {
        method: 'POST',
        pattern: new RegExp(`^/approvals/${identifier}/(approve|decline|cancel)$`),
        name: 'approvalAct',
    },
    { method: 'GET', pattern: /^\/jobs$/, name: 'jobs' },
    { method: 'GET', pattern: new RegExp(`^/tasks/${identifier}$`), name: 'task' },
    {
        method: 'POST',
        pattern: new RegExp(`^/tasks/${identifier}/(claim|complete|fail|cancel)$`),
        name: 'taskAct',
    },
    { method: 'GET', pattern: /^\/status-updates$/, name: 'statusUpdates' },
    { method: 'GET', pattern: /^\/audit$/, name: 'audit' },
    { method: 'GET', pattern: /^\/events$/, name: 'events' },
];

class MobileApi {
    constructor(context, { onActivity = () => {} } = {}) {
        this.context = context;
        this.onActivity = onActivity;
        // The open event streams: {exchange, credentialId, seen: Map(id → {fingerprint,
        // status}), readyId, lastId, ids (its latest event ids), undo (its latest changes to
        // `seen`: {tag, id, before}), heldFrom (the earliest id it can resume after), keepAlive}.
        this.streams = new Set();
        this.changeScheduled = false;
        // This run of the core, in each event's id (named at its first stream: node's crypto
        // is loaded on no core's start); the number of the last event told on any stream; and
        // the streams that ended, kept so that their readers can resume (see openStream()), here
        // and in the data home.
        this.run = undefined;
        this.lastEventId = 0;
        this.retained = [];
        const clock = () => this.context.store.clock();
        this.heldStreams = new HeldStreams(context.store.home, { clock });
        // Per credential id, the window of its refused acts: {startAt, length, refused, beyond,
        // first, last, humanProfileId, timer}, as the last core left them and as this one counts.
        this.refusals = new Map();
        this.refusalWindows = new RefusalWindows(context.store.home);
        this.takeUpRefusalWindows();
        context.store.onChanged(() => this.stateChanged());
        this.readyForKeptStreams();
    }

    // A stream that ended within the minute is most often a phone about to come back to this
    // core. The views its resumption compares are made once per run and kept, and node's HTTP
    // code is slow the first time it runs in a process; both are done while the core waits, a
    // moment after its start (when the client that started it has been served), not while the
    // phone waits. The views over the whole reach: each request's view serves every person it
    // reaches.
    readyForKeptStreams() {
        const timer = setTimeout(() => {
            if (this.streams.size > 0 || !this.heldStreams.endedLately()) {
                return;
            }
            warmHttpServing();
            try {
                this.context.store.view((config, operations, history) =>
                    approvalViews(config, operations, history, { all: true }));
            } catch {
                // Whatever failed fails again, and is answered, for the stream that comes.
            }
        }, readyAfterStartMilliseconds);
        timer.unref();
    }

    // As the core ends, however it ends short of being killed: what its clients hold is kept
    // for the next run. A stream still open ends with the core; its reader comes back.
    coreEnding() {
        for (const stream of this.streams) {
            if (stream.readyId !== undefined) {
                this.heldStreams.keep(stream);
            }
        }
        this.saveRefusalWindows();
    }

    // The windows an earlier run left: one that has ended since is told now, the others go on.
    takeUpRefusalWindows() {
        const now = this.context.store.clock();
        for (const kept of this.refusalWindows.load()) {
            const window = { ...kept, timer: undefined };
            this.refusals.set(kept.credentialId, window);
            const left = window.startAt + window.length - now;
            if (left <= 0) {
                this.endRefusalWindow(kept.credentialId);
            } else {
                window.timer = setTimeout(() => this.endRefusalWindow(kept.credentialId), left);
                window.timer.unref();
            }
        }
        this.saveRefusalWindows();
    }

    saveRefusalWindows() {
        this.refusalWindows.save([...this.refusals.values()].map((window) => ({
            credentialId: window.credentialId,
            humanProfileId: window.humanProfileId,
            startAt: window.startAt,
            length: window.length,
            refused: window.refused,
            beyond: window.beyond,
            first: window.first ?? null,
            last: window.last ?? null,
        })));
    }

    // What the local HTTP layer serves this API with.
    handler() {
        return {
            authenticate: (token) => this.authenticate(token),
            handle: (exchange) => this.handle(exchange),
            maximumBodyBytes,
            subpaths: true,
            refusalBody,
            // A wrong Host gets the answer of a missing token: nothing tells a stranger which
            // service listens.
            hostRefusedAsUnauthorized: true,
            busy: () => this.streams.size > 0,
            endAll: () => {
                this.endStreams('core_mobile_api_stopped',
                                'The mobile API was switched off or moved.');
                for (const credentialId of [...this.refusals.keys()]) {
                    this.endRefusalWindow(credentialId);
                }
            },
        };
    }

    // The caller of a bearer token: its live human credential, keyed by its id for the
    // layer's bounds; undefined for a token no live mobile credential has.
    authenticate(token) {
        const digest = crypto.createHash('sha256').update(token, 'utf8').digest('hex');
        return this.context.store.view((config) => {
            const id = Object.keys(config.credentialDigests)
                           .find((key) => config.credentialDigests[key] === digest);
            const found = id === undefined ? undefined : personOf(config, id);
            return found ? { key: id, credentialId: id } : undefined;
        });
    }

    async handle(exchange) {
        const route = routes.find((entry) => entry.pattern.test(exchange.subpath));
        if (!route) {
            return exchange.refuse(404, 'core_http_not_found', 'Nothing is served at this path.');
        }
        // HEAD asks what GET would answer, without the body (node sends none for it); not of a
        // stream, which has no end to tell.
        const asked = exchange.method === 'HEAD' && route.method === 'GET' && route.name !== 'events' ?
            'GET' : exchange.method;
        if (route.method !== asked) {
            return exchange.refuse(405, 'core_http_method_refused',
                                   `This resource takes ${route.method} only.`,
                                   { Allow: route.method });
        }
        const match = route.pattern.exec(exchange.subpath);
        switch (route.name) {
        case 'description': {
            const text = descriptionText(exchange.headers.host, exchange.service.endpoint?.path);
            exchange.response.writeHead(200, {
                'Content-Type': 'application/json',
                'Cache-Control': 'no-store',
                'Content-Length': Buffer.byteLength(text),
            });
            exchange.response.end(text);
            return undefined;
        }
        case 'approvalAct':
            return this.act(exchange, 'approval', match[1], approvalActs[match[2]]);
        case 'taskAct':
            return this.act(exchange, 'task', match[1], taskActs[match[2]]);
        case 'events':
            return this.openStream(exchange);
        default:
            return this.read(exchange, route.name, match[1]);
        }
    }

    // A read: what the person may see of the state as it is now.
    read(exchange, name, id) {
        let answer;
        try {
            answer = this.context.store.view((config, operations, history) => {
                const caller = personOf(config, exchange.caller.credentialId);
                if (!caller) {
                    return { status: 401 };
                }
                const reach = reachOf(config, caller.person);
                const now = this.context.store.clock();
                switch (name) {
                case 'me':
                    return { value: personView(config, caller.person, caller.credential, reach) };
                case 'approvals': {
                    const status = exchange.query.get('status');
                    if (status !== null && !approvalStatuses.includes(status)) {
                        return {
                            invalid: `"status" is one of ${approvalStatuses.join(', ')}.`,
                        };
                    }
                    const views = approvalViews(config, operations, history, reach);
                    return {
                        value: {
                            approvals: status === null ? views :
                                views.filter((view) => view.status === status),
                        },
                    };
                }
                case 'approval': {
                    const view = approvalViewOf(config, operations, history, reach, id);
                    return view ? { value: { approval: view } } :
                                  { missing: 'core_approval_not_found' };
                }
                case 'jobs':
                    return { value: jobsView(config, operations, reach, now) };
                case 'task': {
                    const task = operations.tasks.find((entry) => entry.id === id);
                    return task && inReach.task(reach, task) ?
                        { value: { task: taskView(config, task) } } :
                        { missing: 'core_task_not_found' };
                }
                case 'statusUpdates':
                    return { value: { statusUpdates: statusUpdatesView(config, operations, reach) } };
                case 'audit':
                    return { audit: { reach } };
                default:
                    return { missing: 'core_http_not_found' };
                }
            });
        } catch (error) {
            return this.failed(exchange, error);
        }
        if (answer.status === 401) {
            exchange.response.writeHead(401, { 'WWW-Authenticate': 'Bearer', 'Content-Length': 0 });
            exchange.response.end();
            return undefined;
        }
        if (answer.invalid) {
            return exchange.refuse(400, 'core_invalid_params', answer.invalid);
        }
        if (answer.missing) {
            return exchange.refuse(404, answer.missing, 'Nothing of that id is within reach.');
        }
        if (answer.audit) {
            return this.auditPage(exchange, answer.audit.reach);
        }
        return exchange.sendJson(200, answer.value);
    }

    // One page of the audit events within reach, newest last, read backwards from `before`.
    async auditPage(exchange, reach) {
        const limitText = exchange.query.get('limit');
        const beforeText = exchange.query.get('before');
        // Whole numbers written in decimal digits only: "1e2", "0x10" or "" are not numbers here.
        const digits = /^[0-9]{1,15}$/;
        const limit = limitText === null ? defaultAuditEvents :
            digits.test(limitText) ? Number(limitText) : NaN;
        const before = beforeText === null ? undefined :
            digits.test(beforeText) ? Number(beforeText) : NaN;
        if (!Number.isInteger(limit) || limit < 1 || limit > maximumAuditEvents ||
            (before !== undefined && (!Number.isSafeInteger(before) || before < 0))) {
            return exchange.refuse(
                400, 'core_invalid_params',
                `"limit" is a whole number from 1 to ${maximumAuditEvents}, and "before" one the ` +
                'previous page gave as "next".');
        }
        try {
            const { searchAuditLog } = require('../store/AuditSearch');
            // Reach is applied to each event as the log is read, so that the page holds `limit`
            // events of this person's and the cursor continues right after the last of them.
            const page = await searchAuditLog(this.context.store.auditPath, {
                limit,
                before,
                entities: [],
                accept: reach.all ? undefined : (event) => inReach.auditEvent(reach, event),
            });
            return exchange.sendJson(
                200, { events: page.events.map(auditEventView), next: page.next });
        } catch (error) {
            return this.failed(exchange, error);
        }
    }

    failed(exchange, error) {
        const coded = this.context.codedFailure?.(error) ??
            new CoreError('core_internal_error', String(error?.message ?? error));
        if (coded.code === 'core_internal_error') {
            process.stderr.write(`quorvel-core: a mobile API request failed: ${error?.stack ?? error}\n`);
            return exchange.refuse(500, 'core_internal_error', 'The request could not be answered.');
        }
        return exchange.refuse(statusOf(coded.code), coded.code, coded.message);
    }

    // An act on an approval request or a task: checked, made and audited as one.
    async act(exchange, kind, id, act) {
        const window = this.refusals.get(exchange.caller.credentialId);
        if (window !== undefined && window.refused >= refusalsPerWindow) {
            window.beyond += 1;
            window.first ??= this.context.store.clock();
            window.last = this.context.store.clock();
            const left = window.startAt + window.length - this.context.store.clock();
            return exchange.refuse(
                429, 'core_rate_limited',
                'This credential\'s acts were refused too often. Try again later.',
                { 'Retry-After': String(Math.max(1, Math.ceil(left / 1000))) });
        }
        const body = await exchange.body();
        if (body === undefined) {
            // Refused as it was read (too large): an act refused, audited as any other.
            const caller = exchange.refusal && this.context.store.view(
                (config) => personOf(config, exchange.caller.credentialId));
            if (caller) {
                this.auditRefusal(act.method, kind, id, caller,
                                  new CoreError(exchange.refusal.code, exchange.refusal.message));
            }
            return undefined;
        }
        const caller = this.context.store.view(
            (config) => personOf(config, exchange.caller.credentialId));
        if (!caller) {
            exchange.response.writeHead(401, { 'WWW-Authenticate': 'Bearer', 'Content-Length': 0 });
            exchange.response.end();
            return undefined;
        }
        const request = {
            method: act.method,
            clientKind: 'mobile',
            actor: 'person',
            auditMetadata: {
                humanProfileId: caller.person.id,
                humanCredentialId: caller.credential.id,
            },
        };
        let result;
        try {
            const { params, fingerprint } = actParams(body, kind, id, act);
            result = this.context.runChange(act.method, params, request, (transaction) => {
                const { config, operations, history } = transaction;
                const now = personOf(config, caller.credential.id);
                if (!now) {
                    throw new CoreError('core_credential_invalid',
                                        'The mobile credential is unknown or revoked.');
                }
                const reach = reachOf(config, now.person);
                if (kind === 'approval') {
                    const view = approvalViewOf(config, operations, history, reach, id);
                    if (!view) {
                        throw missing(kind, id);
                    }
                    mayAnswer(reach);
                    if (view.fingerprint !== fingerprint) {
                        throw new CoreError(
                            'core_mobile_request_changed',
                            'The request changed since it was shown. Look at it again before ' +
                            'answering.');
                    }
                    return (approval) => {
                        approval.decidedBy = {
                            actor: 'person',
                            interface: 'mobile',
                            humanProfileId: now.person.id,
                            humanCredentialId: now.credential.id,
                        };
                    };
                }
                const task = operations.tasks.find((entry) => entry.id === id);
                if (!task || !inReach.task(reach, task)) {
                    throw missing(kind, id);
                }
                mayAnswer(reach);
                // The task names the person who claimed or finished it, and the event what the
                // task belongs to, so that those who reach the task see who acted on it.
                return (changed, inTransaction) => {
                    if (act.method === 'task.claim') {
                        changed.claimedByActor = 'person';
                        changed.claimedByAccessProfileId = null;
                        changed.claimedByHumanProfileId = now.person.id;
                    } else {
                        changed.completionActor = 'person';
                        changed.completionHumanProfileId = now.person.id;
                    }
                    if (typeof changed.workspaceId === 'string') {
                        request.auditMetadata.workspaceId = changed.workspaceId;
                    } else {
                        inTransaction.auditDetails = {
                            ...inTransaction.auditDetails,
                            accessProfileId: changed.createdByAccessProfileId,
                        };
                    }
                };
            });
        } catch (error) {
            const coded = error instanceof CoreError ? error :
                (this.context.codedFailure?.(error) ?? new CoreError('core_internal_error', ''));
            this.auditRefusal(act.method, kind, id, caller, coded);
            if (coded.code === 'core_credential_invalid') {
                exchange.response.writeHead(
                    401, { 'WWW-Authenticate': 'Bearer', 'Content-Length': 0 });
                exchange.response.end();
                return undefined;
            }
            return this.failed(exchange, coded);
        }
        const shown = this.context.store.view((config, operations, history) => {
            const now = personOf(config, caller.credential.id);
            const reach = now ? reachOf(config, now.person) : undefined;
            if (kind === 'approval') {
                return {
                    approval: reach && approvalViewOf(config, operations, history, reach, id) ||
                        null,
                };
            }
            return { task: taskView(config, result) };
        });
        return exchange.sendJson(200, shown);
    }

    // The one event of an act that was refused: what the person was told. Past the bound of its
    // window, counted instead, to be told with the others in one event.
    auditRefusal(method, kind, id, caller, error) {
        const credentialId = caller.credential.id;
        let window = this.refusals.get(credentialId);
        if (window === undefined) {
            window = {
                credentialId, humanProfileId: caller.person.id,
                startAt: this.context.store.clock(), length: this.refusalWindow(), refused: 0,
                beyond: 0, first: undefined, last: undefined, timer: undefined,
            };
            window.timer = setTimeout(() => this.endRefusalWindow(credentialId), window.length);
            window.timer.unref();
            this.refusals.set(credentialId, window);
        }
        window.refused += 1;
        if (window.refused > refusalsPerWindow) {
            window.beyond += 1;
            window.first ??= this.context.store.clock();
            window.last = this.context.store.clock();
            return;
        }
        this.saveRefusalWindows();
        const event = {
            eventId: crypto.randomUUID(),
            timestamp: new Date(this.context.store.clock()).toISOString(),
            actor: 'person',
            interface: 'mobile',
            action: method,
            allowedOrDenied: 'denied',
            denialReason: error.code === 'core_internal_error' ?
                'The request could not be answered.' : error.message,
            resourceId: id,
            metadata: {
                code: error.code,
                humanProfileId: caller.person.id,
                humanCredentialId: caller.credential.id,
                [kind === 'approval' ? 'approvalId' : 'taskId']: id,
            },
        };
        this.appendAudit(event);
    }

    // How long a window of refused acts lasts; the test knob may shorten it.
    refusalWindow() {
        const knobs = this.context.knobs;
        const configured =
            knobs?.enabled ? knobs.current().mobileRefusalWindowMilliseconds : undefined;
        return Number.isInteger(configured) && configured > 0 ? configured :
                                                                 refusalWindowMilliseconds;
    }

    appendAudit(event) {
        this.context.store.appendAudit(event).catch((failure) => {
            process.stderr.write(`quorvel-core: an audit event was not written: ${failure}\n`);
        });
    }

    // The window of a credential's refused acts ends: what was refused past its bound, in one
    // event.
    endRefusalWindow(credentialId) {
        const window = this.refusals.get(credentialId);
        if (window === undefined) {
            return;
        }
        clearTimeout(window.timer);
        this.refusals.delete(credentialId);
        this.saveRefusalWindows();
        if (window.beyond === 0) {
            return;
        }
        const at = (time) => new Date(time).toISOString();
        this.appendAudit({
            eventId: crypto.randomUUID(),
            timestamp: at(this.context.store.clock()),
            actor: 'person',
            interface: 'mobile',
            action: 'mobile.refusedActs',
            allowedOrDenied: 'denied',
            denialReason: 'This credential\'s acts were refused too often. Try again later.',
            metadata: {
                code: 'core_rate_limited',
                humanProfileId: window.humanProfileId,
                humanCredentialId: credentialId,
                // The acts refused past the bound, each untold in the log: those answered 429
                // and those refused for what they asked while the bound was being reached.
                refusedActs: window.beyond,
                firstAt: at(window.first),
                lastAt: at(window.last),
            },
        });
    }

    // GET <path>/events. A stream that names the last event its reader had (Last-Event-ID)
    // resumes after it, when a stream of the same credential, open or ended, still holds it.
    openStream(exchange) {
        const credentialId = exchange.caller.credentialId;
        const ofCredential = [...this.streams].filter((stream) => stream.credentialId === credentialId);
        if (ofCredential.length >= streamsPerCredential) {
            return exchange.refuse(429, 'core_http_busy',
                                   'This credential has too many event streams open.');
        }
        if (this.streams.size >= maximumStreams) {
            return exchange.refuse(429, 'core_http_busy',
                                   'The mobile API has as many event streams open as it takes. ' +
                                   'Try again later.', { 'Retry-After': '30' });
        }
        const lastText = exchange.headers['last-event-id'];
        const resumed = lastText === undefined ? undefined :
            this.resumedSeen(credentialId, eventOfId(lastText));
        const stream = {
            exchange, credentialId, run: (this.run ??= crypto.randomBytes(6).toString('hex')),
            seen: resumed ?? new Map(), readyId: undefined,
            ids: [], undo: [], heldFrom: 0, keepAlive: undefined,
        };
        const views = this.context.store.view((config, operations, history) => {
            const caller = personOf(config, credentialId);
            return caller &&
                approvalViews(config, operations, history, reachOf(config, caller.person));
        });
        if (views === undefined) {
            exchange.response.writeHead(401, { 'WWW-Authenticate': 'Bearer', 'Content-Length': 0 });
            exchange.response.end();
            return undefined;
        }
        exchange.response.writeHead(200, {
            'Content-Type': 'text/event-stream',
            'Cache-Control': 'no-store',
            'X-Accel-Buffering': 'no',
        });
        // Open, the stream only waits: it takes none of its caller's turns.
        exchange.release();
        this.streams.add(stream);
        this.onActivity();
        stream.keepAlive = setInterval(() => this.write(stream, ': keep-alive\n\n'),
                                       keepAliveMilliseconds);
        stream.keepAlive.unref();
        exchange.onEnd(() => {
            clearInterval(stream.keepAlive);
            if (this.streams.delete(stream)) {
                this.onActivity();
            }
            this.retain(stream);
        });
        this.send(stream, 'ready', {
            approvals: views.filter((view) => openStatuses.has(view.status)),
            replay: lastText === undefined ? 'not_asked' : resumed ? 'follows' : 'not_held',
        });
        stream.readyId = stream.lastId;
        if (resumed) {
            // What changed since the reader's last event, told as it would have been.
            const unlisted = (id) => this.context.store.view((config, operations, history) => {
                const caller = personOf(config, credentialId);
                return caller && unlistedApprovalViewOf(
                    config, operations, history, reachOf(config, caller.person), id);
            });
            this.tellStream(stream, views, unlisted);
        } else {
            stream.undo = [];
            for (const view of views) {
                stream.seen.set(view.id, { fingerprint: view.fingerprint, status: view.status });
            }
        }
        return undefined;
    }

    // What the reader of the event `last` ({run, number}) knew, as a stream of `credentialId`
    // that told that event (open or ended, of this run or kept from an earlier one) can still
    // tell: a copy of what it had seen, with every change it told after the event undone;
    // undefined when no stream holds the event.
    resumedSeen(credentialId, last) {
        if (last === undefined) {
            return undefined;
        }
        const lastId = last.number;
        const holds = (stream) => stream.credentialId === credentialId &&
            stream.run === last.run && stream.readyId !== undefined &&
            lastId >= stream.heldFrom && (lastId === stream.readyId || stream.ids.includes(lastId));
        const source = last.run === this.run ?
            [...this.streams, ...this.retained].find(holds) :
            this.heldStreams.find(last.run, credentialId, lastId, holds);
        if (source === undefined) {
            return undefined;
        }
        const seen = new Map(source.seen);
        for (let index = source.undo.length - 1; index >= 0; index -= 1) {
            const { tag, id, before } = source.undo[index];
            if (tag <= lastId) {
                break;
            }
            if (before === undefined) {
                seen.delete(id);
            } else {
                seen.set(id, before);
            }
        }
        return seen;
    }

    // An ended stream is kept a while, so that its reader can resume after its last event:
    // in memory, and for a minute in the data home for a reader that comes back to the next run.
    retain(stream) {
        if (stream.readyId === undefined || this.retained.includes(stream)) {
            return;
        }
        this.retained.push(stream);
        this.heldStreams.keep(stream);
        const ofCredential =
            this.retained.filter((kept) => kept.credentialId === stream.credentialId);
        if (ofCredential.length > streamsPerCredential) {
            this.retained.splice(this.retained.indexOf(ofCredential[0]), 1);
            this.heldStreams.forget(ofCredential[0]);
        }
        if (this.retained.length > maximumStreams) {
            this.heldStreams.forget(this.retained.shift());
        }
    }

    write(stream, text) {
        const response = stream.exchange.response;
        if (response.destroyed || response.writableEnded) {
            return;
        }
        if (response.writableLength > maximumUnreadBytes) {
            // A reader this far behind is told nothing more: it reconnects and resumes, or
            // starts afresh.
            response.destroy();
            return;
        }
        response.write(text);
    }

    // Each event's number is greater than any the core told before in its run on any stream.
    send(stream, event, data) {
        this.lastEventId += 1;
        stream.lastId = this.lastEventId;
        stream.ids.push(stream.lastId);
        if (stream.ids.length > heldEvents) {
            stream.heldFrom = Math.max(stream.heldFrom, stream.ids.shift());
        }
        this.write(stream, `id: ${stream.run}-${stream.lastId}\nevent: ${event}\ndata: ${
            wellFormedJson(data)}\n\n`);
    }

    endStream(stream, code, message) {
        this.send(stream, 'closed', { code, message });
        clearInterval(stream.keepAlive);
        stream.exchange.response.end();
        if (this.streams.delete(stream)) {
            this.onActivity();
        }
    }

    endStreams(code, message) {
        for (const stream of [...this.streams]) {
            this.endStream(stream, code, message);
        }
    }

    // Every change of the state is looked at once its turn is over (a burst of them once), and
    // each stream told what changed within its person's reach.
    stateChanged() {
        if (this.changeScheduled || this.streams.size === 0) {
            return;
        }
        this.changeScheduled = true;
        setImmediate(() => {
            this.changeScheduled = false;
            try {
                this.tellStreams();
            } catch (error) {
                process.stderr.write(`quorvel-core: the mobile event streams failed: ${error}\n`);
            }
        });
    }

    tellStreams() {
        this.context.store.view((config, operations, history) => {
            for (const stream of [...this.streams]) {
                const caller = personOf(config, stream.credentialId);
                if (!caller) {
                    this.endStream(stream, 'core_credential_invalid',
                                   'The mobile credential is unknown or revoked.');
                    continue;
                }
                const reach = reachOf(config, caller.person);
                this.tellStream(
                    stream, approvalViews(config, operations, history, reach),
                    (id) => unlistedApprovalViewOf(config, operations, history, reach, id));
            }
        });
    }

    // Tells `stream` how `views` (the requests listed within reach now) differ from what it has
    // seen; each change to what it has seen is kept, to be undone for a reader that resumes after
    // an earlier event. A request it has seen that the list no longer holds is looked up by
    // itself (`unlisted(id)`: its view, or undefined when it is gone or out of reach): the list
    // keeps only the newest finished requests, and one that ended behind them has ended, not
    // left the person's reach.
    tellStream(stream, views, unlisted) {
        const changed = [];
        const see = (id, now) => {
            changed.push({ id, before: stream.seen.get(id) });
            if (now === undefined) {
                stream.seen.delete(id);
            } else {
                stream.seen.set(id, now);
            }
        };
        const now = new Map(views.map((view) => [view.id, view]));
        for (const view of views) {
            const before = stream.seen.get(view.id);
            if (before?.fingerprint === view.fingerprint && before.status === view.status) {
                continue;
            }
            see(view.id, { fingerprint: view.fingerprint, status: view.status });
            if (before === undefined) {
                if (openStatuses.has(view.status)) {
                    this.send(stream, 'approval.requested', { approval: view });
                }
            } else if (before.status !== view.status) {
                this.send(stream, eventOfStatus(before.status, view), { approval: view });
            } else {
                this.send(stream, 'approval.changed', { approval: view });
            }
        }
        for (const [id, before] of [...stream.seen]) {
            if (now.has(id)) {
                continue;
            }
            see(id, undefined);
            if (!openStatuses.has(before.status)) {
                continue;
            }
            const view = unlisted(id);
            if (view === undefined) {
                this.send(stream, 'approval.removed', { id });
            } else if (before.status !== view.status) {
                this.send(stream, eventOfStatus(before.status, view), { approval: view });
            } else if (before.fingerprint !== view.fingerprint) {
                this.send(stream, 'approval.changed', { approval: view });
            }
        }
        // A change is undone for a reader whose last event came before this telling's last.
        for (const entry of changed) {
            stream.undo.push({ tag: stream.lastId, ...entry });
        }
        if (stream.undo.length > heldEvents) {
            const dropped = stream.undo.splice(0, stream.undo.length - heldEvents);
            stream.heldFrom = Math.max(stream.heldFrom, dropped.at(-1).tag);
        }
    }
}

const openStatuses = new Set(['pending', 'approved', 'running', 'awaiting_upload']);

// The run and number an event's id names ("<run>-<n>"); undefined for a text that is none.
function eventOfId(text) {
    const match = /^([0-9a-f]{12})-([0-9]{1,15})$/.exec(text);
    return match ? { run: match[1], number: Number(match[2]) } : undefined;
}

// What a request's new status means to a person: it lapsed, its agent withdrew it, someone
// answered it (from pending), or it moved on (ran, ended).
function eventOfStatus(before, view) {
    if (view.status === 'expired') {
        return 'approval.expired';
    }
    if (view.status === 'canceled' && view.error?.code === 'core_approval_withdrawn') {
        return 'approval.withdrawn';
    }
    return before === 'pending' ? 'approval.answered' : 'approval.changed';
}

function missing(kind, id) {
    void id;
    return new CoreError(`core_${kind}_not_found`, 'Nothing of that id is within reach.');
}

function mayAnswer(reach) {
    if (!reach.mayAnswer) {
        throw new CoreError('core_mobile_not_permitted',
                            'This person\'s role may read what waits, not answer it.');
    }
}

// The live credential `credentialId` and its person, while the Mobile API is on; else undefined.
function personOf(config, credentialId) {
    if (!config.networkAccess.mobileApi.enabled) {
        return undefined;
    }
    const credential = config.humanCredentials.find((entry) => entry.id === credentialId);
    if (!credential || credential.revokedAt !== null ||
        !credential.allowedInterfaces.includes('mobile')) {
        return undefined;
    }
    const person = config.humanProfiles.find((entry) => entry.id === credential.humanProfileId);
    return person ? { credential, person } : undefined;
}

// The parameters of the core method an act is, from its JSON body; and the fingerprint named.
function actParams(body, kind, id, act) {
    let given = {};
    if (textNestsDeeperThan(body, maximumValueDepth)) {
        throw new CoreError('core_invalid_params', 'The body must be a JSON object.');
    }
    const text = body.toString('utf8');
    if (text.trim() !== '') {
        try {
            given = JSON.parse(text);
        } catch {
            throw new CoreError('core_invalid_params', 'The body is not JSON.');
        }
    }
    if (!isPlainObject(given)) {
        throw new CoreError('core_invalid_params', 'The body must be a JSON object.');
    }
    const allowed = new Set(Object.keys(act.members));
    if (kind === 'approval') {
        allowed.add('fingerprint');
    }
    for (const key of Object.keys(given)) {
        if (!allowed.has(key)) {
            throw new CoreError('core_invalid_params', `${quotedName(key.slice(0, 40))} is not taken here.`);
        }
    }
    const params = { [kind === 'approval' ? 'requestId' : 'taskId']: id };
    for (const [member, parameter] of Object.entries(act.members)) {
        if (Object.hasOwn(given, member) && given[member] !== null) {
            if (typeof given[member] !== 'string' || given[member].length > maximumNoteCharacters) {
                throw new CoreError(
                    'core_invalid_params',
                    `"${member}" must be a text of at most ${maximumNoteCharacters} characters.`);
            }
            params[parameter] = given[member];
        }
    }
    const fingerprint = given.fingerprint;
    if (kind === 'approval' && (typeof fingerprint !== 'string' || fingerprint.length > 100)) {
        throw new CoreError('core_invalid_params',
                            '"fingerprint" must be the request\'s fingerprint as it was shown.');
    }
    return { params, fingerprint };
}

module.exports = { MobileApi, maximumBodyBytes };
