'use strict';

// What a process is handed at birth, and what it opens to others, as the suites of the signed
// programs set up and look at them.

const fs = require('node:fs');
const net = require('node:net');

// A wrapper ([program, ...arguments], to be followed by a command) that runs the command with
// `signal` already sent and waiting: blocked, the signal stays pending through the exec and
// reaches the program at the first moment the program unblocks it. Perl's POSIX module is part
// of every Debian system.
function pendingSignalWrapper(signal) {
    const name = signal.replace(/^SIG/, '');
    return ['perl', '-MPOSIX', '-e',
            `sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIG${name})) or die "mask: $!";` +
            `kill "${name}", $$ or die "kill: $!"; exec { $ARGV[0] } @ARGV or die "exec: $!"`,
            '--'];
}

// The TCP sockets the process `pid` listens on (as /proc shows them: local address and port).
function listeningTcpSockets(pid) {
    const inodes = new Set();
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        try {
            const socket = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
            if (socket) {
                inodes.add(socket[1]);
            }
        } catch {
            // closed meanwhile
        }
    }
    const listening = [];
    for (const table of ['tcp', 'tcp6']) {
        const rows = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1);
        for (const row of rows) {
            // Fields: slot, local address, remote address, state (0A: listening), …, inode.
            const fields = row.trim().split(/\s+/);
            if (fields[3] === '0A' && inodes.has(fields[9])) {
                listening.push(fields[1]);
            }
        }
    }
    return listening;
}

// A loopback port nothing listens on at this moment (the system's choice, given back at once).
function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen({ host: '127.0.0.1', port: 0 }, () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

module.exports = { freePort, listeningTcpSockets, pendingSignalWrapper };
