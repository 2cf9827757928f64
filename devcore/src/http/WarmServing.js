'use strict';

// A process's first HTTP request runs node's HTTP server code for the first time, not yet
// compiled or optimised: about 5 ms more than any later request, most of what a phone that comes
// back to a new core waits. Where a client is expected back, the core runs one request of its
// own through that code while it waits: to a server of its own that never listens, over a pair
// of streams in memory, so that nothing outside the process can reach it and no service's
// handler, bound or log sees it.

const http = require('node:http');
const { Duplex } = require('node:stream');

// The request is over well within this; the streams are dropped then whatever happened.
const giveUpMilliseconds = 1000;

let warmed = false;

// Two ends of one connection in memory: what is written to one is read from the other.
function streamPair() {
    const ends = [];
    const end = (other) => new Duplex({
        read() {},
        write(chunk, encoding, done) {
            ends[other].push(chunk);
            done();
        },
        final(done) {
            ends[other].push(null);
            done();
        },
    });
    ends.push(end(1), end(0));
    return ends;
}

// Once per process; never throws, and keeps nothing running.
function warmHttpServing() {
    if (warmed) {
        return;
    }
    warmed = true;
    let inner;
    let outer;
    let timer;
    const drop = () => {
        clearTimeout(timer);
        inner?.destroy();
        outer?.destroy();
    };
    try {
        const server = http.createServer((request, response) => {
            request.resume();
            response.writeHead(
                200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
            response.write('id: 0\nevent: ready\ndata: {}\n\n');
            response.end();
        });
        [inner, outer] = streamPair();
        for (const stream of [inner, outer]) {
            stream.on('error', drop);
        }
        outer.on('data', () => {});
        outer.on('end', drop);
        timer = setTimeout(drop, giveUpMilliseconds);
        timer.unref();
        server.emit('connection', inner);
        outer.write('GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n' +
                  'Authorization: Bearer -\r\nLast-Event-ID: -\r\nConnection: close\r\n\r\n');
    } catch {
        // Only a later request is slower.
        drop();
    }
}

module.exports = { warmHttpServing };
