'use strict';

// The least MCP server an agent reaches through quorvel-mcp-stdio: initialize, the tool list of
// the credential's profile, and two read-only folder tools (list a folder, read a file) inside
// the profile's granted folders. The SDK's Server answers the protocol; each bridge client of
// the broker has its own session, opened with the bridge's MCP credential ("mcp.open") and fed
// one JSON-RPC message per request ("mcp.message"). Only clients the broker knows as
// "mcp_stdio" may use these two methods.
//
// Every tool call is audited with the credential, interface "mcp" and what it touched; a call
// outside what the profile was granted is refused with a coded error and audited as denied.
// Paths are resolved (symbolic links included) before they are checked against the folder.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { CoreError, invalidParams } = require('../CoreError');
const { isPlainObject } = require('../Params');

const maximumReadBytes = 1024 * 1024;
const maximumListEntries = 1000;
const requestLimitMilliseconds = 60000;
const tools = {
    list_folder: { operationId: 'filesystem.list', title: 'List a folder' },
    read_file: { operationId: 'filesystem.read', title: 'Read a file' },
};

function isInside(child, parent) {
    const relative = path.relative(parent, child);
    return relative === '' || (!relative.startsWith('..') && !path.isAbsolute(relative));
}

// Refusals of a tool call: a code for the caller and the audit log.
class Refusal extends Error {
    constructor(code, message, details = {}) {
        super(message);
        this.code = code;
        this.details = details;
    }
}

// The core's end of one session: the SDK server sends through it; a request handed in resolves
// with everything the server sent up to and including its response.
class CoreSideTransport {
    constructor() {
        this.outbox = [];
        this.waiting = new Map();
        // Requests answered with a time-out error: their late responses are not sent.
        this.lapsed = new Set();
    }

    async start() {}

    async send(message) {
        const isResponse = !('method' in message) && message.id !== undefined;
        if (isResponse && this.lapsed.delete(message.id)) {
            return;
        }
        this.outbox.push(message);
        if (isResponse && this.waiting.has(message.id)) {
            const resolve = this.waiting.get(message.id);
            this.waiting.delete(message.id);
            resolve();
        }
    }

    async close() {
        for (const resolve of this.waiting.values()) {
            resolve();
        }
        this.waiting.clear();
        this.onclose?.();
    }

    drain() {
        const messages = this.outbox;
        this.outbox = [];
        return messages;
    }

    async deliver(message) {
        const isRequest =
            typeof message.method === 'string' && message.id !== undefined && message.id !== null;
        if (!isRequest) {
            this.onmessage?.(message);
            return this.drain();
        }
        let timer;
        const answered = new Promise((resolve) => {
            this.waiting.set(message.id, () => resolve(true));
            timer = setTimeout(() => {
                this.waiting.delete(message.id);
                resolve(false);
            }, requestLimitMilliseconds);
        });
        this.onmessage?.(message);
        const inTime = await answered;
        clearTimeout(timer);
        if (!inTime) {
            // The client still gets an answer to its request, and a late one is dropped.
            this.lapsed.add(message.id);
            this.outbox.push({
                jsonrpc: '2.0',
                id: message.id,
                error: {
                    code: -32603,
                    message:
                        `core_mcp_timeout: No answer within ${requestLimitMilliseconds / 1000} s.`
                },
            });
        }
        return this.drain();
    }
}

class McpSessions {
    constructor(context) {
        this.context = context;
        this.sessions = new Map();
    }

    close(clientId) {
        const session = this.sessions.get(clientId);
        if (session) {
            this.sessions.delete(clientId);
            session.server.close().catch(() => {});
        }
    }

    // The live credential of a token, and its profile; the session is refused otherwise.
    credentialOf(transaction, token) {
        const digest = crypto.createHash('sha256').update(token, 'utf8').digest('hex');
        const { config } = transaction;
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
        const mcp = config.networkAccess.mcp;
        if (!mcp.enabled || !mcp.stdioEnabled) {
            throw new CoreError(
                'core_mcp_stdio_disabled', 'MCP over standard input and output is switched off.');
        }
        return { credential, profile };
    }

    // Re-reads the credential and profile under the lock: a revocation ends the session's rights.
    current(session) {
        return this.context.store.transaction((transaction) => {
            const credential = transaction.config.accessCredentials.find(
                (entry) => entry.id === session.credentialId);
            const profile =
                transaction.config.accessProfiles.find((entry) => entry.id === session.profileId);
            const mcp = transaction.config.networkAccess.mcp;
            if (!credential || credential.revokedAt !== null || !profile || !mcp.enabled ||
                !mcp.stdioEnabled) {
                throw new Refusal(
                    'core_credential_invalid',
                    'The MCP credential was revoked or MCP over stdio was switched off.');
            }
            const roots = transaction.config.roots.filter(
                (root) =>
                    profile.rootIds.includes(root.id) && !profile.deniedRootIds.includes(root.id));
            return { profile: structuredClone(profile), roots: structuredClone(roots) };
        });
    }

    audit(session, event) {
        this.context.store.transaction((transaction) => {
            transaction.audit({
                eventId: crypto.randomUUID(),
                timestamp: transaction.nowIso,
                actor: `agent:${session.profileId}`,
                interface: 'mcp',
                accessProfileId: session.profileId,
                accessCredentialId: session.credentialId,
                ...event,
            });
        });
    }

    open(request, token) {
        const { credential, profile } =
            this.context.store.transaction((transaction) => this.credentialOf(transaction, token));
        this.close(request.clientId);
        const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
        const { ListToolsRequestSchema, CallToolRequestSchema } =
            require('@modelcontextprotocol/sdk/types.js');
        const server =
            new Server({ name: 'quorvel', version: '0.1.0' }, { capabilities: { tools: {} } });
        const session = {
            server,
            transport: new CoreSideTransport(),
            credentialId: credential.id,
            profileId: profile.id,
        };
        server.setRequestHandler(ListToolsRequestSchema, async () => {
            let roots;
            try {
                ({ roots } = this.current(session));
            } catch (error) {
                throw new Error(`${error.code ?? 'core_error'}: ${error.message}`);
            }
            return { tools: roots.length === 0 ? [] : this.toolList(roots) };
        });
        server.setRequestHandler(
            CallToolRequestSchema, async (message) => this.call(session, message.params));
        this.sessions.set(request.clientId, session);
        return server.connect(session.transport)
            .then(() => ({ accessProfileId: profile.id, accessCredentialId: credential.id }));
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
                title: tools.list_folder.title,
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
                title: tools.read_file.title,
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

    async call(session, params) {
        const tool = tools[params.name];
        const args = isPlainObject(params.arguments) ? params.arguments : {};
        const requestedPath = typeof args.path === 'string' ? args.path : '';
        const event = {
            action: 'tools/call',
            operationId: tool?.operationId,
            rootId: typeof args.rootId === 'string' ? args.rootId : undefined,
            requestedPath,
            metadata: { tool: params.name },
        };
        try {
            if (!tool) {
                throw new Refusal('core_unknown_tool', `The server has no tool "${params.name}".`);
            }
            const unknown = Object.keys(args).find((key) => key !== 'rootId' && key !== 'path');
            if (unknown || typeof args.rootId !== 'string' ||
                (args.path !== undefined && typeof args.path !== 'string') ||
                (params.name === 'read_file' && requestedPath === '')) {
                throw new Refusal(
                    'core_invalid_params',
                    `"${params.name}" takes "rootId" and ${
                        params.name === 'read_file' ? 'a' : 'an optional'} relative "path".`);
            }
            const { profile, roots } = this.current(session);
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
            if (policy?.approvalRequiredOperations.includes(tool.operationId)) {
                throw new Refusal(
                    'core_approval_required',
                    `"${tool.operationId}" needs the owner's approval, which the development core cannot ask for.`);
            }
            const resolved = this.resolve(root, requestedPath);
            event.resolvedPath = resolved;
            const text = params.name === 'list_folder' ? this.list(resolved) : this.read(resolved);
            this.audit(session, {...event, allowedOrDenied: 'allowed' });
            return { content: [{ type: 'text', text }] };
        } catch (error) {
            if (!(error instanceof Refusal)) {
                throw error;
            }
            Object.assign(event, error.details);
            this.audit(session, {
                ...event,
                allowedOrDenied: 'denied',
                metadata: {...event.metadata, code: error.code },
            });
            return {
                isError: true,
                content: [{ type: 'text', text: `${error.code}: ${error.message}` }]
            };
        }
    }

    // The real path of `requested` within the folder, links resolved; never outside it.
    resolve(root, requested) {
        if (requested.includes('\0') || path.isAbsolute(requested)) {
            throw new Refusal('core_invalid_params', '"path" must be relative to the folder.');
        }
        let realRoot;
        try {
            realRoot = fs.realpathSync(root.path);
        } catch {
            throw new Refusal('core_root_unavailable', 'The granted folder cannot be reached.');
        }
        let resolved;
        try {
            resolved = fs.realpathSync(path.resolve(realRoot, requested));
        } catch {
            throw new Refusal('core_path_not_found', 'Nothing exists at that path in the folder.');
        }
        if (!isInside(resolved, realRoot)) {
            throw new Refusal(
                'core_path_outside_root', 'The path leads outside the granted folder.',
                { resolvedPath: resolved });
        }
        return resolved;
    }

    list(folder) {
        let entries;
        try {
            entries = fs.readdirSync(folder, { withFileTypes: true });
        } catch {
            throw new Refusal('core_not_a_folder', 'The path is not a readable folder.');
        }
        const names = entries.sort((a, b) => a.name.localeCompare(b.name))
                          .slice(0, maximumListEntries)
                          .map((entry) => entry.isDirectory() ? `${entry.name}/` : entry.name);
        return names.join('\n');
    }

    read(file) {
        let status;
        try {
            status = fs.statSync(file);
        } catch {
            throw new Refusal('core_path_not_found', 'The file cannot be reached.');
        }
        if (!status.isFile()) {
            throw new Refusal('core_not_a_file', 'The path is not a file.');
        }
        if (status.size > maximumReadBytes) {
            throw new Refusal(
                'core_file_too_large', `The file is larger than ${maximumReadBytes} bytes.`);
        }
        const bytes = fs.readFileSync(file);
        if (bytes.length > maximumReadBytes || bytes.includes(0)) {
            throw new Refusal('core_file_not_text', 'The file is not a text file.');
        }
        return bytes.toString('utf8');
    }
}

function register(registry, context) {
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
        return async () => {
            const session = sessions.sessions.get(request.clientId);
            if (!session) {
                throw new CoreError(
                    'core_mcp_session_missing', 'Open the MCP session with "mcp.open" first.');
            }
            return { messages: await session.transport.deliver(message) };
        };
    });
}

module.exports = { register };
