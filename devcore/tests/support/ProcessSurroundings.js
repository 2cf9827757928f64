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

// A loopback port nothing listens on at this moment, on 127.0.0.1 or ::1 (the system's choice,
// given back at once): the local services hold their ports on both.
async function freePort() {
    const listenAt = (host, port) => new Promise((resolve) => {
        const server = net.createServer();
        server.once('error', (error) => resolve({ error }));
        server.listen({ host, port, exclusive: true }, () => resolve({ server }));
    });
    for (;;) {
        const first = await listenAt('127.0.0.1', 0);
        if (first.error) {
            throw first.error;
        }
        const { port } = first.server.address();
        const second = await listenAt('::1', port);
        await new Promise((resolve) => first.server.close(resolve));
        if (second.server) {
            await new Promise((resolve) => second.server.close(resolve));
            return port;
        }
        if (second.error.code === 'EADDRNOTAVAIL' || second.error.code === 'EAFNOSUPPORT') {
            return port;
        }
    }
}

// A program of the user `uid` (this suite's own when undefined; another needs root) that
// listens at `host`:`port` and hangs up on whoever connects; resolves once it listens. It is
// killed when the test ends; `stop()` ends it and resolves once it has.
async function listenAsUser(t, { uid, host, port }) {
    const identity = uid === undefined ? {} : { uid, gid: uid };
    const program = require('node:child_process').spawn(process.execPath, [
        '-e', `require('node:net').createServer((s) => s.destroy())
                   .listen({ host: ${JSON.stringify(host)}, port: ${port}, exclusive: true },
                           () => console.log('up'));`,
    ], { ...identity, stdio: ['ignore', 'pipe', 'ignore'] });
    const exited = new Promise((resolve) => program.once('exit', resolve));
    t.after(() => program.kill('SIGKILL'));
    await new Promise((resolve, reject) => {
        program.stdout.once('data', resolve);
        exited.then(() => reject(new Error(`the listener at ${host}:${port} ended`)));
    });
    return {
        pid: program.pid,
        stop: () => {
            program.kill('SIGKILL');
            return exited;
        },
    };
}

module.exports = { freePort, listenAsUser, listeningTcpSockets, pendingSignalWrapper };
