'use strict';

// The reference filesystem MCP server (@modelcontextprotocol/server-filesystem, pinned in
// package.json) served over streamable HTTP, for bench_mcp_http.js. The package speaks stdio
// only, so this serves the very server object it builds (its tools, its path checks, its file
// reads) over the pinned SDK's StreamableHTTPServerTransport instead of its stdio transport: the
// package is loaded as it runs, and the one connect() it makes to stdio is taken over here
// before anything is read from standard input.
//
// One session (a stateful transport serves one), on a plain node:http listener at 127.0.0.1 on a
// port the system chooses, the path /mcp. Answers are JSON rather than event streams, as the
// core answers a call that carries no notification, so that both sides frame a call alike and the
// comparison is of what serves it. The URL is written as one line to standard output; the
// server exits when its standard input closes, so it never outlives the benchmark.
//
//     node bench/support/filesystem_http_server.js <folder>

const http = require('node:http');
const crypto = require('node:crypto');

async function main() {
    // The package is an ES module, and so must the SDK classes be that it shares with us.
    const { McpServer } = await import('@modelcontextprotocol/sdk/server/mcp.js');
    const { StreamableHTTPServerTransport } =
        await import('@modelcontextprotocol/sdk/server/streamableHttp.js');
    const connect = McpServer.prototype.connect;
    const built = new Promise((resolve) => {
        McpServer.prototype.connect = async function takeOver() {
            McpServer.prototype.connect = connect;
            resolve(this);
        };
    });
    // It reads its allowed folders from process.argv, as when run on its own.
    await import('@modelcontextprotocol/server-filesystem/dist/index.js');
    const server = await built;

    const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => crypto.randomUUID(),
        enableJsonResponse: true,
    });
    await server.connect(transport);
    const listener = http.createServer((request, response) => {
        if ((request.url ?? '').split('?')[0] !== '/mcp') {
            response.writeHead(404, { 'Content-Length': 0 });
            response.end();
            return;
        }
        transport.handleRequest(request, response).catch(() => response.destroy());
    });
    listener.listen({ host: '127.0.0.1', port: 0 }, () => {
        process.stdout.write(`http://127.0.0.1:${listener.address().port}/mcp\n`);
    });
    process.stdin.on('close', () => process.exit(0));
    process.stdin.resume();
}

main().catch((error) => {
    process.stderr.write(`${error?.stack ?? error}\n`);
    process.exit(1);
});
