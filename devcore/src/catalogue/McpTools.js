'use strict';

// A server's tools as the owner's catalogue keeps them, and the server they come from: what
// identifies the server (what it runs or reaches, and the fingerprint of a local program's
// launch the owner approves), where a server may be reached at all, the operation id of each
// tool, the definition the core keeps of it (bounded, well-formed, a stand-in where it cannot be
// offered), whether the owner's review lets agents use it, and the catalogue the permission
// rows show. Discovery and review write this catalogue; the agent path reads it to offer and
// run the tools, and records here a tool the server changed since it was reviewed.

const crypto = require('../LazyCrypto');
const { wellFormed } = require('../WellFormed');
const { maximumValueDepth, nestsDeeperThan } = require('../Nesting');
const { setOperations, touchConnector } = require('./ConnectorRecords');

// The most one tool's definition, and all of a server's definitions together, may hold as JSON:
// the catalogue is in the owner's state (twice over, with the approved definitions, and its
// texts again in the operations), whose line holds 16 MiB at most.
const maximumDefinitionBytes = 64 * 1024;
const maximumCatalogueBytes = 1024 * 1024;

const loopbackHosts = ['127.0.0.1', 'localhost', '[::1]', '::1'];

function digest(value) {
    return `sha256:${crypto.createHash('sha256').update(JSON.stringify(value)).digest('hex')}`;
}

function launchFingerprint(connection) {
    return digest([
        'stdio', connection.command, connection.args, connection.cwd ?? null,
        connection.tokenEnv ?? null
    ]);
}

function serverIdentity(connection) {
    return connection.transport === 'http' ?
        JSON.stringify(['http', connection.url]) :
        JSON.stringify(
            [connection.transport, connection.command, connection.args, connection.cwd ?? null]);
}

// Whether agents may be offered the tool: not when it needs task support, nor when the core
// keeps only a stand-in for its definition (see toolDefinition).
function isSupported(definition) {
    return definition.execution?.taskSupport !== 'required' &&
        typeof definition.unsupportedReason !== 'string';
}

function toolOperationId(name) {
    return `mcp.tools.${name}`;
}

// A tool name of letters, digits, "_", "." and "-" only. Any other name is offered to agents
// only once the owner enabled it by that name: choosing "all" tools enables none of them.
function plainToolName(name) {
    return /^[A-Za-z0-9_.-]+$/.test(name);
}

// Whether the owner's review lets agents use the tool now.
function toolEnabled(mcp, tool) {
    const approved = tool.approvedFingerprint === tool.fingerprint;
    return isSupported(tool.definition) &&
        (approved || (mcp.toolAccessMode === 'all' && plainToolName(tool.definition.name)));
}

// The catalogue the permission rows show: one operation per tool, allowed when the selection
// lets agents use it. A server says what it likes of its tools: its titles, descriptions and
// hints are kept in the tool's definition as its claims, and none of them names the operation,
// makes it a read or spares it the owner's approval. A hint that asks for more care (a
// destructive tool) is taken, since it costs the owner nothing.
function refreshOperations(connector) {
    const mcp = connector.mcp;
    const operations = mcp.tools.map((tool) => {
        const hints = tool.definition.annotations ?? {};
        return {
            id: toolOperationId(tool.definition.name),
            title: tool.definition.name,
            description: 'A tool of this server. What it does is only what the server says ' +
                'of it.',
            capability: 'write',
            category: 'tools',
            sensitivity: hints.destructiveHint === true ? 'high' : 'medium',
            approvalDefault: true,
        };
    });
    const allowed = mcp.tools.filter((tool) => toolEnabled(mcp, tool))
                        .map((tool) => toolOperationId(tool.definition.name));
    setOperations(connector, operations, allowed);
    connector.mcpReviewFingerprint = digest([
        mcp.tools.map(
            (tool) => [tool.definition.name, tool.fingerprint, tool.approvedFingerprint ?? null]),
        mcp.toolAccessMode ?? null, mcp.selectionFingerprint ?? null
    ]);
}

// A tool as the core keeps it: its texts well-formed (see WellFormed.js), so that neither the
// stored configuration nor any answer that carries the tool holds a text a reader refuses. A
// definition nested deeper than every answer that carries it can be (see Nesting.js) is kept as
// a stand-in: the tool's name and title, no schemas, and the reason, as its description and as
// `unsupportedReason`, so that the owner sees why no agent is offered it and the state stays
// readable.
function toolDefinition(tool) {
    const definition = rawToolDefinition(tool);
    if (nestsDeeperThan(definition, maximumValueDepth)) {
        return standInDefinition(
            definition, `its definition nests deeper than ${maximumValueDepth} levels`);
    }
    const kept = wellFormed(definition);
    if (jsonBytes(kept) > maximumDefinitionBytes) {
        return standInDefinition(
            kept,
            `its definition is larger than ${maximumDefinitionBytes.toLocaleString('en-US')} bytes`);
    }
    return kept;
}

// What the core keeps of a tool it offers to no agent, and why (see toolDefinition()). Its title
// is kept only while it is short.
function standInDefinition(definition, why) {
    const reason = `Quorvel cannot offer this tool: ${why}.`;
    const standIn = { name: definition.name, inputSchema: { type: 'object' } };
    if (definition.title !== undefined && definition.title.length <= 256) {
        standIn.title = definition.title;
    }
    standIn.description = reason;
    standIn.unsupportedReason = reason;
    return wellFormed(standIn);
}

function jsonBytes(value) {
    return Buffer.byteLength(JSON.stringify(value), 'utf8');
}

// `definition` as the catalogue keeps it beside definitions of `used` bytes already: itself
// while all fit within the catalogue's bound, else a stand-in.
function withinCatalogue(definition, used) {
    return used + jsonBytes(definition) <= maximumCatalogueBytes ?
        definition :
        standInDefinition(
            definition,
            `the server's tools together are larger than ${
                maximumCatalogueBytes.toLocaleString('en-US')} bytes`);
}

function catalogueBytes(tools, except) {
    return tools.reduce(
        (sum, tool) => (tool === except ? sum : sum + jsonBytes(tool.definition)), 0);
}

function rawToolDefinition(tool) {
    const definition = {
        name: tool.name,
        inputSchema: tool.inputSchema ?? null,
    };
    for (const key of ['title', 'description']) {
        if (Object.hasOwn(tool, key) && typeof tool[key] === 'string') {
            definition[key] = tool[key];
        }
    }
    if (tool.outputSchema !== undefined && tool.outputSchema !== null) {
        definition.outputSchema = tool.outputSchema;
    }
    if (tool.execution !== null && typeof tool.execution === 'object') {
        definition.execution = typeof tool.execution.taskSupport === 'string' ?
            { taskSupport: tool.execution.taskSupport } :
            {};
    }
    if (tool.annotations !== null && typeof tool.annotations === 'object') {
        definition.annotations = tool.annotations;
    }
    // A stand-in stays one when it is taken again (a tool found changed during a call).
    if (typeof tool.unsupportedReason === 'string') {
        definition.unsupportedReason = tool.unsupportedReason;
    }
    return definition;
}

// Records that the server's tool `name` is no longer the one the owner reviewed: the catalogue
// takes the server's `definition` (so the tool is no longer enabled, and the card shows it
// beside the approved one) while it still holds the fingerprint `seen` the refused call was
// decided on. True when the catalogue changed.
function withdrawChangedTool(transaction, connectorId, name, seen, definition) {
    const connector = transaction.config.connectors.find((entry) => entry.id === connectorId);
    const mcp = connector?.mcp;
    if (!mcp || !Array.isArray(mcp.tools)) {
        return false;
    }
    const tool = mcp.tools.find((entry) => entry.definition.name === name);
    const current = toolDefinition(definition);
    const fingerprint = digest(current);
    if (!tool || tool.fingerprint !== seen || fingerprint === seen || current.name !== name) {
        return false;
    }
    // Within the catalogue's bound, as discovery keeps it.
    tool.definition = withinCatalogue(current, catalogueBytes(mcp.tools, tool));
    tool.fingerprint = digest(tool.definition);
    refreshOperations(connector);
    touchConnector(connector, transaction);
    return true;
}

module.exports = {
    digest,
    isSupported,
    jsonBytes,
    launchFingerprint,
    loopbackHosts,
    plainToolName,
    refreshOperations,
    serverIdentity,
    toolDefinition,
    toolEnabled,
    toolOperationId,
    withdrawChangedTool,
    withinCatalogue,
};
