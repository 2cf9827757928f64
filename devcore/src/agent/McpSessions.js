'use strict';

// The agents' MCP sessions, one per bridge client of the broker, opened with the bridge's MCP
// credential ("mcp.open") and fed one JSON-RPC message per request ("mcp.message"). The SDK's
// Server answers the protocol: initialize, the tools of the credential's profile (read from the
// tool registry of the configuration as it is), and tools/call, which goes down the one agent
// path (see AgentPipeline.js).
//
// When a change of the configuration leaves a session's tools other than those its agent last
// listed (a name, a description, a schema, the folders a folder tool offers), the session is
// told "notifications/tools/list_changed": at once for a change of this core, with the answer to
// its next message for one another core made.

const crypto = require('../LazyCrypto');
const { CoreError } = require('../CoreError');
const { rightsOf } = require('./Decision');
const { requestLimitOf } = require('./RequestLimit');
const { CoreSideTransport } = require('./SessionTransport');
const { listingOf, registryOf } = require('./ToolRegistry');

function toolListChanged() {
    return { jsonrpc: '2.0', method: 'notifications/tools/list_changed' };
}

// What a listing offers, as one text: two listings that differ in anything differ here.
function listingDigest(tools) {
    return crypto.createHash('sha256').update(JSON.stringify(tools), 'utf8').digest('hex');
}

// The digest of a session's listing, per version of the configuration (a version read from
// disk is never changed in place), so that looking for a change costs nothing while there is
// none.
const digests = new WeakMap();

class McpSessions {
    constructor(context, pipeline) {
        this.context = context;
        this.pipeline = pipeline;
        this.sessions = new Map();
        context.store.onConfigChanged(() => this.announceToolChanges());
    }

    // Ends the session `key` (a bridge's client id, or an HTTP session's key): what its agent
    // left running or waiting is withdrawn.
    close(key) {
        const session = this.sessions.get(key);
        if (session) {
            this.sessions.delete(key);
            this.pipeline.close(session);
            session.server.close().catch(() => {});
        }
    }

    // Every client is gone (the broker ended): each session ends as at its own disconnect.
    closeAll() {
        for (const clientId of [...this.sessions.keys()]) {
            this.close(clientId);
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

    // The live credential of a token for the HTTP endpoint, and its profile.
    credentialOverHttp(config, token) {
        const found = this.credentialOfToken(config, token);
        const mcp = config.networkAccess.mcp;
        if (!mcp.enabled || !mcp.httpEnabled) {
            throw new CoreError('core_mcp_http_disabled', 'MCP over HTTP is switched off.');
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

    open(request, token) {
        const { credential, profile } =
            this.context.store.view((config) => this.credentialOf(config, token));
        this.close(request.clientId);
        return this.start(request.clientId, { credential, profile })
            .then(() => ({ accessProfileId: profile.id, accessCredentialId: credential.id }));
    }

    // Opens the session `key` for a live credential and its profile. `transport` names a way in
    // other than stdio ("http"), which the audit and the owner's requests tell; `notify(messages)`
    // takes what the session is told outside an exchange (else it is an event for the client
    // `key`). Resolves with the session once its server is connected.
    async start(key, { credential, profile, transport, notify }) {
        const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
        const { ListToolsRequestSchema, CallToolRequestSchema } =
            require('@modelcontextprotocol/sdk/types.js');
        const server =
            new Server(
                { name: 'quorvel', version: '0.1.0' },
                { capabilities: { tools: { listChanged: true } } });
        // `signal` aborts when the agent withdraws the call or its session ends: a call that
        // waits for the owner then stops and withdraws its request, and nothing runs for it.
        const callTool = (name, args, signal, turn) =>
            this.pipeline.call(session.subject, name, args, { signal, holder: session, turn });
        const session = {
            server,
            notify,
            transport: new CoreSideTransport(
                () => requestLimitOf(this.context.knobs), callTool,
                { answersApart: transport === 'http' }),
            subject: {
                credentialId: credential.id,
                profileId: profile.id,
                interface: 'mcp',
                ...(transport !== undefined && { transport }),
            },
        };
        server.setRequestHandler(ListToolsRequestSchema, async () => {
            try {
                const tools = this.context.store.view((config) => this.listing(config, session));
                session.listed = listingDigest(tools);
                return { tools };
            } catch (error) {
                throw new Error(`${error.code ?? 'core_error'}: ${error.message}`);
            }
        });
        // A call that is not of the plainest kind (one that asks for a task, say) comes this way.
        server.setRequestHandler(
            CallToolRequestSchema,
            async (message, extra) => callTool(
                message.params.name,
                session.transport.argumentsOf(extra?.requestId) ?? message.params.arguments ?? {},
                extra?.signal));
        this.sessions.set(key, session);
        await server.connect(session.transport);
        return session;
    }

    // Every tool the session may use now.
    listing(config, session) {
        const rights = rightsOf(config, session.subject);
        if (rights.outcome === 'deny') {
            throw new CoreError(rights.code, rights.message);
        }
        return listingOf(registryOf(config, rights.profile, rights.roots));
    }

    // The messages of one exchange, with "notifications/tools/list_changed" when the tools the
    // agent last listed are no longer those it may use and it was not yet told (a change made
    // by another core on the data home is seen here).
    // `options`: as the session transport's deliver() takes them.
    async exchange(session, message, options) {
        const messages = await session.transport.deliver(message, options);
        if (this.toolsChanged(session)) {
            messages.push(toolListChanged());
        }
        return messages;
    }

    // After a change of the configuration by this core, each session whose tools it changed is
    // told at once, not with the answer to its agent's next message: the event names the
    // bridge's client, and the broker hands it to that client only.
    announceToolChanges() {
        for (const [key, session] of this.sessions) {
            if (!this.toolsChanged(session)) {
                continue;
            }
            if (session.notify) {
                session.notify([toolListChanged()]);
            } else {
                this.context.emitEvent?.(
                    'mcp.messages', { client_id: key, messages: [toolListChanged()] });
            }
        }
    }

    // Whether the tools the session may use now differ in anything from those its agent last
    // listed or was last told of; the session then counts as told.
    toolsChanged(session) {
        if (session.listed === undefined) {
            return false;
        }
        let listed;
        try {
            listed = this.context.store.view((config) => {
                const key = `${session.subject.credentialId}\n${session.subject.profileId}`;
                let known = digests.get(config);
                if (!known) {
                    known = new Map();
                    digests.set(config, known);
                }
                if (!known.has(key)) {
                    known.set(key, listingDigest(this.listing(config, session)));
                }
                return known.get(key);
            });
        } catch {
            listed = '';
        }
        if (listed === session.listed) {
            return false;
        }
        session.listed = listed;
        return true;
    }
}

module.exports = { McpSessions };
