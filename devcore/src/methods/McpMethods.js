'use strict';

// MCP connections: the server the core reaches (a local program over stdio, or an HTTP
// endpoint), the owner's approval of a local program's launch, tool discovery over real MCP
// (the SDK's client), and the owner's review and selection of the discovered tools.
//
// A local program is started only while its launch definition (program, arguments, working
// directory, token variable) is the one the owner approved: without a shell, with the SDK's
// short list of inherited variables plus its token, its diagnostics discarded, and a time limit.
// HTTP servers are reached only on this computer's loopback addresses.
//
// The catalogue these methods write, which the agent path reads too (a server's identity, its
// tools' definitions and operation ids, what the review enables), is catalogue/McpTools.js.

const path = require('node:path');

const { CoreError, invalidParams } = require('../CoreError');
const { kinds } = require('../catalogue/ConnectorCatalog');
const { secretReference, touchConnector } = require('../catalogue/ConnectorRecords');
const {
    digest,
    isSupported,
    jsonBytes,
    launchFingerprint,
    loopbackHosts,
    refreshOperations,
    serverIdentity,
    toolDefinition,
    withinCatalogue,
} = require('../catalogue/McpTools');
const { Params } = require('../Params');
const { quotedName } = require('../QuotedName');
const {
    conflict,
    newConnector,
    stageSecret,
    hasSecretSlot,
    checkConnectorId,
    findConnectorOfKind,
    checkRevision,
    secretLine,
    readDisplayCategory,
    applyDisplayCategory,
} = require('./ConnectorSupport');
const { outsideServices } = require('./ConnectorMethods');
const { maximumListedTools } = require('../mcp/ToolBounds');

const discoveryLimitMilliseconds = 30000;
// The longest tool name kept: the longest a review names. A tool with a longer one is left out.
const maximumToolNameCharacters = 256;
const environmentName = /^[A-Za-z_][A-Za-z0-9_]{0,127}$/;
// Variables that would change which code the program loads, or how.
const refusedEnvironmentNames =
    /^(?:PATH|HOME|SHELL|NODE_OPTIONS|NODE_PATH|PYTHONPATH|PYTHONSTARTUP|LD_.*|DYLD_.*)$/;

// The owner's tool choices, kept while the connection is changed to reach another program or
// address: no tool is enabled until the new server's tools are discovered, and then only a tool
// whose definition is the one approved gets its approval back. New and changed tools start
// unchosen; the access mode stays as the owner set it.
function keptSelection(previous) {
    const kept = {};
    if (previous.toolAccessMode !== undefined) {
        kept.toolAccessMode = previous.toolAccessMode;
    }
    if (previous.selectionFingerprint !== undefined) {
        kept.selectionFingerprint = previous.selectionFingerprint;
    }
    // Approvals kept from an earlier change that was not discovered yet, then the catalogue's.
    const approvals = new Map();
    const tools = Array.isArray(previous.tools) ? previous.tools : [];
    for (const entry
             of [...(previous.keptApprovals ?? []),
                 ...tools.map((tool) => ({ name: tool.definition?.name, ...tool }))]) {
        if (typeof entry.name === 'string' && typeof entry.approvedFingerprint === 'string') {
            approvals.set(entry.name, {
                name: entry.name,
                approvedFingerprint: entry.approvedFingerprint,
                ...(entry.approvedDefinition === undefined ?
                        {} :
                        { approvedDefinition: entry.approvedDefinition }),
            });
        }
    }
    if (approvals.size > 0) {
        kept.keptApprovals = [...approvals.values()];
    }
    return kept;
}

function readConnection(params, authType) {
    const connection = params.nested('connection');
    const transport = connection.identifier('transport');
    let read;
    if (transport === 'http') {
        const url = connection.text('url', { max: 2048 });
        const allowPrivateHttp = connection.optionalBoolean('allow_private_http') ?? false;
        let parsed;
        try {
            parsed = new URL(url);
        } catch {
            parsed = undefined;
        }
        if (!parsed || !['http:', 'https:'].includes(parsed.protocol) || parsed.username ||
            parsed.password) {
            throw invalidParams(
                'Enter the server\'s address starting with http:// or https://, without a user name or password.');
        }
        if (parsed.protocol === 'http:' && !allowPrivateHttp &&
            !loopbackHosts.includes(parsed.hostname)) {
            throw invalidParams(
                'An http:// address is unencrypted: use https://, or allow unencrypted HTTP on your private network for this server.');
        }
        read = { transport, url: connection.raw('url'), allowPrivateHttp };
        const clientId = connection.raw('oauth_client_id');
        const redirectUri = connection.raw('oauth_redirect_uri');
        for (const [key, value] of [
                 ['oauth_client_id', clientId], ['oauth_redirect_uri', redirectUri]]) {
            if (value !== undefined && (typeof value !== 'string' || value.length > 2048)) {
                throw invalidParams(`The OAuth ${key === 'oauth_client_id' ? 'client ID' : 'redirect address'} must be a text of at most 2,048 characters.`);
            }
        }
        if (clientId !== undefined) {
            read.oauthClientId = clientId;
        }
        if (redirectUri !== undefined) {
            read.oauthRedirectUri = redirectUri;
        }
    } else if (transport === 'stdio') {
        if (authType === 'oauth2') {
            throw invalidParams(
                'A local program cannot sign in with OAuth; use "none" or "bearerToken".');
        }
        // Kept exactly as sent, so that the editor reads back what it saved.
        const command = connection.raw('command');
        if (typeof command !== 'string' || !path.isAbsolute(command) || command.includes('\0') ||
            command.length > 4096) {
            throw invalidParams('Enter the program\'s full path, starting with "/".');
        }
        const args = connection.raw('args');
        if (!Array.isArray(args) || args.length > 256 ||
            args.some(
                (arg) => typeof arg !== 'string' || arg.includes('\0') || arg.length > 8192)) {
            throw invalidParams('A local program takes at most 256 arguments.');
        }
        const cwd = connection.raw('cwd');
        if (cwd !== undefined &&
            (typeof cwd !== 'string' || !path.isAbsolute(cwd) || cwd.includes('\0'))) {
            throw invalidParams('Enter the working folder\'s full path, starting with "/".');
        }
        const tokenEnv = connection.raw('token_env');
        if (tokenEnv !== undefined && typeof tokenEnv !== 'string') {
            throw invalidParams('The token\'s environment variable must be a name.');
        }
        if (authType === 'bearerToken' &&
            (!environmentName.test(tokenEnv ?? '') || refusedEnvironmentNames.test(tokenEnv))) {
            throw invalidParams(
                'Name the environment variable that passes the token with letters, digits and "_", and not one that changes how programs load (such as LD_PRELOAD).');
        }
        read = { transport, command, args: [...args] };
        if (cwd !== undefined) {
            read.cwd = cwd;
        }
        if (authType === 'bearerToken') {
            read.tokenEnv = tokenEnv;
        }
    } else {
        throw invalidParams('Choose an HTTP server or a local program for the MCP connection.');
    }
    connection.finish();
    return read;
}


// Lists the tools of the server; settles within the time limit or fails. The server is run
// under the bounds of every server the core runs (see mcp/BoundedClient.js): one stopped for
// asking too much of the core is audited once, through `onStopped`.
async function listTools(connection, token, onStopped) {
    const { BoundedClient } = require('../mcp/BoundedClient');
    const client = new BoundedClient(connection, token, { onStopped });
    let timer;
    const limit = new Promise((resolve, reject) => {
        timer = setTimeout(
            () => reject(new CoreError(
                'core_mcp_timeout',
                `The MCP server did not list its tools within ${
                    discoveryLimitMilliseconds / 1000} s. Check that it is running and answering, then discover its tools again.`)),
            discoveryLimitMilliseconds);
    });
    const work = (async () => {
        await client.connect();
        return client.listTools(maximumListedTools);
    })();
    try {
        return await Promise.race([work, limit]);
    } catch (error) {
        if (error instanceof CoreError) {
            throw error;
        }
        throw new CoreError(
            'core_mcp_unavailable',
            client.transport.stopped ?
                'The MCP server asked more of Quorvel than it answers and was stopped. Check the program, then discover its tools again.' :
                'Quorvel could not reach the MCP server. Check that it is running and that its address or program is right, then discover its tools again.');
    } finally {
        clearTimeout(timer);
        work.catch(() => {});
        await client.close();
    }
}

// An MCP connector with its configuration; one written by hand without it cannot be used yet.
function findMcp(transaction, id) {
    const connector = findConnectorOfKind(transaction, id, [kinds.mcp]);
    if (!connector.mcp || !connector.mcp.connection || !Array.isArray(connector.mcp.tools)) {
        throw new CoreError(
            'core_mcp_not_configured',
            `The MCP connector ${quotedName(id)} has no connection saved yet.`);
    }
    return connector;
}

function register(registry, context) {
    registry.change('connector.configureMcp', (params, transaction) => {
        const id = checkConnectorId(params.identifier('connectorId'));
        const name = params.text('name', { max: 200 });
        const authType = params.identifier('authType');
        if (!['none', 'bearerToken', 'oauth2'].includes(authType)) {
            throw invalidParams('"authType" must be "none", "bearerToken" or "oauth2".');
        }
        const connection = readConnection(params, authType);
        const category = readDisplayCategory(params);
        const credential = secretLine(params, 'credential');
        if (credential !== undefined && authType !== 'bearerToken') {
            throw invalidParams('"credential" is taken only with "authType" "bearerToken".');
        }
        const expected = params.optionalText('expectedUpdatedAt', { max: 64 });
        let connector = transaction.config.connectors.find((entry) => entry.id === id);
        if (connector) {
            findConnectorOfKind(transaction, id, [kinds.mcp]);
            checkRevision(connector, expected);
        } else {
            connector = newConnector(kinds.mcp, id, name, transaction);
            connector.mcp = { connection, tools: [] };
            transaction.config.connectors.push(connector);
        }
        const previous = connector.mcp ?? { connection: {}, tools: [] };
        const sameServer = serverIdentity(previous.connection) === serverIdentity(connection);
        connector.name = name;
        applyDisplayCategory(connector, category);
        connector.mcp = sameServer ? {...previous, connection } :
                                     {...keptSelection(previous), connection, tools: [] };
        if (connection.transport === 'stdio') {
            const fingerprint = launchFingerprint(connection);
            const approved = previous.localLaunchReview?.approvedFingerprint;
            connector.mcp.localLaunchReview = approved === fingerprint ?
                { fingerprint, approvedFingerprint: approved } :
                { fingerprint };
        } else {
            delete connector.mcp.localLaunchReview;
        }
        if (authType !== 'bearerToken') {
            stageSecret(context, transaction, connector.id, 'token', undefined);
        } else if (credential !== undefined) {
            stageSecret(context, transaction, connector.id, 'token', credential);
        }
        connector.requiresSecret = authType === 'bearerToken';
        connector.hasSecret = authType === 'bearerToken' &&
            (credential !== undefined || hasSecretSlot(transaction, connector.id, 'token'));
        connector.auth = connector.hasSecret ?
            { type: authType, secretRef: secretReference(connector.id, 'token') } :
            { type: authType };
        refreshOperations(connector);
        touchConnector(connector, transaction);
        transaction.auditDetails = { connectorId: connector.id };
        return connector;
    });

    registry.change('connector.reviewLocalMcpLaunch', (params, transaction) => {
        const connector = findMcp(transaction, params.identifier('connectorId'));
        const fingerprint = params.text('fingerprint', { max: 100 });
        const approved = params.boolean('approved');
        const review = connector.mcp.localLaunchReview;
        if (!review) {
            throw invalidParams('This MCP connection starts no local program.');
        }
        if (review.fingerprint !== fingerprint) {
            throw conflict('The local program changed since it was reviewed; review it again.');
        }
        if (approved) {
            review.approvedFingerprint = fingerprint;
        } else {
            delete review.approvedFingerprint;
        }
        touchConnector(connector, transaction);
        transaction.auditDetails = {
            connectorId: connector.id,
            metadata: { approved, fingerprint }
        };
        return connector;
    });

    registry.change('connector.reviewMcp', (params, transaction) => {
        const connector = findMcp(transaction, params.identifier('connectorId'));
        const reviewFingerprint = params.text('reviewFingerprint', { max: 100 });
        const accessMode = params.identifier('accessMode');
        if (accessMode !== 'all' && accessMode !== 'selected') {
            throw invalidParams('"accessMode" must be "all" or "selected".');
        }
        const tools = params.raw('tools');
        if (!Array.isArray(tools) || tools.length > maximumListedTools) {
            throw invalidParams('"tools" must be a list of {name, fingerprint} objects.');
        }
        const chosen = tools.map((tool, index) => {
            const reader = new Params(tool);
            reader.prefix = `tools[${index}].`;
            const read = {
                name: reader.text('name', { max: 256 }),
                fingerprint: reader.text('fingerprint', { max: 100 })
            };
            reader.finish();
            return read;
        });
        if (reviewFingerprint !== connector.mcpReviewFingerprint) {
            throw conflict('The tools or their selection changed since they were reviewed.');
        }
        const byName = new Map(connector.mcp.tools.map((tool) => [tool.definition.name, tool]));
        for (const { name, fingerprint } of chosen) {
            const tool = byName.get(name);
            if (!tool) {
                throw conflict(`The server offers no tool ${quotedName(name)} any more.`);
            }
            if (tool.fingerprint !== fingerprint) {
                throw conflict(`The tool ${quotedName(name)} changed since it was reviewed.`);
            }
            if (!isSupported(tool.definition)) {
                throw invalidParams(typeof tool.definition.unsupportedReason === 'string' ?
                    `The tool ${quotedName(name)} cannot be enabled. ` +
                        tool.definition.unsupportedReason :
                    `The tool ${quotedName(name)} needs task support, which is not offered.`);
            }
        }
        const names = new Set(chosen.map((tool) => tool.name));
        for (const tool of connector.mcp.tools) {
            if (names.has(tool.definition.name)) {
                tool.approvedFingerprint = tool.fingerprint;
                // Kept so that a later change can be shown beside what the owner approved.
                tool.approvedDefinition = structuredClone(tool.definition);
            } else {
                delete tool.approvedFingerprint;
                delete tool.approvedDefinition;
            }
        }
        connector.mcp.toolAccessMode = accessMode;
        connector.mcp.selectionFingerprint = digest([accessMode, [...names].sort()]);
        refreshOperations(connector);
        touchConnector(connector, transaction);
        transaction.auditDetails = {
            connectorId: connector.id,
            metadata: { accessMode, tools: [...names].sort() }
        };
        return connector;
    });

    registry.async('connector.discoverMcp', (params, request) => {
        const connectorId = params.identifier('connectorId');
        return async () => {
            // What to reach is read under the lock; the server is asked without it.
            const { connection, launch, token } = context.store.transaction((transaction) => {
                const connector = findMcp(transaction, connectorId);
                const mcp = connector.mcp;
                if (mcp.connection.transport === 'stdio') {
                    const review = mcp.localLaunchReview;
                    if (!review ||
                        review.approvedFingerprint !== launchFingerprint(mcp.connection)) {
                        throw new CoreError(
                            'core_mcp_launch_not_approved',
                            'Approve the local program before its tools are discovered.');
                    }
                } else {
                    let host;
                    try {
                        host = new URL(mcp.connection.url).hostname;
                    } catch {
                        throw new CoreError(
                            'core_mcp_not_configured', 'The MCP connection has no valid address.');
                    }
                    if (!loopbackHosts.includes(host)) {
                        throw outsideServices('reach an MCP server on another computer');
                    }
                    if (connector.auth.type === 'oauth2') {
                        throw outsideServices('sign in to an MCP server with OAuth');
                    }
                }
                return {
                    connection: structuredClone(mcp.connection),
                    launch:
                        serverIdentity(mcp.connection) + (mcp.localLaunchReview?.fingerprint ?? ''),
                    token: connector.hasSecret ?
                        context.secrets.get(secretReference(connector.id, 'token')) :
                        undefined,
                };
            });
            const { stoppedServerEvent } = require('../mcp/BoundedClient');
            const tools = await listTools(connection, token, (details) => {
                context.store.appendAudit(stoppedServerEvent({
                    ...details,
                    at: context.store.clock(),
                    interface: 'desktop',
                    connectorId,
                })).catch(() => {});
            });
            return context.store.transaction((transaction) => {
                const connector = findMcp(transaction, connectorId);
                const mcp = connector.mcp;
                if (serverIdentity(mcp.connection) + (mcp.localLaunchReview?.fingerprint ?? '') !==
                    launch) {
                    throw conflict('The MCP connection changed while its tools were discovered.');
                }
                // Approvals kept across a change of program count where the catalogue has none.
                const previous =
                    new Map((mcp.keptApprovals ?? []).map((kept) => [kept.name, kept]));
                for (const tool of mcp.tools) {
                    previous.set(tool.definition.name, tool);
                }
                delete mcp.keptApprovals;
                const seen = new Set();
                let used = 0;
                let leftOut = 0;
                mcp.tools = [];
                for (const tool of tools) {
                    if (typeof tool?.name !== 'string' || seen.has(tool.name)) {
                        continue;
                    }
                    if (tool.name.length > maximumToolNameCharacters) {
                        leftOut += 1;
                        continue;
                    }
                    seen.add(tool.name);
                    const definition = withinCatalogue(toolDefinition(tool), used);
                    used += jsonBytes(definition);
                    const entry = { definition, fingerprint: digest(definition) };
                    // An approval stays with the tool; a changed definition no longer matches it.
                    const earlier = previous.get(tool.name);
                    if (earlier?.approvedFingerprint !== undefined) {
                        entry.approvedFingerprint = earlier.approvedFingerprint;
                        if (earlier.approvedDefinition !== undefined) {
                            entry.approvedDefinition = earlier.approvedDefinition;
                        }
                    }
                    mcp.tools.push(entry);
                }
                mcp.discoveredAt = transaction.nowIso;
                refreshOperations(connector);
                touchConnector(connector, transaction);
                transaction.auditDetails = {
                    connectorId: connector.id,
                    metadata: leftOut === 0 ? { tools: mcp.tools.length } :
                                              { tools: mcp.tools.length, toolsLeftOut: leftOut },
                };
                context.audit(transaction, request);
                return connector;
            });
        };
    });
}

module.exports = { register };
