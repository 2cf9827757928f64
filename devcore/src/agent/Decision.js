'use strict';

// The one decision on an agent's call: who asks (the credential, its profile and the way in),
// which tool, on what, with which input → allow, ask the owner first, or deny with a coded
// reason; and, when it may go on, the rate budgets it is charged to and what the tool's provider
// needs to run it. It reads the configuration as it is and changes nothing: no throws, no side
// effects, so it may be taken again at any moment (before a charge, while a call waits for the
// owner, just before anything runs, while it runs, and for a stored request nobody waits for).

const { defaultConnectorPolicy } = require('../catalogue/ConnectorCatalog');
const { budgetsOf } = require('../store/RateWindow');
const { isWorkingCopy } = require('../store/StateStore');
const { pathBeyondBounds } = require('../GrantedFolder');
const { quotedName } = require('../QuotedName');
const { refusalOfArguments } = require('../catalogue/AppleTools');
const { serverIdentity } = require('../catalogue/McpTools');
const { connectorToolName, folderTools, grantedConnectors, toolsOfConnector } =
    require('./ToolRegistry');

function deny(code, message) {
    return { outcome: 'deny', code, message };
}

// The subject's standing, read from `config` as it is: its credential live, its way in open
// (stdio or HTTP MCP for an agent's session, the CLI gate for a command), its profile there. Answers
// {profile, roots} (the folders granted and not denied) or a denial.
function rightsOf(config, subject) {
    const credential =
        config.accessCredentials.find((entry) => entry.id === subject.credentialId);
    if (!credential || credential.revokedAt !== null) {
        return deny('core_credential_revoked', 'The MCP credential was revoked.');
    }
    if (subject.interface === 'cli') {
        if (config.networkAccess.cli?.enabled !== true) {
            return deny(
                'core_cli_disabled',
                'CLI access is turned off. The owner can turn on "Allow CLI commands" on ' +
                    'Quorvel\'s CLI Access page.');
        }
    } else if (subject.transport === 'http') {
        const mcp = config.networkAccess.mcp;
        if (!mcp.enabled || !mcp.httpEnabled) {
            return deny('core_mcp_http_disabled', 'MCP over HTTP is switched off.');
        }
    } else {
        const mcp = config.networkAccess.mcp;
        if (!mcp.enabled || !mcp.stdioEnabled) {
            return deny(
                'core_mcp_stdio_disabled', 'MCP over standard input and output is switched off.');
        }
    }
    const profile = config.accessProfiles.find((entry) => entry.id === subject.profileId);
    if (!profile) {
        return deny('core_credential_invalid', 'The MCP credential\'s profile no longer exists.');
    }
    const roots = config.roots.filter(
        (root) => profile.rootIds.includes(root.id) && !profile.deniedRootIds.includes(root.id));
    return { outcome: 'allow', profile, roots };
}

// A folder tool's own arguments: the denial that names the one that is wrong, or undefined.
function folderArgumentsMisfit(name, args) {
    const unknown = Object.keys(args).find((key) => key !== 'rootId' && key !== 'path');
    if (unknown !== undefined) {
        return deny('core_invalid_params', `"${name}" takes no argument ${quotedName(unknown)}.`);
    }
    if (typeof args.rootId !== 'string') {
        return deny('core_invalid_params', '"rootId" must be the id of a granted folder.');
    }
    if (args.path !== undefined && typeof args.path !== 'string') {
        return deny('core_invalid_params', '"path" must be a text.');
    }
    if (name === 'read_file' && (args.path ?? '') === '') {
        return deny('core_invalid_params', '"read_file" needs a "path".');
    }
    // Told from the text alone, before any work on the path (and before any charge).
    const beyond = pathBeyondBounds(args.path ?? '');
    if (beyond !== undefined) {
        return deny('core_path_too_long', beyond);
    }
    return undefined;
}

// Folders an unknown id's refusal names at most: the tools' schema lists every one.
const namedFoldersLimit = 20;

// An id that names no folder at all is most often a folder's name given as its id: the refusal
// says so, and which ids the agent may use.
function unknownFolderMessage(rootId, roots) {
    let message = `No granted folder has the id ${quotedName(rootId)}.`;
    const named = roots.find((entry) => entry.name === rootId);
    if (named) {
        message += ` That is the name of the folder whose id is ${quotedName(named.id)}.`;
    }
    if (roots.length === 0) {
        return `${message} No folder is granted to this agent.`;
    }
    const shown = roots.slice(0, namedFoldersLimit)
        .map((entry) => `${quotedName(entry.id)} (${quotedName(entry.name)})`);
    const more = roots.length - shown.length;
    return `${message} The ids of the folders granted to this agent: ${shown.join(', ')}` +
        `${more > 0 ? ` and ${more} more, listed in the tools' "rootId"` : ''}.`;
}

// What a policy (denied operations, approval required) says of `operationId`, beside the
// profile's own lists.
function policyOutcome(profile, policy, operationId, where) {
    if (profile.deniedOperations.includes(operationId) ||
        (policy?.deniedOperations ?? []).includes(operationId)) {
        return deny('core_operation_denied', `${quotedName(operationId)} is denied ${where}.`);
    }
    const ask = (profile.approvalRequiredOperations ?? []).includes(operationId) ||
        (policy?.approvalRequiredOperations ?? []).includes(operationId);
    return { outcome: ask ? 'ask' : 'allow' };
}

function decideFolder(config, subject, name, args) {
    const tool = folderTools.get(name);
    const misfit = folderArgumentsMisfit(name, args);
    if (misfit) {
        return misfit;
    }
    const rights = rightsOf(config, subject);
    if (rights.outcome === 'deny') {
        return rights;
    }
    const { profile, roots } = rights;
    const root = roots.find((entry) => entry.id === args.rootId);
    if (!root) {
        return config.roots.some((entry) => entry.id === args.rootId) ?
            deny(
                'core_root_not_granted',
                `The folder ${quotedName(args.rootId)} is not granted to this agent.`) :
            deny('core_root_not_granted', unknownFolderMessage(args.rootId, roots));
    }
    const policy = profile.rootOperationPolicies.find((entry) => entry.rootId === root.id);
    const said = policyOutcome(profile, policy, tool.operationId, 'in this folder');
    if (said.outcome === 'deny') {
        return said;
    }
    return {
        outcome: said.outcome,
        provider: 'folder',
        name,
        toolName: name,
        operationId: tool.operationId,
        title: tool.title,
        units: tool.units,
        wants: tool.wants,
        budgets: budgetsOf(config, profile, { rootId: root.id, resourceName: root.name }),
        root: { id: root.id, name: root.name, path: root.path, folderIdentity: root.folderIdentity },
    };
}

function decideConnector(config, subject, named, args) {
    const rights = rightsOf(config, subject);
    if (rights.outcome === 'deny') {
        return rights;
    }
    const { profile } = rights;
    const connector =
        grantedConnectors(config, profile).find((entry) => entry.id === named.connectorId);
    if (!connector) {
        return deny(
            'core_connector_not_granted',
            `The connector ${quotedName(named.connectorId)} is not granted to this agent.`);
    }
    const tool = toolsOfConnector(connector).get(named.toolName);
    if (!tool) {
        return deny(
            'core_tool_not_enabled',
            `The connector ${quotedName(connector.id)} offers no enabled tool ` +
                `${quotedName(named.toolName)}.`);
    }
    if (tool.provider === 'calendar') {
        const misfit = refusalOfArguments(connector, tool.operationId, args);
        if (misfit) {
            return deny(misfit.code, misfit.message);
        }
    }
    // Without a policy of the profile for this connector, the catalogue's default holds.
    const policy =
        profile.connectorOperationPolicies.find((entry) => entry.connectorId === connector.id) ??
        defaultConnectorPolicy(connector, config.rateLimitDefaults?.connector);
    const said = policyOutcome(profile, policy, tool.operationId, 'on this connector');
    if (said.outcome === 'deny') {
        return said;
    }
    return {
        outcome: said.outcome,
        provider: tool.provider,
        name: named.name,
        toolName: tool.toolName,
        operationId: tool.operationId,
        title: tool.title,
        units: tool.units,
        budgets: budgetsOf(
            config, profile, { connectorId: connector.id, resourceName: connector.name }),
        connector: tool.provider === 'calendar' ?
            connector :
            {
                id: connector.id,
                name: connector.name,
                identity: serverIdentity(connector.mcp.connection) +
                    (connector.mcp.localLaunchReview?.approvedFingerprint ?? ''),
                connection: connector.mcp.connection,
                hasSecret: connector.hasSecret,
                fingerprint: tool.fingerprint,
            },
    };
}

// A proxied tool's decision does not look at the call's input, so it is kept per version of the
// configuration (a version read from disk is never changed in place, and a change is a new
// version): a call decided again before it runs and once it has run pays for the decision once.
// A transaction's working copy, which changes, is decided afresh each time. The kept decisions
// are shared; nobody changes a decision. One is looked up by the tool's name before the name is
// read as a connector's tool, which that decision did already.
const proxiedDecisions = new WeakMap();

function decisionKey(subject, name) {
    return `${subject.credentialId}\n${subject.profileId}\n${subject.interface}\n${name}`;
}

// The proxied tool's decision kept for `config`, or undefined.
function keptDecision(config, subject, name) {
    return isWorkingCopy(config) ?
        undefined :
        proxiedDecisions.get(config)?.get(decisionKey(subject, name));
}

function decideProxied(config, subject, named, input) {
    const decision = decideConnector(config, subject, named, input);
    if (decision.provider === 'proxied' && !isWorkingCopy(config)) {
        let kept = proxiedDecisions.get(config);
        if (kept === undefined) {
            kept = new Map();
            proxiedDecisions.set(config, kept);
        }
        kept.set(decisionKey(subject, named.name), decision);
    }
    return decision;
}

// The decision on a call of the tool `name` with `input` (a plain object) by `subject`
// ({credentialId, profileId, interface}) under `config`:
//   {outcome: 'deny', code, message}
//   {outcome: 'allow' | 'ask', provider, name, toolName, operationId, title, units, budgets,
//    root? | connector?}
// A configuration the decision cannot read is a denial (`fault` holds why), never a throw.
function decide(config, subject, name, input) {
    try {
        if (folderTools.has(name)) {
            return decideFolder(config, subject, name, input);
        }
        const kept = keptDecision(config, subject, name);
        if (kept !== undefined) {
            return kept;
        }
        const named = connectorToolName(config, name);
        if (!named) {
            return deny('core_unknown_tool', `The server has no tool ${quotedName(name)}.`);
        }
        return decideProxied(config, subject, named, input);
    } catch (fault) {
        return { ...deny('core_internal_error', 'The call failed inside the core.'), fault };
    }
}

module.exports = { decide, rightsOf };
