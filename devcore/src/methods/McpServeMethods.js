'use strict';

// The least MCP server an agent reaches through quorvel-mcp-stdio: initialize, the tool list of
// the credential's profile, two read-only folder tools (list a folder, read a file) inside the
// profile's granted folders, and the tools of its granted connectors (see ConnectorTools.js).
// The SDK's Server answers the protocol; each bridge client of the broker has its own session,
// opened with the bridge's MCP credential ("mcp.open") and fed one JSON-RPC message per request
// ("mcp.message"). Only clients the broker knows as
// "mcp_stdio" may use these two methods.
//
// Every tool call is audited as the actor "mcp-client" with the profile, the credential,
// interface "mcp" and what it touched; a call outside what the profile was granted, or over one
// of the owner's rate limits, is refused with a coded error and audited as denied. A call the
// owner must approve first is recorded as an approval request and waits for the decision (see
// AgentApprovals.js), bounded by the request limit; the same call made again later waits for,
// or runs under, that same request.
// Deciding a call reads the configuration as it is, without a transaction: nothing is copied
// or written for it, and its audit event is appended with the others of the same moment. A
// path is walked inside the granted folder without following anything out of it (see
// GrantedFolder.js).
//
// A message that is not a valid JSON-RPC message is answered "Invalid Request" at once, and
// tools/call with a name or arguments of the wrong kind "Invalid params", naming which.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { AgentApprovals, inputFingerprint } = require('../AgentApprovals');
const { CoreError, invalidParams } = require('../CoreError');
const { FolderFailure, openGrantedFolder, openWithin, readDirectory } =
    require('../GrantedFolder');
const { isPlainObject } = require('../Params');
const { RateWindow, budgetsOf } = require('../RateWindow');
const { ConnectorTools } = require('./ConnectorTools');

const maximumReadBytes = 1024 * 1024;
const maximumListEntries = 1000;
const requestLimitMilliseconds = 60000;
// The actor of every call that comes through an MCP client.
const mcpActor = 'mcp-client';
// The largest message an agent may send, as JSON text; what the tools take fits many times.
const maximumMessageBytes = 1024 * 1024;
const invalidRequestCode = -32600;
const invalidParamsCode = -32602;
// What each tool does, and the units it costs against the rate limits (a read costs one). A
// Map, as the agent names the tool: no name finds anything but these two.
const folderTools = new Map([
    ['list_folder', { operationId: 'filesystem.list', title: 'List a folder', units: 1 }],
    ['read_file', { operationId: 'filesystem.read', title: 'Read a file', units: 1 }],
]);

// What a FolderFailure becomes for the agent and the audit log.
const folderRefusals = new Map([
    ['folder_unavailable', 'core_root_unavailable'],
    ['folder_changed', 'core_root_changed'],
    ['outside', 'core_path_outside_root'],
    ['not_found', 'core_path_not_found'],
    ['not_a_folder', 'core_not_a_folder'],
]);

// Refusals of a tool call: a code for the caller and the audit log. `denialReason`, when set,
// is what the owner reads in the log instead of the agent's message.
class Refusal extends Error {
    constructor(code, message, details = {}, metadata = {}, denialReason = undefined) {
        super(message);
        this.code = code;
        this.details = details;
        this.metadata = metadata;
        this.denialReason = denialReason;
    }
}

// What the owner reads of a refusal whose message is written for the agent (it names the
// approval request, which the owner knows by its card); other refusals read well as they are.
const denialReasons = new Map([
    ['core_approval_declined', 'Declined by the owner.'],
    ['core_approval_expired', 'Nobody decided on the request before it expired.'],
    ['core_approval_pending', 'The owner has not decided yet; the agent was told to ask again.'],
    ['core_approval_unavailable', 'The approved request was already run or has expired.'],
    ['core_internal_error', 'The call failed inside Quorvel; nothing was handed to the agent.'],
    ['core_approval_running',
     'The approved call was still running when the agent had to be answered; the same call ' +
         'made again gets its result.'],
    ['core_call_withdrawn', 'The agent withdrew the call, or its session ended, before it ran.'],
]);

// Any failure of a tool call as the Refusal the agent and the audit log get. What the core did
// not expect (a file-system error in a race, a fault) is told to neither in its own words, which
// may hold internal paths; it goes to standard error, whose tail the broker keeps.
function refusalOf(error) {
    if (error instanceof Refusal) {
        return error;
    }
    if (error instanceof CoreError) {
        return new Refusal(error.code, error.message);
    }
    process.stderr.write(`quorvel-core: a tool call failed: ${error?.stack ?? error}\n`);
    return new Refusal('core_internal_error', 'The call failed inside the core.');
}

// The request limit of a session's calls: the test knob may shorten it.
function requestLimitOf(knobs) {
    const configured = knobs?.enabled ? knobs.current().mcpRequestLimitMilliseconds : undefined;
    return Number.isInteger(configured) && configured > 0 ?
        Math.min(configured, requestLimitMilliseconds) :
        requestLimitMilliseconds;
}

// How long a call waits for the owner's decision: well inside the request limit, so that the
// agent gets the coded answer naming the approval rather than a time-out.
function approvalWaitOf(limit) {
    return limit - Math.min(10000, Math.floor(limit / 4));
}

// When a call must have its answer, run included: just inside the request limit, so that the
// agent gets the result or a coded answer before the session's own timer (and its client)
// gives up. What runs longer is answered then, and an approved run goes on for the same call
// made again.
function answerTimeOf(limit) {
    return limit - Math.min(2000, Math.floor(limit / 10));
}

// "hour", "2 hours", "minute", "30 seconds": the window of a limit as "3 per …" reads it.
function perWindowText(seconds) {
    const text = windowText(seconds);
    return text.startsWith('1 ') ? text.slice(2) : text;
}

// A moment as the owner's clock shows it: "09:48", with the day when it is not today.
function clockText(milliseconds, now) {
    const at = new Date(milliseconds);
    const pad = (value) => String(value).padStart(2, '0');
    const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
    return at.toDateString() === new Date(now).toDateString() ?
        time :
        `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${time}`;
}

function windowText(seconds) {
    if (seconds % 3600 === 0) {
        return `${seconds / 3600} hour${seconds === 3600 ? '' : 's'}`;
    }
    if (seconds % 60 === 0) {
        return `${seconds / 60} minute${seconds === 60 ? '' : 's'}`;
    }
    return `${seconds} second${seconds === 1 ? '' : 's'}`;
}

// The core's end of one session: the SDK server sends through it; a request handed in resolves
// with everything the server sent up to and including its response.
// The server knows each request by a number of the transport's own, never used twice and never
// 0, rather than by the agent's id: the agent may use any id again once its request is answered
// or withdrawn, so a late answer to an earlier request with the same id must not be taken for
// the new one's; and the SDK does not withdraw a request whose id is 0 or "".
class CoreSideTransport {
    constructor(requestLimit = () => requestLimitMilliseconds) {
        this.requestLimit = requestLimit;
        this.outbox = [];
        this.nextServerId = 1;
        // The requests the server is running and whose answer is still due, by the server's
        // number: the agent's id and what wakes the exchange that waits for it.
        this.waiting = new Map();
        // The server's number of the request out with each of the agent's ids (see idKey()).
        this.serverIds = new Map();
    }

    async start() {}

    async send(message) {
        const isResponse = !Object.hasOwn(message, 'method') && message.id !== undefined;
        if (!isResponse) {
            this.outbox.push(message);
            return;
        }
        // A response to a request that was answered already (it lapsed) or withdrawn is not
        // sent.
        const request = this.waiting.get(message.id);
        if (!request) {
            return;
        }
        this.forget(message.id);
        this.outbox.push({ ...message, id: request.agentId });
        request.wake(true);
    }

    async close() {
        const requests = [...this.waiting.values()];
        this.waiting.clear();
        this.serverIds.clear();
        for (const request of requests) {
            request.wake(true);
        }
        this.onclose?.();
    }

    forget(serverId) {
        const request = this.waiting.get(serverId);
        this.waiting.delete(serverId);
        if (request && this.serverIds.get(idKey(request.agentId)) === serverId) {
            this.serverIds.delete(idKey(request.agentId));
        }
    }

    // "notifications/cancelled" for a request out: the server withdraws it under its own
    // number, and the request's exchange ends with what was sent so far. One that names no
    // request out withdraws nothing.
    cancel(message) {
        const requestId = message.params?.requestId;
        const serverId = typeof requestId === 'string' || typeof requestId === 'number' ?
            this.serverIds.get(idKey(requestId)) :
            undefined;
        if (serverId === undefined) {
            return;
        }
        const request = this.waiting.get(serverId);
        this.forget(serverId);
        this.onmessage?.({ ...message, params: { ...message.params, requestId: serverId } });
        request.wake(true);
    }

    drain() {
        const messages = this.outbox;
        this.outbox = [];
        return messages;
    }

    async deliver(message) {
        const refusal = refusalOfMessage(message);
        if (refusal) {
            return refusal;
        }
        const isRequest =
            typeof message.method === 'string' && message.id !== undefined && message.id !== null;
        if (!isRequest) {
            if (message.method === 'notifications/cancelled') {
                this.cancel(message);
            } else {
                this.onmessage?.(message);
            }
            return this.drain();
        }
        let timer;
        const limit = this.requestLimit();
        const serverId = this.nextServerId;
        this.nextServerId += 1;
        const answered = new Promise((resolve) => {
            // A request the client withdraws gets no answer (the server sends none for it).
            this.waiting.set(serverId, { agentId: message.id, wake: resolve });
            this.serverIds.set(idKey(message.id), serverId);
            timer = setTimeout(() => {
                this.forget(serverId);
                resolve(false);
            }, limit);
        });
        this.onmessage?.({ ...message, id: serverId });
        const inTime = await answered;
        clearTimeout(timer);
        if (!inTime) {
            // The client still gets an answer to its request, and a late one is dropped.
            this.outbox.push({
                jsonrpc: '2.0',
                id: message.id,
                error: {
                    code: -32603,
                    message:
                        `core_mcp_timeout: No answer within ${limit / 1000} s.`
                },
            });
        }
        return this.drain();
    }
}

// A key for a request id that tells the text "1" from the number 1.
function idKey(id) {
    return `${typeof id}:${id}`;
}

// The SDK's types, loaded with the first session rather than with the core, and then kept: a
// require() of a package path resolves it on disk again each time, which costs more than the
// rest of a ping.
let sdkTypesModule;
function sdkTypes() {
    sdkTypesModule ??= require('@modelcontextprotocol/sdk/types.js');
    return sdkTypesModule;
}

function toolListChanged() {
    return { jsonrpc: '2.0', method: 'notifications/tools/list_changed' };
}

function rpcError(id, code, message) {
    return { jsonrpc: '2.0', id, error: { code, message } };
}

// The answer to a message the server must not be handed, or nothing for one it may take. The
// server would drop an invalid message without a word and leave its sender waiting, and would
// answer a tools/call of the wrong shape with its own validation dump.
function refusalOfMessage(message) {
    const { JSONRPCMessageSchema } = sdkTypes();
    const id = typeof message.id === 'string' ||
            (typeof message.id === 'number' && Number.isFinite(message.id)) ?
        message.id :
        null;
    if (!JSONRPCMessageSchema.safeParse(message).success) {
        // A malformed response is not answered: nothing waits for an answer to it.
        if (!Object.hasOwn(message, 'method') &&
            (Object.hasOwn(message, 'result') || Object.hasOwn(message, 'error'))) {
            return [];
        }
        return [rpcError(id, invalidRequestCode, 'Invalid Request: not a JSON-RPC 2.0 message.')];
    }
    if (message.method === 'tools/call' && message.id !== undefined) {
        const params = message.params ?? {};
        if (typeof params.name !== 'string') {
            return [rpcError(id, invalidParamsCode, 'Invalid params: "name" must be a text.')];
        }
        if (params.arguments !== undefined && !isPlainObject(params.arguments)) {
            return [rpcError(
                id, invalidParamsCode, 'Invalid params: "arguments" must be an object.')];
        }
    }
    return undefined;
}

class McpSessions {
    constructor(context) {
        this.context = context;
        this.sessions = new Map();
        const { store } = context;
        this.rates = new RateWindow(
            context.dataHome, { clock: store.clock, withLock: (work) => store.withLock(work) });
        this.approvals = context.agentApprovals;
        this.approvals.addRunner((approval) => folderTools.has(approval.toolName));
        this.connectorTools =
            new ConnectorTools(this, { Refusal, requestLimit: () => requestLimitOf(context.knobs) });
        store.onConfigChanged(() => this.announceToolChanges());
    }

    close(clientId) {
        const session = this.sessions.get(clientId);
        if (session) {
            this.sessions.delete(clientId);
            this.connectorTools.close(session);
            session.server.close().catch(() => {});
        }
    }

    // The live credential of a token, and its profile; the session is refused otherwise.
    credentialOf(config, token) {
        const found = this.credentialOfToken(config, token);
        const mcp = config.networkAccess.mcp;
        if (!mcp.enabled || !mcp.stdioEnabled) {
            throw new CoreError(
                'core_mcp_stdio_disabled', 'MCP over standard input and output is switched off.');
        }
        return found;
    }

    // The live MCP credential of a token and its profile, whatever way in it comes by.
    credentialOfToken(config, token) {
        const digest = crypto.createHash('sha256').update(token, 'utf8').digest('hex');
        const id = Object.keys(config.credentialDigests)
                       .find((key) => config.credentialDigests[key] === digest);
        const credential = config.accessCredentials.find((entry) => entry.id === id);
        if (!credential || credential.revokedAt !== null ||
            !credential.allowedInterfaces.includes('mcp')) {
            throw new CoreError(
                'core_credential_invalid', 'The MCP credential is unknown or revoked.');
        }
        const profile =
            config.accessProfiles.find((entry) => entry.id === credential.accessProfileId);
        if (!profile) {
            throw new CoreError(
                'core_credential_invalid', 'The MCP credential\'s profile no longer exists.');
        }
        return { credential, profile };
    }

    // What the session may reach now, read from `config` as it is: a revocation or switching
    // its way in off (stdio for an agent, the CLI gate for a command) ends the session's rights
    // at its next call. `config` is not copied, so nothing of it is kept or changed.
    rights(config, session) {
        const credential =
            config.accessCredentials.find((entry) => entry.id === session.credentialId);
        if (!credential || credential.revokedAt !== null) {
            throw new Refusal('core_credential_revoked', 'The MCP credential was revoked.');
        }
        if (interfaceOf(session) === 'cli') {
            if (config.networkAccess.cli?.enabled !== true) {
                throw new Refusal(
                    'core_cli_disabled',
                    'CLI access is turned off. The owner can turn on "Allow CLI commands" on ' +
                        'Quorvel\'s CLI Access page.');
            }
        } else {
            const mcp = config.networkAccess.mcp;
            if (!mcp.enabled || !mcp.stdioEnabled) {
                throw new Refusal(
                    'core_mcp_stdio_disabled',
                    'MCP over standard input and output is switched off.');
            }
        }
        const profile = config.accessProfiles.find((entry) => entry.id === session.profileId);
        if (!profile) {
            throw new Refusal(
                'core_credential_invalid', 'The MCP credential\'s profile no longer exists.');
        }
        const roots = config.roots.filter(
            (root) =>
                profile.rootIds.includes(root.id) && !profile.deniedRootIds.includes(root.id));
        return { profile, roots };
    }

    // The one decision on a tool call with well-formed arguments: the granted folder it may
    // use, whether the owner must approve it first and the rate budgets it is charged to, or a
    // Refusal.
    decide(config, session, tool, args) {
        const { profile, roots } = this.rights(config, session);
        if (tool.connectorId !== undefined) {
            return this.connectorTools.decide(config, profile, tool, args);
        }
        const root = roots.find((entry) => entry.id === args.rootId);
        if (!root) {
            throw new Refusal(
                'core_root_not_granted',
                `The folder "${args.rootId}" is not granted to this agent.`);
        }
        const policy = profile.rootOperationPolicies.find((entry) => entry.rootId === root.id);
        if (profile.deniedOperations.includes(tool.operationId) ||
            policy?.deniedOperations.includes(tool.operationId)) {
            throw new Refusal(
                'core_operation_denied', `"${tool.operationId}" is denied in this folder.`);
        }
        const approvalRequired =
            (profile.approvalRequiredOperations ?? []).includes(tool.operationId) ||
            (policy?.approvalRequiredOperations ?? []).includes(tool.operationId);
        const budgets = budgetsOf(config, profile, { rootId: root.id, resourceName: root.name });
        return {
            root: {
                id: root.id,
                name: root.name,
                path: root.path,
                folderIdentity: root.folderIdentity
            },
            approvalRequired,
            budgets,
        };
    }

    // Charges the call to its budgets, or refuses it naming the limit and when the next call
    // may come.
    charge(budgets, units) {
        const over = this.rates.charge(budgets, units);
        if (!over) {
            return;
        }
        const { budget, retryAt } = over;
        const retryAtIso = new Date(retryAt).toISOString();
        const kind = budget.key.slice(0, budget.key.indexOf(':'));
        const owner = `${budget.name.charAt(0).toUpperCase()}${budget.name.slice(1)}'s`;
        throw new Refusal(
            'core_rate_limited',
            `The rate limit of ${budget.name} (${budget.limit.units} units per ${
                windowText(budget.limit.windowSeconds)}) is used up; the next call may come at ${
                retryAtIso}.`,
            {}, {
                limit: kind,
                limitUnits: budget.limit.units,
                windowSeconds: budget.limit.windowSeconds,
                retryAt: retryAtIso,
            },
            `${owner} rate limit of ${budget.limit.units} per ${
                perWindowText(budget.limit.windowSeconds)} is used up until ${
                clockText(retryAt, this.context.store.clock())}.`);
    }

    // When a call that started at `startedAt` must be answered (see answerTimeOf()).
    answerBy(startedAt) {
        return startedAt + answerTimeOf(requestLimitOf(this.context.knobs));
    }

    // Resolves once the event is in the audit log.
    audit(session, event) {
        return this.context.store.appendAudit({
            eventId: crypto.randomUUID(),
            timestamp: new Date(this.context.store.clock()).toISOString(),
            actor: mcpActor,
            interface: interfaceOf(session),
            accessProfileId: session.profileId,
            accessCredentialId: session.credentialId,
            ...event,
        });
    }


    open(request, token) {
        const { credential, profile } =
            this.context.store.view((config) => this.credentialOf(config, token));
        this.close(request.clientId);
        const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
        const { ListToolsRequestSchema, CallToolRequestSchema } =
            require('@modelcontextprotocol/sdk/types.js');
        const server =
            new Server(
                { name: 'quorvel', version: '0.1.0' },
                { capabilities: { tools: { listChanged: true } } });
        const session = {
            server,
            transport: new CoreSideTransport(() => requestLimitOf(this.context.knobs)),
            credentialId: credential.id,
            profileId: profile.id,
        };
        server.setRequestHandler(ListToolsRequestSchema, async () => {
            try {
                const tools = this.context.store.view((config) => this.listing(config, session));
                session.listedNames = namesOf(tools);
                return { tools };
            } catch (error) {
                throw new Error(`${error.code ?? 'core_error'}: ${error.message}`);
            }
        });
        server.setRequestHandler(
            CallToolRequestSchema,
            async (message, extra) => this.call(session, message.params, extra?.signal));
        this.sessions.set(request.clientId, session);
        return server.connect(session.transport)
            .then(() => ({ accessProfileId: profile.id, accessCredentialId: credential.id }));
    }

    // Every tool the session may use now.
    listing(config, session) {
        const { profile, roots } = this.rights(config, session);
        return [
            ...(roots.length === 0 ? [] : this.toolList(roots)),
            ...this.connectorTools.list(config, profile),
        ];
    }

    // The messages of one exchange, with "notifications/tools/list_changed" when the tools the
    // agent last listed are no longer those it may use and it was not yet told (a change made
    // by another core on the data home is seen here).
    async exchange(session, message) {
        const messages = await session.transport.deliver(message);
        if (this.toolsChanged(session)) {
            messages.push(toolListChanged());
        }
        return messages;
    }

    // After a change of the configuration by this core (the owner took a grant or a tool back,
    // or enabled one), each session whose tools it changed is told at once, not with the
    // answer to its agent's next message: the event names the bridge's client, and the broker
    // hands it to that client only.
    announceToolChanges() {
        for (const [clientId, session] of this.sessions) {
            if (this.toolsChanged(session)) {
                this.context.emitEvent?.(
                    'mcp.messages', { client_id: clientId, messages: [toolListChanged()] });
            }
        }
    }

    // Whether the tools the session may use now differ from those its agent last listed or was
    // last told of; the session then counts as told.
    toolsChanged(session) {
        if (session.listedNames === undefined) {
            return false;
        }
        let names;
        try {
            names = namesOf(this.context.store.view((config) => this.listing(config, session)));
        } catch {
            names = '';
        }
        if (names === session.listedNames) {
            return false;
        }
        session.listedNames = names;
        return true;
    }

    toolList(roots) {
        const rootId = {
            type: 'string',
            enum: roots.map((root) => root.id),
            description: `The granted folder: ${
                roots.map((root) => `"${root.id}" (${root.name})`).join(', ')}.`,
        };
        return [
            {
                name: 'list_folder',
                title: folderTools.get('list_folder').title,
                description: 'List the entries of a folder inside a granted folder.',
                inputSchema: {
                    type: 'object',
                    properties: {
                        rootId,
                        path: {
                            type: 'string',
                            description:
                                'A path relative to the granted folder; empty for the folder itself.',
                        },
                    },
                    required: ['rootId'],
                    additionalProperties: false,
                },
                annotations: { readOnlyHint: true },
            },
            {
                name: 'read_file',
                title: folderTools.get('read_file').title,
                description: 'Read a text file inside a granted folder (at most 1 MiB).',
                inputSchema: {
                    type: 'object',
                    properties: {
                        rootId,
                        path: {
                            type: 'string',
                            description: 'The file\'s path relative to the granted folder.'
                        },
                    },
                    required: ['rootId', 'path'],
                    additionalProperties: false,
                },
                annotations: { readOnlyHint: true },
            },
        ];
    }

    // `signal` aborts when the agent withdraws the call or its session ends: a call that waits
    // for the owner then stops and withdraws its request, and nothing runs for it.
    async call(session, params, signal) {
        const tool = folderTools.get(params.name);
        const args = params.arguments ?? {};
        let connectorTool;
        try {
            connectorTool = tool ? undefined : this.context.store.view(
                (config) => this.connectorTools.named(config, params.name));
        } catch (error) {
            // The configuration could not be read to tell which tool it is: refused all the same.
            return this.refuse(
                session, { action: 'tools/call', metadata: { tool: params.name } }, error);
        }
        if (connectorTool) {
            return this.connectorTools.call(session, connectorTool, args, signal);
        }
        const requestedPath = typeof args.path === 'string' ? args.path : '';
        const event = {
            action: 'tools/call',
            operationId: tool?.operationId,
            rootId: typeof args.rootId === 'string' ? args.rootId : undefined,
            requestedPath,
            metadata: { tool: params.name },
        };
        const startedAt = this.context.store.clock();
        try {
            if (!tool) {
                throw new Refusal('core_unknown_tool', `The server has no tool "${params.name}".`);
            }
            checkArguments(params.name, args);
            const decision =
                this.context.store.view((config) => this.decide(config, session, tool, args));
            if (!decision.approvalRequired) {
                this.charge(decision.budgets, tool.units);
                const text = this.perform(decision.root, params.name, requestedPath, event);
                await this.audit(session, {...event, allowedOrDenied: 'allowed' });
                return { content: [{ type: 'text', text }] };
            }
            let found;
            try {
                found = this.reach(decision.root, requestedPath, params.name);
            } catch (error) {
                // Probing paths is not free: a call refused for its path counts as any call.
                if (error instanceof Refusal) {
                    this.charge(decision.budgets, tool.units);
                }
                throw error;
            }
            fs.closeSync(found.fd);
            event.resolvedPath = found.resolvedPath;
            return await this.callUnderApproval(session, {
                tool,
                name: params.name,
                args,
                root: decision.root,
                event,
                startedAt,
                charge: () => this.charge(decision.budgets, tool.units),
                signal,
            });
        } catch (error) {
            return this.refuse(session, event, error);
        }
    }

    // The one audit event and the coded answer of a call that ends without its result, whatever
    // it failed with. When even the audit log cannot take the event the agent is told so, and
    // nothing else.
    async refuse(session, event, failure) {
        const error = refusalOf(failure);
        Object.assign(event, error.details);
        try {
            await this.audit(session, {
                ...event,
                allowedOrDenied: 'denied',
                denialReason: error.denialReason ?? denialReasons.get(error.code) ?? error.message,
                metadata: {...event.metadata, ...error.metadata, code: error.code },
            });
        } catch (auditFailure) {
            process.stderr.write(
                `quorvel-core: a tool call could not be audited: ${auditFailure?.message}\n`);
            return toolError('core_audit_unavailable', 'The call could not be recorded.');
        }
        return toolError(error.code, error.message);
    }

    // Runs the tool on what `requestedPath` leads to inside the folder; its text.
    // An approved call runs only where the owner saw it lead (`approvedPath`).
    perform(root, toolName, requestedPath, event, approvedPath) {
        const found = this.reach(root, requestedPath, toolName);
        event.resolvedPath = found.resolvedPath;
        try {
            if (approvedPath !== undefined && found.resolvedPath !== approvedPath) {
                throw new Refusal(
                    'core_approval_mismatch',
                    'The path no longer leads where it did when the owner approved the call.');
            }
            return toolName === 'list_folder' ? this.list(found) : this.read(found);
        } finally {
            fs.closeSync(found.fd);
        }
    }

    // A call the owner must approve: asks (or finds the request already asked for), waits for
    // the decision within the request limit, and runs the approved input once, only where the
    // owner saw the path lead.
    callUnderApproval(session, { tool, name, args, root, event, startedAt, charge, signal }) {
        const input = { ...args };
        const shownPath = event.requestedPath === '' ? '.' : event.requestedPath;
        const call = {
            accessProfileId: session.profileId,
            accessCredentialId: session.credentialId,
            actor: mcpActor,
            originalInterface: interfaceOf(session),
            targetType: 'root',
            toolName: name,
            operationId: tool.operationId,
            rootId: root.id,
            requestedPath: event.requestedPath,
            resolvedPath: event.resolvedPath,
            summary: `${tool.title}: "${shownPath}" in ${root.name}`,
            input,
            inputFingerprint: inputFingerprint(name, tool.operationId, input),
        };
        return this.underApproval(session, event, startedAt, call, {
            auditEvent: {
                operationId: tool.operationId,
                rootId: root.id,
                requestedPath: event.requestedPath,
                resolvedPath: event.resolvedPath,
            },
            decide: (given) =>
                this.context.store.view((config) => this.decide(config, session, tool, given)),
            charge,
            signal,
            run: (current, approval) => {
                const text = this.perform(
                    current.root, name, approval.input.path ?? '', event, approval.resolvedPath);
                return { content: [{ type: 'text', text }] };
            },
        });
    }

    // The approval flow of a tool call (see AgentApprovals.callUnderApproval), bounded by the
    // request limit, with the answers and audit events every tool gives: a pending request is
    // named to the agent, a run is audited as allowed with its approval. `charge()` charges the
    // call to its rate budgets when it asks anew: made again while it waits for or runs under
    // that request, it counts once.
    async underApproval(
        session, event, startedAt, call, { auditEvent, decide, charge, signal, run }) {
        const outcome = await this.approvals.callUnderApproval(call, {
            auditEvent: {
                eventId: crypto.randomUUID(),
                actor: mcpActor,
                interface: interfaceOf(session),
                accessProfileId: session.profileId,
                accessCredentialId: session.credentialId,
                ...auditEvent,
                metadata: {
                    tool: call.toolName,
                    inputFingerprint: call.inputFingerprint,
                    ...auditEvent.metadata,
                },
            },
            deadline: startedAt + approvalWaitOf(requestLimitOf(this.context.knobs)),
            answerBy: this.answerBy(startedAt),
            decide,
            charge,
            signal,
            run,
            Refusal,
            onRequest: (approval) => {
                event.metadata = { ...event.metadata, approvalId: approval.id };
            },
        });
        if (outcome.running) {
            return this.refuse(session, event, new Refusal(
                'core_approval_running',
                `The approved call of request "${outcome.approval.id}" is still running. Make ` +
                    'the same call again to get its result.'));
        }
        if (outcome.pending) {
            return this.refuse(session, event, new Refusal(
                'core_approval_pending',
                `The owner has not yet decided on approval request "${outcome.approval.id}". ` +
                    'Make the same call again to wait for the decision, or to run under it ' +
                    'once approved.'));
        }
        await this.audit(session, { ...event, allowedOrDenied: 'allowed' });
        return outcome.result;
    }

    // What `requested` leads to inside the granted folder, opened: { fd, status, resolvedPath }.
    reach(root, requested, toolName) {
        if (requested.includes('\0') || path.isAbsolute(requested)) {
            throw new Refusal('core_invalid_params', '"path" must be relative to the folder.');
        }
        let rootFd;
        try {
            rootFd = openGrantedFolder(root.path, root.folderIdentity);
            return openWithin(
                rootFd, root.path, requested, toolName === 'list_folder' ? 'folder' : 'file');
        } catch (error) {
            if (!(error instanceof FolderFailure)) {
                throw error;
            }
            throw new Refusal(
                folderRefusals.get(error.code) ?? 'core_path_not_found', error.message,
                error.resolvedPath === undefined ? {} : { resolvedPath: error.resolvedPath });
        } finally {
            if (rootFd !== undefined) {
                fs.closeSync(rootFd);
            }
        }
    }

    list(found) {
        if (!found.status.isDirectory()) {
            throw new Refusal('core_not_a_folder', 'The path is not a readable folder.');
        }
        let entries;
        try {
            entries = readDirectory(found.fd);
        } catch {
            throw new Refusal('core_not_a_folder', 'The path is not a readable folder.');
        }
        const names = entries.sort((a, b) => a.name.localeCompare(b.name))
                          .slice(0, maximumListEntries)
                          .map((entry) => entry.isDirectory() ? `${entry.name}/` : entry.name);
        if (entries.length > maximumListEntries) {
            // The agent must not take a cut listing for the whole folder.
            names.push(`[The listing stops at ${maximumListEntries} entries: ${
                entries.length - maximumListEntries} more are not listed.]`);
        }
        return names.join('\n');
    }

    read(found) {
        if (!found.status.isFile()) {
            throw new Refusal('core_not_a_file', 'The path is not a file.');
        }
        if (found.status.size > maximumReadBytes) {
            throw new Refusal(
                'core_file_too_large', `The file is larger than ${maximumReadBytes} bytes.`);
        }
        // Sized by the file, one byte over to see one that grew meanwhile.
        let buffer = Buffer.allocUnsafe(found.status.size + 1);
        let length = 0;
        for (;;) {
            const read = fs.readSync(found.fd, buffer, length, buffer.length - length, null);
            length += read;
            if (read === 0 || length > maximumReadBytes) {
                break;
            }
            if (length === buffer.length) {
                const grown = Buffer.allocUnsafe(Math.min(buffer.length * 2, maximumReadBytes + 1));
                buffer.copy(grown, 0, 0, length);
                buffer = grown;
            }
        }
        const bytes = buffer.subarray(0, length);
        if (bytes.length > maximumReadBytes || bytes.includes(0)) {
            throw new Refusal('core_file_not_text', 'The file is not a text file.');
        }
        return bytes.toString('utf8');
    }
}

// The way in of a session: "mcp" for an agent's bridge, "cli" for a token-scoped command.
// Its audit events, approval requests and gate follow it.
function interfaceOf(session) {
    return session.interface ?? 'mcp';
}

// Marks the tool errors that are the core's own refusals, with their code and message, for a
// caller that answers them as coded errors rather than as a tool's result. A symbol, so the
// agent's JSON never carries it.
const refusalCode = Symbol('refusalCode');

function toolError(code, message) {
    return {
        isError: true,
        content: [{ type: 'text', text: `${code}: ${message}` }],
        [refusalCode]: { code, message },
    };
}

function namesOf(tools) {
    return tools.map((tool) => tool.name).join('\n');
}

// The tools' own arguments: a refusal that names the one that is wrong.
function checkArguments(toolName, args) {
    const unknown = Object.keys(args).find((key) => key !== 'rootId' && key !== 'path');
    if (unknown !== undefined) {
        throw new Refusal(
            'core_invalid_params', `"${toolName}" takes no argument "${unknown}".`);
    }
    if (typeof args.rootId !== 'string') {
        throw new Refusal('core_invalid_params', '"rootId" must be the id of a granted folder.');
    }
    if (args.path !== undefined && typeof args.path !== 'string') {
        throw new Refusal('core_invalid_params', '"path" must be a text.');
    }
    if (toolName === 'read_file' && (args.path ?? '') === '') {
        throw new Refusal('core_invalid_params', '"read_file" needs a "path".');
    }
}


function register(registry, context) {
    context.agentApprovals ??= new AgentApprovals(context);
    const sessions = new McpSessions(context);
    context.mcpSessions = sessions;
    const bridgeOnly = (request) => {
        if (request.clientKind !== 'mcp_stdio' || request.clientId === undefined) {
            throw new CoreError(
                'core_invalid_request', 'Only the stdio MCP bridge opens MCP sessions.');
        }
    };

    registry.async('mcp.open', (params, request) => {
        bridgeOnly(request);
        const token = params.raw('token');
        if (typeof token !== 'string' || token === '' || token.length > 1024) {
            throw invalidParams('"token" must be the MCP credential\'s token.');
        }
        return () => sessions.open(request, token);
    });

    registry.async('mcp.message', (params, request) => {
        bridgeOnly(request);
        const message = params.object('message');
        if (Buffer.byteLength(JSON.stringify(message), 'utf8') > maximumMessageBytes) {
            throw new CoreError(
                'core_message_too_large',
                `An MCP message may hold at most ${maximumMessageBytes} bytes.`);
        }
        return async () => {
            const session = sessions.sessions.get(request.clientId);
            if (!session) {
                throw new CoreError(
                    'core_mcp_session_missing', 'Open the MCP session with "mcp.open" first.');
            }
            return { messages: await sessions.exchange(session, message) };
        };
    });
}

module.exports = {
    Refusal, folderTools, maximumMessageBytes, refusalCode, register, refusalOf, requestLimitOf
};
