'use strict';

// A stdio MCP server for the pool tests that floods, stalls, dies and starts slowly, as asked.
// Its one argument is a JSON object of options:
//   pids:        a file each start appends "<pid>\n" to (and the pid of its helper, see below)
//   startAfter:  milliseconds to wait before it reads its input (while the file
//                `startAfterWhile` exists, when that is given)
//   listFailsWhile: a file; while it exists, tools/list is answered with an error
//   helper:      true to start a child of its own that lives as long as it is not killed
// Tools: "note" answers with its pid; "flood" writes `count` ping requests of its own and then
// answers; "slow" answers after `milliseconds`; "stall" never answers and never reads again;
// "progress" sends `steps` progress notifications to its caller, then answers with `tag`;
// "crash" ends the program; "orphan" starts a child that holds the program's output and
// ignores SIGTERM (in a session of its own when `setsid`), notes "orphan <pid>" in `pids`, and
// ends the program without answering (answers as "note" does instead, when `stay`).

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema, McpError } =
    require('@modelcontextprotocol/sdk/types.js');

const options = JSON.parse(process.argv[2] ?? '{}');
if (options.pids) {
    fs.appendFileSync(options.pids, `${process.pid}\n`);
}
if (options.helper) {
    const helper = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
        stdio: 'ignore',
    });
    fs.appendFileSync(options.pids, `helper ${helper.pid}\n`);
}

const server = new Server(
    { name: 'unruly-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });
const anything = { type: 'object', additionalProperties: true };
server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (options.listFailsWhile && fs.existsSync(options.listFailsWhile)) {
        throw new McpError(-32603, 'Not ready yet.');
    }
    return {
        tools: ['note', 'flood', 'slow', 'stall', 'progress', 'crash', 'orphan'].map(
            (name) => ({ name, description: `The ${name} tool.`, inputSchema: anything })),
    };
});
server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name } = request.params;
    const args = request.params.arguments ?? {};
    const answer = (text) => ({
        content: [{ type: 'text', text }],
        structuredContent: { pid: process.pid },
    });
    if (name === 'crash') {
        process.exit(3);
    }
    if (name === 'orphan') {
        const orphan = spawn(
            process.execPath,
            ['-e', 'process.on("SIGTERM", () => {}); setInterval(() => {}, 1000)'],
            { stdio: ['ignore', 'inherit', 'ignore'], detached: args.setsid === true });
        fs.appendFileSync(options.pids, `orphan ${orphan.pid}\n`);
        // Once it has its own handler for SIGTERM.
        await new Promise((resolve) => setTimeout(resolve, 300));
        if (args.stay === true) {
            return answer('stays');
        }
        process.exit(0);
    }
    if (name === 'flood') {
        // Written at once (a pipe's writes are synchronous on Linux), as fast as the pipe takes them.
        for (let index = 0; index < args.count; index += 1) {
            process.stdout.write(
                `${JSON.stringify({ jsonrpc: '2.0', id: `flood-${index}`, method: 'ping' })}\n`);
        }
        return answer('flooded');
    }
    if (name === 'slow') {
        await new Promise((resolve) => setTimeout(resolve, args.milliseconds));
        return answer('slow');
    }
    if (name === 'stall') {
        for (;;) {
            // Deaf to everything from here on.
        }
    }
    if (name === 'progress') {
        const token = request.params._meta?.progressToken;
        for (let step = 1; step <= args.steps; step += 1) {
            await new Promise((resolve) => setTimeout(resolve, 5));
            if (token !== undefined) {
                await extra.sendNotification({
                    method: 'notifications/progress',
                    params: { progressToken: token, progress: step, total: args.steps,
                              message: args.tag },
                });
            }
        }
        return answer(args.tag);
    }
    return answer(JSON.stringify(args));
});

const slowStart = options.startAfterWhile === undefined || fs.existsSync(options.startAfterWhile);
setTimeout(() => server.connect(new StdioServerTransport()), slowStart ? options.startAfter ?? 0 : 0);
