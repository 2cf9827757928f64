'use strict';

// A local stdio MCP server whose answers nest deeper than a reader of the core's lines takes,
// built with the SDK's low-level server so that what it sends is exactly what it means to send.
//
//   node DeepMcpServer.js LEVELS_FILE
//
// LEVELS_FILE (read when the program starts; missing means 8) holds how deep the schemas of
// "schema" nest. Tools:
//   plain   answers "plain"
//   deep    answers with structured content nested "levels" deep (a number in its arguments)
//   schema  answers "schema"; its input and output schemas nest LEVELS deep

const fs = require('node:fs');

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } =
    require('@modelcontextprotocol/sdk/types.js');

function levelsOfSchemas() {
    try {
        return Number(fs.readFileSync(process.argv[2], 'utf8'));
    } catch {
        return 8;
    }
}

// An object nested `levels` deep, itself included: {"a": [[…]]}.
function nested(levels) {
    let value = [];
    for (let level = 2; level < levels; level += 1) {
        value = [value];
    }
    return { a: value };
}

const schemaLevels = levelsOfSchemas();
const anything = { type: 'object', additionalProperties: true };
// A schema nested `levels` deep, itself included: the nesting is in a member no validator reads.
const deepSchema =
    { type: 'object', additionalProperties: true, 'x-nested': nested(schemaLevels).a };
const server =
    new Server({ name: 'deep-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
        { name: 'plain', description: 'Answers plainly.', inputSchema: anything },
        { name: 'deep', description: 'Answers deeply.', inputSchema: anything },
        {
            name: 'schema',
            description: 'Described deeply.',
            inputSchema: deepSchema,
            outputSchema: deepSchema,
        },
    ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name } = request.params;
    const args = request.params.arguments ?? {};
    if (name === 'deep') {
        const levels = Number(Object.hasOwn(args, 'levels') ? args.levels : 8);
        return { content: [{ type: 'text', text: 'deep' }], structuredContent: nested(levels) };
    }
    return { content: [{ type: 'text', text: name }] };
});
server.connect(new StdioServerTransport());
