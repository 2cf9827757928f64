'use strict';

// The baseline of bench_agent_read.js: the least stdio MCP server on the same SDK, with one
// tool that reads a file of the folder it is given, and nothing between the agent and the file.

const fs = require('node:fs');
const path = require('node:path');

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { CallToolRequestSchema, ListToolsRequestSchema } =
    require('@modelcontextprotocol/sdk/types.js');

const folder = process.argv[2];
const server = new Server({ name: 'bare', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{
        name: 'read_file',
        inputSchema: {
            type: 'object',
            properties: { rootId: { type: 'string' }, path: { type: 'string' } },
            required: ['path'],
        },
    }],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{
        type: 'text',
        text: fs.readFileSync(path.join(folder, request.params.arguments.path), 'utf8'),
    }],
}));
server.connect(new StdioServerTransport());
