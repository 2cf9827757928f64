'use strict';

// A stdio MCP server for the proxy tests, built with the SDK's low-level server so that its
// schemas are exactly what it sends: "note" answers with the arguments it was given, and its
// description is the text of the file named by the first argument when the program started;
// "big" answers with more text than an agent is handed; "crash" ends the program; "cut" is
// described, and answers, with texts cut inside a surrogate pair (a lone surrogate each); "slow"
// answers after the milliseconds it is given, with how many times it has run, writing to the
// file `record` names a line "started", then "finished" or "cancelled" (withdrawn first). A second
// argument names one more tool, answering as "note" does. Beside the description, a file of the
// same name ending ".start" ({milliseconds, record}) makes the program slow to start: it writes
// "launched" to `record` and answers nothing for that long.

const fs = require('node:fs');

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } =
    require('@modelcontextprotocol/sdk/types.js');

const description = fs.readFileSync(process.argv[2], 'utf8');
const server = new Server(
    { name: 'proxy-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });
const anything = { type: 'object', additionalProperties: true };
let slowRuns = 0;
server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
        { name: 'note', description, inputSchema: anything },
        { name: 'big', description: 'Too much text.', inputSchema: anything },
        { name: 'crash', description: 'Ends the server.', inputSchema: anything },
        { name: 'slow', description: 'Takes its time.', inputSchema: anything },
        {
            name: 'cut',
            description: 'Cut inside an emoji: \u{1F600}'.slice(0, -1),
            inputSchema: {
                type: 'object',
                properties: { ['key \ud83d']: { type: 'string', description: 'x\udc00' } },
            },
        },
        ...(process.argv[3] ? [{ name: process.argv[3], description, inputSchema: anything }] : []),
    ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name } = request.params;
    if (name === 'crash') {
        process.exit(3);
    }
    if (name === 'slow') {
        slowRuns += 1;
        const { milliseconds, record } = request.params.arguments;
        if (record !== undefined) {
            fs.appendFileSync(record, 'started\n');
        }
        const cancelled = await new Promise((resolve) => {
            const timer = setTimeout(() => resolve(false), milliseconds);
            extra.signal.addEventListener('abort', () => {
                clearTimeout(timer);
                resolve(true);
            }, { once: true });
        });
        if (record !== undefined) {
            fs.appendFileSync(record, cancelled ? 'cancelled\n' : 'finished\n');
        }
        return { content: [{ type: 'text', text: `ran ${slowRuns}` }] };
    }
    if (name === 'cut') {
        return { content: [{ type: 'text', text: 'x\ud800y' }] };
    }
    if (name === 'big') {
        return { content: [{ type: 'text', text: 'x'.repeat(1200 * 1024) }] };
    }
    return {
        content: [{ type: 'text', text: JSON.stringify(request.params.arguments ?? null) }],
        structuredContent: { pid: process.pid },
    };
});
const slowStart = fs.existsSync(`${process.argv[2]}.start`) ?
    JSON.parse(fs.readFileSync(`${process.argv[2]}.start`, 'utf8')) :
    undefined;
if (slowStart) {
    fs.appendFileSync(slowStart.record, 'launched\n');
    setTimeout(() => server.connect(new StdioServerTransport()), slowStart.milliseconds);
} else {
    server.connect(new StdioServerTransport());
}
