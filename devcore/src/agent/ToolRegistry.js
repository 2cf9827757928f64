'use strict';

// The tools of one configuration revision, as an agent's profile sees them: a Map from the name
// the agent calls to what the name stands for (the provider that runs it, the connector or
// folder it reaches, the operation the owner's policy names, its schema and what it costs).
// Listing, calls, token-scoped commands and the approval runners all read the tools here.
//
// Folder tools take the folder from their input ("rootId"); connector tools are named
// "<connector id>__<operation or tool>", resolved against the connectors that exist (the longest
// id that begins the name), and listed only under a name that resolves back to them.

const { appleKindOf, appleOperationIds, appleOperationTitle, inputSchemaOf,
        operationDescription } = require('../catalogue/AppleTools');
const { toolNameSeparator: nameSeparator } = require('../catalogue/ConnectorRecords');
const { launchFingerprint, loopbackHosts, toolEnabled, toolOperationId } =
    require('../catalogue/McpTools');

// The folder tools, by the agent's name. A Map, as the agent names the tool: no name finds
// anything but these two.
const folderTools = new Map([
    ['list_folder', {
        operationId: 'filesystem.list',
        title: 'List a folder',
        description: 'List the entries of a folder inside a granted folder.',
        pathDescription: 'A path relative to the granted folder; empty for the folder itself.',
        required: ['rootId'],
        wants: 'folder',
        units: 1,
    }],
    ['read_file', {
        operationId: 'filesystem.read',
        title: 'Read a file',
        description: 'Read a text file inside a granted folder (at most 1 MiB).',
        pathDescription: 'The file\'s path relative to the granted folder.',
        required: ['rootId', 'path'],
        wants: 'file',
        units: 1,
    }],
]);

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

// The connector tool a name stands for, or undefined when it is not a connector tool's name:
// the connector of `config` with the longest id that, with the separator, begins the name; for
// a name no connector's id begins, the text before the first separator (a connector that does
// not exist, refused as not granted).
function connectorToolName(config, name) {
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
    return { name, connectorId, toolName: name.slice(connectorId.length + nameSeparator.length) };
}

// The name of `connector`'s tool `toolName`, or undefined when that name would stand for
// another connector's tool.
function nameOf(config, connector, toolName) {
    const name = `${connector.id}${nameSeparator}${toolName}`;
    return connectorToolName(config, name)?.connectorId === connector.id ? name : undefined;
}

function grantedConnectors(config, profile) {
    return config.connectors.filter(
        (connector) => profile.connectorIds.includes(connector.id) &&
            !(profile.deniedConnectorIds ?? []).includes(connector.id));
}

// The tools one connector offers now, by their bare name (the operation of a calendar or
// reminders connector, the server's tool of an MCP connector).
function toolsOfConnector(connector) {
    const tools = new Map();
    if (appleKindOf(connector)) {
        for (const operationId of appleOperationIds(connector)) {
            const catalogued = connector.operationCatalog.find((entry) => entry.id === operationId);
            tools.set(operationId, {
                provider: 'calendar',
                connectorId: connector.id,
                toolName: operationId,
                operationId,
                title: appleOperationTitle(connector, operationId),
                units: 1,
                listing: {
                    title: `${appleOperationTitle(connector, operationId)} (${connector.name})`,
                    description:
                        `${connector.name}: ${operationDescription(connector, operationId)}`,
                    inputSchema: inputSchemaOf(connector, operationId),
                    annotations: { readOnlyHint: catalogued?.capability === 'read' },
                },
            });
        }
    } else {
        for (const offered of mcpOfferedTools(connector)) {
            const definition = offered.definition;
            const listing = {
                description: `${connector.name}: ${definition.description ?? definition.name}`,
                inputSchema: definition.inputSchema ?? { type: 'object' },
            };
            for (const key of ['title', 'outputSchema', 'annotations']) {
                if (Object.hasOwn(definition, key) && definition[key] !== undefined) {
                    listing[key] = definition[key];
                }
            }
            if (!tools.has(definition.name)) {
                tools.set(definition.name, {
                    provider: 'proxied',
                    connectorId: connector.id,
                    toolName: definition.name,
                    operationId: toolOperationId(definition.name),
                    // The tool's real name: the title its server gives it is the server's to
                    // choose, and never names a request the owner decides on.
                    title: definition.name,
                    fingerprint: offered.fingerprint,
                    units: 1,
                    listing,
                });
            }
        }
    }
    return tools;
}

// The registry of a profile in `config`: every tool it may be offered now, by its name, with
// `roots` its granted folders. Listing order: the folder tools, then each connector's.
function registryOf(config, profile, roots) {
    const registry = new Map();
    if (roots.length > 0) {
        for (const [name, tool] of folderTools) {
            registry.set(name, {
                provider: 'folder',
                toolName: name,
                operationId: tool.operationId,
                title: tool.title,
                units: tool.units,
                listing: folderListing(tool, roots),
            });
        }
    }
    for (const connector of grantedConnectors(config, profile)) {
        for (const [toolName, tool] of toolsOfConnector(connector)) {
            const name = nameOf(config, connector, toolName);
            if (name !== undefined) {
                registry.set(name, tool);
            }
        }
    }
    return registry;
}

function folderListing(tool, roots) {
    const rootId = {
        type: 'string',
        enum: roots.map((root) => root.id),
        description: `The granted folder: ${
            roots.map((root) => `"${root.id}" (${root.name})`).join(', ')}.`,
    };
    return {
        title: tool.title,
        description: tool.description,
        inputSchema: {
            type: 'object',
            properties: {
                rootId,
                path: { type: 'string', description: tool.pathDescription },
            },
            required: tool.required,
            additionalProperties: false,
        },
        annotations: { readOnlyHint: true },
    };
}

// The MCP listing of a registry.
function listingOf(registry) {
    return [...registry].map(([name, tool]) => ({ name, ...tool.listing }));
}

module.exports = {
    connectorToolName,
    folderTools,
    grantedConnectors,
    listingOf,
    mcpOfferedTools,
    nameOf,
    registryOf,
    toolsOfConnector,
};
