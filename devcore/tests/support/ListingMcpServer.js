'use strict';

// A stdio MCP server that lists many tools, for the tests and the benchmark of what listing
// costs the core. Its one argument is a JSON object of options:
//   tools:        how many tools it lists: "note", then "tool-1" … (default 1)
//   pageSize:     tools to a page (default: all on one)
//   description:  characters of the description of each tool but "note" (default a short one)
//   changeOnCall: true to send "notifications/tools/list_changed" before answering each call
//   lists:        a file each tools/list appends a line to: the time it came, in milliseconds
//   listingFile:  a file whose JSON ({tools, pageSize, description}), while it exists, stands
//                 in for those options at each listing
// Every tool answers with its own name. The pages are written as they are asked for, without the
// SDK's server, which would check every tool of a page against its schema first.

const fs = require('node:fs');
const readline = require('node:readline');

const options = JSON.parse(process.argv[2] ?? '{}');
const anything = { type: 'object', additionalProperties: true };
let count;
let description;
let pageSize;

function takeListing() {
    const listing = options.listingFile && fs.existsSync(options.listingFile) ?
        { ...options, ...JSON.parse(fs.readFileSync(options.listingFile, 'utf8')) } :
        options;
    count = listing.tools ?? 1;
    description = listing.description === undefined ? 'A tool of the listing server.' :
                                                      'd'.repeat(listing.description);
    pageSize = listing.pageSize ?? count;
}
takeListing();

function toolAt(index) {
    return index === 0 ?
        { name: 'note', description: 'Notes.', inputSchema: anything } :
        { name: `tool-${index}`, description, inputSchema: anything };
}

function send(message) {
    process.stdout.write(`${JSON.stringify(message)}\n`);
}

function answer(request) {
    const { id, method, params } = request;
    if (method === 'initialize') {
        return {
            protocolVersion: params.protocolVersion,
            capabilities: { tools: { listChanged: true } },
            serverInfo: { name: 'listing-test-server', version: '1.0.0' },
        };
    }
    if (method === 'tools/list') {
        const from = Number(params?.cursor ?? 0);
        if (from === 0) {
            takeListing();
        }
        if (options.lists) {
            fs.appendFileSync(options.lists, `${Date.now()}\n`);
        }
        const to = Math.min(count, from + pageSize);
        const tools = [];
        for (let index = from; index < to; index += 1) {
            tools.push(toolAt(index));
        }
        return to < count ? { tools, nextCursor: String(to) } : { tools };
    }
    if (method === 'tools/call') {
        if (options.changeOnCall) {
            send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
        }
        return { content: [{ type: 'text', text: params.name }] };
    }
    if (method === 'ping') {
        return {};
    }
    return id === undefined ? undefined : null;
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const request = JSON.parse(line);
    if (request.id === undefined) {
        return;
    }
    const result = answer(request);
    send(result === null ?
        { jsonrpc: '2.0', id: request.id, error: { code: -32601, message: 'Method not found' } } :
        { jsonrpc: '2.0', id: request.id, result });
});
