'use strict';

// A stranger's crowd of requests with a wrong token: `count` connections to 127.0.0.1:`port`,
// each sending one request and opened again as soon as it is cut, as a program that does not
// give up would: "get", a GET of the event stream (`Accept: text/event-stream`, as a client
// whose stream ended opens it again), or "post", JSON-RPC POSTs back to back on the
// connection while it is kept. Prints "ready" once every connection has been answered once;
// ends when its standard input closes.
//
//     node bench/support/stranger_crowd.js <port> <path> <get|post> <count>

const net = require('node:net');

const port = Number(process.argv[2]);
const path = process.argv[3];
const kind = process.argv[4];
const count = Number(process.argv[5]);

const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
const request = kind === 'get' ?
    `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer qv_not-a-token\r\n` +
        'Accept: text/event-stream\r\n\r\n' :
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer qv_not-a-token\r\n` +
        'Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n' +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;

let answered = 0;
let told = false;
let ending = false;

function join() {
    if (ending) {
        return;
    }
    const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(request));
    let first = true;
    socket.on('data', () => {
        if (first) {
            first = false;
            answered += 1;
            if (!told && answered >= count) {
                told = true;
                process.stdout.write('ready\n');
            }
        }
        // Back to back while the connection is kept.
        if (kind === 'post' && !socket.destroyed) {
            socket.write(request);
        }
    });
    socket.on('error', () => {});
    socket.on('close', () => setImmediate(join));
}

for (let index = 0; index < count; index += 1) {
    join();
}
process.stdin.resume();
process.stdin.on('end', () => {
    ending = true;
    process.exit(0);
});
