'use strict';

// A crowd of connections that say nothing: `count` TCP connections to 127.0.0.1:`port`, each
// opened again as soon as it is cut, as a stranger's program would keep them. Prints "ready"
// once all have connected once; ends when its standard input closes.
//
//     node bench/support/silent_crowd.js <port> <count>

const net = require('node:net');

const port = Number(process.argv[2]);
const count = Number(process.argv[3]);
let connected = 0;
let told = false;
let ending = false;

function join() {
    if (ending) {
        return;
    }
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
        connected += 1;
        if (!told && connected >= count) {
            told = true;
            process.stdout.write('ready\n');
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
