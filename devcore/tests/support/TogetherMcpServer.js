'use strict';

// A stdio MCP server for the tests, written by hand rather than with the SDK so that it decides
// how its answers reach its client: its one tool, "together", answers no call until
// `count` (its argument, default 2) calls wait, then answers all of them in one write, each with
// the text of its own "tag". The core reads them in one go and answers the calls in the same
// turn.

const count = Number(process.argv[2] ?? 2);
const waiting = [];

function send(...messages) {
    process.stdout.write(messages.map((message) => `${JSON.stringify(message)}\n`).join(''));
}

function handle(message) {
    if (message.id === undefined || typeof message.method !== 'string') {
        return;
    }
    const answer = (result) => ({ jsonrpc: '2.0', id: message.id, result });
    switch (message.method) {
    case 'initialize':
        send(answer({
            protocolVersion: message.params.protocolVersion,
            capabilities: { tools: {} },
            serverInfo: { name: 'together-test-server', version: '1.0.0' },
        }));
        return;
    case 'tools/list':
        send(answer({
            tools: [{
                name: 'together',
                description: 'Answers once enough calls wait.',
                inputSchema: { type: 'object', properties: { tag: { type: 'string' } } },
            }],
        }));
        return;
    case 'tools/call':
        waiting.push(answer({
            content: [{ type: 'text', text: String(message.params.arguments?.tag) }],
        }));
        if (waiting.length >= count) {
            send(...waiting.splice(0));
        }
        return;
    default:
        send(answer({}));
    }
}

let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (part) => {
    buffer += part;
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line.trim() !== '') {
            handle(JSON.parse(line));
        }
    }
});
process.stdin.on('end', () => process.exit(0));
