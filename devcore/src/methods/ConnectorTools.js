'use strict';

// The tools an agent session gets from the connectors granted to its profile, beside the folder
// tools: the operations of calendar and reminders connectors (see AppleTools.js), and the tools
// of MCP servers the owner enabled, proxied. Each is named after its connector ("<connector
// id>__<operation or tool>"; connector ids hold no underscore, so the name splits at the first
// "__"), and is decided like every other tool call by the session's one decision (denied
// operations, approval, rate limits, audit), then run here.
//
// What a session is offered is read from the configuration as it is at each listing and each
// call, so a connector or tool the owner takes back is gone at once.

const { CoreError } = require('../CoreError');
const { ownValue } = require('../OwnKeys');
const { inputFingerprint } = require('../AgentApprovals');
const { McpProxy, maximumResultBytes } = require('../McpProxy');
const { budgetsOf } = require('../RateWindow');
const { defaultConnectorPolicy } = require('../ConnectorCatalog');
const {
    launchFingerprint, loopbackHosts, serverIdentity, toolEnabled, toolOperationId,
    withdrawChangedTool
} = require('./McpMethods');
const { secretReference, toolNameSeparator: nameSeparator } = require('./ConnectorSupport');
const {
    appleKindOf,
    appleOperationIds,
    appleOperationTitle,
    inputSchemaOf,
    operationDescription,
    refusalOfArguments,
    runApple,
} = require('./AppleTools');

// The tools of an MCP connector an agent may use now: enabled by the owner's review at the
// fingerprint the server last showed, and the server itself reachable under the owner's
// approval (a local program) or on a loopback address without a sign-in.
function mcpOfferedTools(connector) {
    const mcp = connector.mcp;
    if (connector.runtime !== 'mcp' || !mcp?.connection || !Array.isArray(mcp.tools)) {
        return [];
    }
    if (mcp.connection.transport === 'stdio') {
        if (mcp.localLaunchReview?.approvedFingerprint !== launchFingerprint(mcp.connection)) {
            return [];
        }
    } else {
        let host;
        try {
            host = new URL(mcp.connection.url).hostname;
        } catch {
            return [];
        }
        if (!loopbackHosts.includes(host) || connector.auth?.type === 'oauth2') {
            return [];
        }
    }
    const allowed = new Set(connector.allowedOperations ?? []);
    return mcp.tools.filter(
        (tool) => allowed.has(toolOperationId(tool.definition.name)) && toolEnabled(mcp, tool));
}

// The calendar event, reminder, calendar or list a calendar or reminders call names, for the
// audit log's resource: the item it acts on before the container it acts in.
function calendarItemOf(args) {
    for (const key of ['event_id', 'reminder_id', 'calendar_id', 'list_id']) {
        const value = ownValue(args, key);
        if (typeof value === 'string' && value !== '') {
            return value;
        }
    }
    return undefined;
}

class ConnectorTools {
    // sessions: the MCP sessions (their decision, charge, approval flow, audit and refusal);
    // Refusal: their refusal class; requestLimit(): milliseconds a call may take.
    constructor(sessions, { Refusal, requestLimit }) {
        this.sessions = sessions;
        this.context = sessions.context;
        this.Refusal = Refusal;
        this.requestLimit = requestLimit;
        this.context.agentApprovals.addRunner((approval) => this.recognises(approval));
    }

    // The tool a name stands for, or undefined when it is not a connector tool's name: the
    // connector of `config` with the longest id that, with the separator, begins the name; for
    // a name no connector's id begins, the text before the first separator (a connector that
    // does not exist, refused as not granted).
    named(config, name) {
        let connectorId;
        for (const connector of config.connectors) {
            if (name.startsWith(`${connector.id}${nameSeparator}`) &&
                (connectorId === undefined || connector.id.length > connectorId.length)) {
                connectorId = connector.id;
            }
        }
        if (connectorId === undefined) {
            const at = name.indexOf(nameSeparator);
            if (at <= 0) {
                return undefined;
            }
            connectorId = name.slice(0, at);
        }
        return {
            name,
            connectorId,
            toolName: name.slice(connectorId.length + nameSeparator.length),
        };
    }

    // The name of `connector`'s tool `toolName`, or undefined when that name would stand for
    // another connector's tool (see named()).
    nameOf(config, connector, toolName) {
        const name = `${connector.id}${nameSeparator}${toolName}`;
        return this.named(config, name)?.connectorId === connector.id ? name : undefined;
    }

    grantedConnectors(config, profile) {
        return config.connectors.filter(
            (connector) => profile.connectorIds.includes(connector.id) &&
                !(profile.deniedConnectorIds ?? []).includes(connector.id));
    }

    // The listing of every connector tool the profile may use now.
    list(config, profile) {
        const listed = [];
        for (const connector of this.grantedConnectors(config, profile)) {
            for (const operationId of appleOperationIds(connector)) {
                const name = this.nameOf(config, connector, operationId);
                if (name === undefined) {
                    continue;
                }
                const catalogued =
                    connector.operationCatalog.find((entry) => entry.id === operationId);
                listed.push({
                    name,
                    title: `${appleOperationTitle(connector, operationId)} (${connector.name})`,
                    description:
                        `${connector.name}: ${operationDescription(connector, operationId)}`,
                    inputSchema: inputSchemaOf(connector, operationId),
                    annotations: { readOnlyHint: catalogued?.capability === 'read' },
                });
            }
            for (const tool of mcpOfferedTools(connector)) {
                const definition = tool.definition;
                const name = this.nameOf(config, connector, definition.name);
                if (name === undefined) {
                    continue;
                }
                const entry = {
                    name,
                    description: `${connector.name}: ${definition.description ?? definition.name}`,
                    inputSchema: definition.inputSchema ?? { type: 'object' },
                };
                for (const key of ['title', 'outputSchema', 'annotations']) {
                    if (definition[key] !== undefined) {
                        entry[key] = definition[key];
                    }
                }
                listed.push(entry);
            }
        }
        return listed;
    }

    // The decision on a call of `tool` with `args` under `profile`, or a Refusal.
    decide(config, profile, tool, args) {
        const connector = this.grantedConnectors(config, profile)
                              .find((entry) => entry.id === tool.connectorId);
        if (!connector) {
            throw new this.Refusal(
                'core_connector_not_granted',
                `The connector "${tool.connectorId}" is not granted to this agent.`);
        }
        const notEnabled = () => new this.Refusal(
            'core_tool_not_enabled',
            `The connector "${connector.id}" offers no enabled tool "${tool.toolName}".`);
        if (appleKindOf(connector)) {
            const operationId = tool.toolName;
            if (!appleOperationIds(connector).includes(operationId)) {
                throw notEnabled();
            }
            const refusal = refusalOfArguments(connector, operationId, args);
            if (refusal) {
                throw new this.Refusal(refusal.code, refusal.message);
            }
            return {
                ...this.policyDecision(config, profile, connector, operationId),
                title: appleOperationTitle(connector, operationId),
                target: { apple: structuredClone(connector), operationId },
            };
        }
        const offered =
            mcpOfferedTools(connector).find((entry) => entry.definition.name === tool.toolName);
        if (!offered) {
            throw notEnabled();
        }
        return {
            ...this.policyDecision(config, profile, connector, toolOperationId(tool.toolName)),
            // The tool's real name: the title its server gives it is the server's to choose,
            // and never names a request the owner decides on.
            title: offered.definition.name,
            serverTool: true,
            target: {
                connectorId: connector.id,
                identity: serverIdentity(connector.mcp.connection) +
                    (connector.mcp.localLaunchReview?.approvedFingerprint ?? ''),
                connection: connector.mcp.connection,
                hasSecret: connector.hasSecret,
                fingerprint: offered.fingerprint,
            },
        };
    }

    // What the profile's and the connector's policy say of `operationId`: denied (a Refusal),
    // or whether the owner must approve it and the budgets it is charged to.
    policyDecision(config, profile, connector, operationId) {
        // Without a policy of the profile for this connector, the catalogue's default holds.
        const policy = profile.connectorOperationPolicies.find(
                           (entry) => entry.connectorId === connector.id) ??
            defaultConnectorPolicy(connector, config.rateLimitDefaults?.connector);
        if (profile.deniedOperations.includes(operationId) ||
            (policy.deniedOperations ?? []).includes(operationId)) {
            throw new this.Refusal(
                'core_operation_denied', `"${operationId}" is denied on this connector.`);
        }
        const approvalRequired = (profile.approvalRequiredOperations ?? []).includes(operationId) ||
            (policy.approvalRequiredOperations ?? []).includes(operationId);
        return {
            connector: { id: connector.id, name: connector.name },
            operationId,
            approvalRequired,
            budgets: budgetsOf(config, profile, {
                connectorId: connector.id,
                resourceName: connector.name,
            }),
        };
    }

    async call(session, tool, args, signal) {
        let apple;
        try {
            apple = this.context.store.view((config) => {
                const connector = config.connectors.find((entry) => entry.id === tool.connectorId);
                return connector !== undefined && appleKindOf(connector) !== undefined;
            });
        } catch (error) {
            // The configuration could not be read to tell what the call reaches: refused.
            return this.sessions.refuse(session, {
                action: 'tools/call',
                connectorId: tool.connectorId,
                operationId: tool.operationId ?? toolOperationId(tool.toolName),
                metadata: { tool: tool.name },
            }, error);
        }
        const event = {
            action: 'tools/call',
            connectorId: tool.connectorId,
            // A command names the operation itself (see CliCommandMethods.js).
            operationId: tool.operationId ??
                (apple ? tool.toolName : toolOperationId(tool.toolName)),
            resourceId: apple ? calendarItemOf(args) : undefined,
            metadata: { tool: tool.name },
        };
        const startedAt = this.context.store.clock();
        try {
            const decision = this.context.store.view(
                (config) => this.sessions.decide(config, session, tool, args));
            if (decision.approvalRequired) {
                return await this.callUnderApproval(
                    session, { tool, args, decision, event, startedAt, signal });
            }
            this.sessions.charge(decision.budgets, 1);
            // A local server's answer fits inside the agent's request.
            const result = await this.run(
                session, tool, decision, args,
                Math.max(1, this.sessions.answerBy(startedAt) - this.context.store.clock()),
                signal);
            await this.sessions.audit(session, {...event, allowedOrDenied: 'allowed' });
            return result;
        } catch (error) {
            if (signal?.aborted) {
                // The local server was told to stop with the agent's own cancellation.
                const reason = 'The agent withdrew the call while it ran; the local server was ' +
                    'told to stop.';
                return this.sessions.refuse(
                    session, event,
                    new this.Refusal('core_call_withdrawn', reason, {}, {}, reason));
            }
            return this.sessions.refuse(session, event, error);
        }
    }

    // Runs the decided call on the connector, waiting at most `limit` milliseconds for a local
    // server's answer (the request limit by default); its MCP result. `signal`, once aborted,
    // cancels a local server's call ("notifications/cancelled" to the server).
    async run(session, tool, decision, args, limit = this.requestLimit(), signal = undefined) {
        const { target } = decision;
        if (target.apple) {
            const data =
                await runApple(this.context.addon, target.apple, target.operationId, args);
            const text = JSON.stringify(data);
            if (Buffer.byteLength(text, 'utf8') > maximumResultBytes) {
                throw new this.Refusal(
                    'core_result_too_large',
                    `The result is larger than ${maximumResultBytes} bytes; ask for fewer.`);
            }
            return { content: [{ type: 'text', text }] };
        }
        session.proxy ??= new McpProxy();
        const token = target.hasSecret ?
            this.context.secrets.get(secretReference(target.connectorId, 'token')) :
            undefined;
        try {
            return await session.proxy.call(
                {...target, token }, tool.toolName, args, limit, signal);
        } catch (error) {
            if (error instanceof CoreError && error.code === 'core_mcp_tool_changed') {
                this.withdrawChanged(target, tool.toolName, error.currentDefinition);
            }
            throw error;
        }
    }

    // The server changed a tool the owner reviewed: the catalogue takes the new definition, so
    // the tool leaves every session's listing (each is told "notifications/tools/list_changed"
    // by the configuration's change) and the owner's card shows it as changed since review.
    withdrawChanged(target, toolName, definition) {
        if (definition === undefined) {
            return;
        }
        try {
            this.context.store.transaction((transaction) => withdrawChangedTool(
                transaction, target.connectorId, toolName, target.fingerprint, definition));
        } catch {
            // The call is refused either way; the next discovery records the change.
        }
    }

    // A call the owner must approve: asks (or finds the request already asked for), waits for
    // the decision within the request limit, and runs the approved input once.
    callUnderApproval(session, { tool, args, decision, event, startedAt, signal }) {
        const input = structuredClone(args);
        const call = {
            accessProfileId: session.profileId,
            accessCredentialId: session.credentialId,
            actor: 'mcp-client',
            // The way in of the session (see McpServeMethods.js): "mcp", or "cli" for a command.
            originalInterface: session.interface ?? 'mcp',
            targetType: 'connector',
            toolName: tool.name,
            operationId: decision.operationId,
            connectorId: decision.connector.id,
            resourceId: event.resourceId,
            // In Quorvel's own words: a server's tool by its real name, quoted, and its connector.
            summary: decision.serverTool ?
                `Run tool "${decision.title}" on ${decision.connector.name}` :
                `${decision.title} on ${decision.connector.name}`,
            input,
            inputFingerprint: inputFingerprint(tool.name, decision.operationId, input),
        };
        return this.sessions.underApproval(session, event, startedAt, call, {
            auditEvent: {
                operationId: decision.operationId,
                connectorId: decision.connector.id,
                resourceId: event.resourceId,
            },
            decide: (given) => this.context.store.view(
                (config) => this.sessions.decide(config, session, tool, given)),
            charge: () => this.sessions.charge(decision.budgets, 1),
            signal,
            run: (current, approval) => this.run(session, tool, current, approval.input),
        });
    }

    // Whether `approval` is the request of a call of one of these tools: the owner's approval
    // runs it here, also after a restart, and also for a tool the agent never listed.
    recognises(approval) {
        return typeof approval.connectorId === 'string' &&
            approval.toolName.startsWith(`${approval.connectorId}${nameSeparator}`);
    }

    close(session) {
        session.proxy?.closeAll();
    }
}

module.exports = { ConnectorTools };
