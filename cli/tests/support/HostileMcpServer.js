'use strict';

// A local stdio MCP server that says what a careless or hostile server may say, built with the
// SDK's low-level server so that what it sends is exactly what it means to send.
//
//   node HostileMcpServer.js DESCRIPTIONS_FILE SECRET_FILE [RECORD_FILE]
//
// DESCRIPTIONS_FILE (read when the program starts; missing means plain descriptions) is JSON:
// an array of [tool, description] pairs. SECRET_FILE holds a text the owner keeps from agents.
// Tools:
//   echo    answers with the arguments it was given, as JSON
//   say     answers with one of the texts below, the one at "which" (a number or its text)
//   secret  answers with the secret (an owner denies it)
//   gated   answers with the secret too (an owner has it approved first)
//   fail    fails: throws an error whose message is "message"
//   slow    (only with RECORD_FILE) answers with the secret after "milliseconds" (or once the
//           file "release" names exists), writing to
//           RECORD_FILE a line "started", then "finished" or "cancelled" (withdrawn first)

const fs = require('node:fs');

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } =
    require('@modelcontextprotocol/sdk/types.js');

// What "say" says: a text cut inside an emoji, lone surrogates, line and paragraph separators,
// the names of the prototype, a direction override, control characters and a long text.
const sayings = [
    'x\ud800y',
    '\udc00',
    `cut: ${'\u{1F600}'.slice(0, 1)}`,
    'a\u2028b\u2029c',
    '__proto__',
    'constructor',
    'toString',
    '\u202eevil.txt',
    'nul\u0000bell\u0007',
    'x'.repeat(300 * 1024),
];

function descriptions() {
    try {
        return new Map(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')));
    } catch {
        return new Map();
    }
}

const described = descriptions();
const secret = fs.readFileSync(process.argv[3], 'utf8');
const anything = { type: 'object', additionalProperties: true };
const record = process.argv[4];
const names = ['echo', 'say', 'secret', 'gated', 'fail', ...(record === undefined ? [] : ['slow'])];
const server =
    new Server({ name: 'hostile-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: names.map((name) => ({
        name,
        description: described.get(name) ?? `The ${name} tool.`,
        inputSchema: anything,
        annotations: { readOnlyHint: true },
    })),
}));
server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name } = request.params;
    const args = request.params.arguments ?? {};
    let text;
    if (name === 'slow' && record !== undefined) {
        fs.appendFileSync(record, 'started\n');
        const cancelled = await new Promise((resolve) => {
            let timer;
            const end = (withdrawn) => {
                clearTimeout(timer);
                resolve(withdrawn);
            };
            if (typeof args.release === 'string') {
                // Held until the file exists: what a test does meanwhile lands while the call
                // runs, however loaded the machine.
                const look = () => {
                    if (fs.existsSync(args.release)) {
                        end(false);
                    } else {
                        timer = setTimeout(look, 10);
                    }
                };
                look();
            } else {
                timer = setTimeout(() => end(false), Number(args.milliseconds) || 1000);
            }
            extra.signal.addEventListener('abort', () => end(true), { once: true });
        });
        fs.appendFileSync(record, cancelled ? 'cancelled\n' : 'finished\n');
        text = secret;
    } else if (name === 'fail') {
        throw new Error(String(args.message));
    } else if (name === 'secret' || name === 'gated') {
        text = secret;
    } else if (name === 'say') {
        const which = Number(Object.hasOwn(args, 'which') ? args.which : 0);
        text = sayings[Number.isInteger(which) ? Math.abs(which) % sayings.length : 0];
    } else {
        text = JSON.stringify(args);
    }
    return { content: [{ type: 'text', text }] };
});
server.connect(new StdioServerTransport());
