'use strict';

// Token-scoped commands of quorvel-cli ("cli.call"): one operation on a connector or a folder,
// run under the profile of the MCP credential the command carries. A command is the same call
// as an agent's MCP tool call, decided, charged, approved and audited by the same code (see
// agent/AgentPipeline.js), with the interface "cli": it is refused while the owner's CLI gate
// ("Allow CLI commands") is off, and not by the MCP gates. Only clients the broker knows as
// "cli" may use it.
//
// A command ends in one coded answer and one audit event, whatever it fails with: its result
// (the tool's MCP result), or the core's refusal as an error with the code and message the agent
// would read in its tool error. A command the owner must approve waits for the decision as an
// agent's call does, and is answered "core_approval_pending" when the owner has not decided in
// time; the same command made again waits for, or runs under, that request.

const { CoreError } = require('../../CoreError');
const { isPlainObject } = require('../../Params');
const { quotedName } = require('../../QuotedName');
const { Refusal, refusalCode } = require('../Refusal');
const { requestLimitOf } = require('../RequestLimit');
const { folderTools } = require('../ToolRegistry');
const { maximumMessageBytes } = require('./McpServeMethods');
const { toolNameSeparator } = require('../../catalogue/ConnectorRecords');

// The operation ids of a connector that proxies an MCP server's tools: "mcp.tools.<tool>".
const mcpToolPrefix = 'mcp.tools.';
const maximumNameLength = 256;

// A name the command gives (connector, folder, operation), as far as it may name anything.
function nameOrUndefined(value) {
    return typeof value === 'string' && value !== '' && value.length <= maximumNameLength &&
            !/\p{Cc}/u.test(value) ?
        value :
        undefined;
}

class CliCommands {
    constructor(context) {
        this.context = context;
        this.sessions = context.mcpSessions;
        this.pipeline = context.agentPipeline;
        // The commands under way, by the client that sent them: its disconnect withdraws them.
        this.running = new Map();
    }

    // The client is gone: its commands are withdrawn, as an agent's calls when its session ends.
    withdraw(clientId) {
        for (const controller of this.running.get(clientId) ?? []) {
            controller.abort();
        }
    }

    withdrawAll() {
        for (const clientId of [...this.running.keys()]) {
            this.withdraw(clientId);
        }
    }

    // `command`: {token, connectorId, rootId, operationId, args} as the client sent them.
    async run(command, clientId) {
        const controller = new AbortController();
        const ofClient = this.running.get(clientId) ?? new Set();
        this.running.set(clientId, ofClient);
        ofClient.add(controller);
        try {
            return await this.answer(command, controller.signal);
        } finally {
            ofClient.delete(controller);
            if (ofClient.size === 0 && this.running.get(clientId) === ofClient) {
                this.running.delete(clientId);
            }
        }
    }

    async answer(command, signal) {
        const limit = requestLimitOf(this.context.knobs);
        let timer;
        const late = new Promise((resolve) => {
            timer = setTimeout(() => resolve(undefined), limit);
        });
        // call() answers every failure itself; a fault after the answer must not end the core.
        const holder = {};
        const calling = this.call(command, { signal, holder });
        // The local servers a command started end with it.
        calling.finally(() => this.pipeline.close(holder)).catch(() => {});
        calling.catch(() => {});
        try {
            // As an agent's request: answered within the request limit, and a run that goes on
            // is audited when it ends.
            const result = await Promise.race([calling, late]);
            if (result === undefined) {
                throw new CoreError('core_mcp_timeout', `No answer within ${limit / 1000} s.`);
            }
            const refusal = result[refusalCode];
            if (refusal) {
                throw new CoreError(refusal.code, refusal.message);
            }
            return result;
        } finally {
            clearTimeout(timer);
        }
    }

    // The tool result of the command, or the tool error of its refusal (already audited).
    async call({ token, connectorId, rootId, operationId, args }, options) {
        const session = { interface: 'cli' };
        const operation = nameOrUndefined(operationId);
        const connector = nameOrUndefined(connectorId);
        const root = nameOrUndefined(rootId);
        const event = {
            action: 'tools/call',
            operationId: operation,
            connectorId: connector,
            rootId: root,
            metadata: {},
        };
        try {
            const { credential, profile } = this.authenticate(token);
            session.credentialId = credential.id;
            session.profileId = profile.id;
            if ((connectorId === undefined) === (rootId === undefined)) {
                throw new Refusal(
                    'core_invalid_params', 'A command names one connector or one folder.');
            }
            if (connector === undefined && root === undefined) {
                throw new Refusal(
                    'core_invalid_params',
                    connectorId === undefined ? '"rootId" must name a folder.' :
                                                '"connectorId" must name a connector.');
            }
            if (operation === undefined) {
                throw new Refusal('core_invalid_params', '"operationId" must name an operation.');
            }
            if (args !== undefined && !isPlainObject(args)) {
                throw new Refusal('core_invalid_params', '"arguments" must be a JSON object.');
            }
            const given = args ?? {};
            if (Buffer.byteLength(JSON.stringify(given), 'utf8') > maximumMessageBytes) {
                throw new Refusal(
                    'core_message_too_large',
                    `A command's arguments may hold at most ${maximumMessageBytes} bytes.`);
            }
            if (connector !== undefined) {
                return await this.connectorCall(
                    session, connector, operation, given, event, options);
            }
            return await this.folderCall(session, root, operation, given, event, options);
        } catch (error) {
            return this.pipeline.refuse(session, event, error);
        }
    }

    // The token's live MCP credential and its profile, as "mcp.open" finds them.
    authenticate(token) {
        if (typeof token !== 'string' || token === '' || token.length > 1024) {
            throw new Refusal('core_credential_invalid', 'The MCP credential is unknown or revoked.');
        }
        try {
            return this.context.store.view(
                (config) => this.sessions.credentialOfToken(config, token));
        } catch (error) {
            throw error instanceof CoreError ? new Refusal(error.code, error.message) : error;
        }
    }

    // The connector's tool for the operation: the operation itself on calendars and reminders,
    // the server's tool on a connector of an MCP server.
    connectorCall(session, connectorId, operationId, args, event, options) {
        const proxied = this.context.store.view(
            (config) => config.connectors.find((entry) => entry.id === connectorId)?.runtime ===
                'mcp');
        const toolName = proxied && operationId.startsWith(mcpToolPrefix) ?
            operationId.slice(mcpToolPrefix.length) :
            operationId;
        const name = `${connectorId}${toolNameSeparator}${toolName}`;
        event.metadata.tool = name;
        // The agent path audits and answers the call from here on, refusals included; the
        // operation is audited as typed unless the connector's tools name their operations.
        return this.pipeline.call(
            session, name, args, { ...options, operationId: proxied ? undefined : operationId });
    }

    // The folder tool of the operation, with the folder the command names.
    folderCall(session, rootId, operationId, args, event, options) {
        const toolName = [...folderTools].find(([, tool]) => tool.operationId === operationId)?.[0];
        if (toolName === undefined) {
            throw new Refusal(
                'core_unknown_operation',
                `A folder offers the operations ${[...folderTools.values()]
                    .map((tool) => `"${tool.operationId}"`)
                    .join(' and ')}, not ${quotedName(operationId)}.`);
        }
        if (Object.hasOwn(args, 'rootId')) {
            throw new Refusal(
                'core_invalid_params', 'The command names the folder; its arguments hold no "rootId".');
        }
        event.metadata.tool = toolName;
        // The agent path audits and answers the call from here on, refusals included.
        return this.pipeline.call(session, toolName, { ...args, rootId }, options);
    }
}

function register(registry, context) {
    const commands = new CliCommands(context);
    context.cliCommands = commands;
    registry.async('cli.call', (params, request) => {
        if (request.clientKind !== 'cli') {
            throw new CoreError(
                'core_invalid_request', 'Only quorvel-cli runs token-scoped commands.');
        }
        const command = {
            token: params.raw('token'),
            connectorId: params.raw('connectorId'),
            rootId: params.raw('rootId'),
            operationId: params.raw('operationId'),
            args: params.raw('arguments'),
        };
        return () => commands.run(command, request.clientId);
    });
}

module.exports = { register };
