'use strict';

// The least MCP server an agent reaches through quorvel-mcp-stdio (see agent/McpSessions.js):
// "mcp.open" opens a bridge client's session with its MCP credential, and "mcp.message" relays
// one JSON-RPC message of it. Only clients the broker knows as "mcp_stdio" may use them. Every
// tool call goes down the one agent path (agent/AgentPipeline.js).

const { AgentApprovals } = require('../awaiting/AgentApprovals');
const { CoreError, invalidParams } = require('../../CoreError');
const { AgentPipeline } = require('../AgentPipeline');
const { McpSessions } = require('../McpSessions');

// The largest message an agent may send, as JSON text; what the tools take fits many times.
const maximumMessageBytes = 1024 * 1024;

function register(registry, context) {
    context.agentApprovals ??= new AgentApprovals(context);
    context.agentPipeline ??= new AgentPipeline(context);
    const sessions = new McpSessions(context, context.agentPipeline);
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

module.exports = { maximumMessageBytes, register };
