'use strict';

// A stdio MCP server for the tests, built with the SDK: its one tool's description is the list of
// environment variables the program was started with, and its working directory, so a test can
// see what the core handed to a local program.

const crypto = require('node:crypto');

const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const server = new McpServer({ name: 'environment-server', version: '1.0.0' });
const seen = {
    names: Object.keys(process.env).sort(),
    // The token's digest, so that the tool's description never holds the token itself.
    tokenDigest: process.env.TEST_TOKEN === undefined ?
        null :
        crypto.createHash('sha256').update(process.env.TEST_TOKEN).digest('hex'),
    cwd: process.cwd(),
    args: process.argv.slice(2),
};
server.registerTool(
    'environment', { description: JSON.stringify(seen), annotations: { readOnlyHint: true } },
    async () => ({ content: [{ type: 'text', text: 'ok' }] }));
server.connect(new StdioServerTransport());
