'use strict';

// A stdio MCP server that describes its tools at length, built with the SDK's low-level server:
// "plain" briefly, "large" with a description of 70,000 characters, one named with 300 "n", and
// "wide-1" … "wide-N" (N the first argument) with 60,000 characters each, listed ten to a page.
// Every tool answers with its own name.

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } =
    require('@modelcontextprotocol/sdk/types.js');

const anything = { type: 'object', additionalProperties: true };
const wide = Number(process.argv[2] ?? 0);
const tools = [
    { name: 'plain', description: 'Answers plainly.', inputSchema: anything },
    { name: 'large', description: 'l'.repeat(70000), inputSchema: anything },
    { name: 'n'.repeat(300), description: 'A long name.', inputSchema: anything },
    ...Array.from({ length: wide }, (unused, index) => ({
        name: `wide-${index + 1}`,
        description: 'w'.repeat(60000),
        inputSchema: anything,
    })),
];
const pageSize = 10;
const server =
    new Server({ name: 'large-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const from = Number(request.params?.cursor ?? 0);
    const next = from + pageSize;
    return {
        tools: tools.slice(from, next),
        ...(next < tools.length ? { nextCursor: String(next) } : {}),
    };
});
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: 'text', text: request.params.name }],
}));
server.connect(new StdioServerTransport());
