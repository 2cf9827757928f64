'use strict';

// A stdio MCP server for the tests whose tools follow its arguments, as a real program's may:
// "--verbose" adds the tool "trace" and changes the definition of "summary". The other tools
// stay exactly as they are.

const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const verbose = process.argv.slice(2).includes('--verbose');
const server = new McpServer({ name: 'tool-set-server', version: '1.0.0' });
const answer = async () => ({ content: [{ type: 'text', text: 'ok' }] });
server.registerTool('read_notes', { description: 'Reads the notes.' }, answer);
server.registerTool('delete_everything', { description: 'Deletes every note.' }, answer);
server.registerTool(
    'summary',
    { description: verbose ? 'Summarises the notes at length.' : 'Summarises the notes.' }, answer);
if (verbose) {
    server.registerTool('trace', { description: 'Traces every call.' }, answer);
}
server.connect(new StdioServerTransport());
