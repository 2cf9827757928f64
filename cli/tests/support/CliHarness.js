'use strict';

// Runs the command-line programs of the test bundles (QUORVEL_CLI_TEST_BUNDLES, laid out by the
// build, see cli/README.md) as real processes. Each test gets private directories for HOME, the
// socket directory and the data home, and an explicit environment; afterwards it ends, by pid,
// the brokers and cores that its programs caused to be launched (the processes of that bundle
// whose environment names the test's socket directory or data home), never anybody else's.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A backstop only: every program ends on its own well before.
const runLimitMilliseconds = 60000;

const brokerPath =
    'Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker';

function testBundle(name) {
    const root = process.env.QUORVEL_CLI_TEST_BUNDLES;
    if (!root) {
        throw new Error('QUORVEL_CLI_TEST_BUNDLES is not set: run the suites through ctest');
    }
    return bundleAt(path.join(root, `${name}.app`));
}

function bundleAt(root) {
    return {
        root,
        cli: path.join(root, 'Contents/MacOS/quorvel-cli'),
        bridge: path.join(root, 'Contents/MacOS/quorvel-mcp-stdio'),
        broker: path.join(root, brokerPath),
        core: path.join(root, 'Contents/Helpers/quorvel-core'),
    };
}

function privateDirectory(prefix) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-cli-${prefix}-`));
    fs.chmodSync(directory, 0o700);
    return directory;
}

// Processes running `executable` whose environment holds `entry`.
function processesOf(executable, entry) {
    const found = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) {
            continue;
        }
        try {
            if (fs.readlinkSync(`/proc/${name}/exe`) !== executable) {
                continue;
            }
            if (fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(entry)) {
                found.push(Number(name));
            }
        } catch {
            // gone meanwhile, or not ours to read
        }
    }
    return found;
}

function isRunning(pid) {
    try {
        // A zombie has no executable link any more; it has ended for our purposes.
        fs.readlinkSync(`/proc/${pid}/exe`);
        return true;
    } catch {
        return false;
    }
}

async function killAndWait(pids) {
    for (const pid of pids) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            // already gone
        }
    }
    while (pids.some(isRunning)) {
        await new Promise((resolve) => setTimeout(resolve, 5));
    }
}

// The surroundings of one test: a home directory, a socket directory and a data home.
class Surroundings {
    constructor(t, bundles) {
        this.home = privateDirectory('home');
        this.ipc = privateDirectory('ipc');
        this.dataHome = path.join(privateDirectory('data'), 'home');
        this.bundles = bundles;
        this.before = [];
        t.after(() => this.end());
    }

    // Runs `work` when the test ends, before the brokers and cores are ended: a client still
    // running then would launch a broker again.
    beforeEnd(work) {
        this.before.push(work);
    }

    environment(extra = {}) {
        const environment = {
            HOME: this.home,
            PATH: '/usr/local/bin:/usr/bin:/bin',
            QUORVEL_IPC_DIR: this.ipc,
            MARVETH_HOME: this.dataHome,
            TZ: 'UTC',
            LC_ALL: 'C.UTF-8',
            ...extra,
        };
        for (const [key, value] of Object.entries(environment)) {
            if (value === undefined) {
                delete environment[key];
            }
        }
        return environment;
    }

    // Where the core keeps the keychain stand-in: under the HOME the broker hands it, as no test
    // sets XDG_DATA_HOME.
    get keychainDirectory() {
        return path.join(this.home, '.local', 'share', 'quorvel', 'keychain');
    }

    keychainItems() {
        try {
            return fs.readdirSync(this.keychainDirectory).filter((name) => !name.startsWith('.'));
        } catch (error) {
            if (error.code === 'ENOENT') {
                return [];
            }
            throw error;
        }
    }

    async end() {
        for (const work of this.before) {
            await work();
        }
        for (const bundle of this.bundles) {
            await killAndWait(processesOf(bundle.broker, `QUORVEL_IPC_DIR=${this.ipc}`));
            await killAndWait(processesOf(bundle.core, `MARVETH_HOME=${this.dataHome}`));
        }
        for (const directory of [this.home, this.ipc, path.dirname(this.dataHome)]) {
            fs.rmSync(directory, { recursive: true, force: true });
        }
    }
}

// Starts a program; `finished` resolves with {status, signal, stdout, stderr}. With `input`,
// its standard input is a pipe (child.stdin) rather than nothing.
function start(program, args, environment, { input = false } = {}) {
    const child = spawn(
        program, args, { env: environment, stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const finished = new Promise((resolve, reject) => {
        const timer = setTimeout(() => child.kill('SIGKILL'), runLimitMilliseconds);
        child.on('error', (error) => {
            clearTimeout(timer);
            reject(error);
        });
        child.on('close', (status, signal) => {
            clearTimeout(timer);
            resolve({ status, signal, stdout, stderr });
        });
    });
    return { child, finished };
}

function run(program, args, environment) {
    return start(program, args, environment).finished;
}

// Waits until `condition()` holds, checking every few milliseconds; the test's own timeout is
// the backstop. `programs` (as start() gives them) are what is to bring the condition about: once
// one has ended with the condition still false, it cannot come, and the wait fails at once with
// that program's outcome rather than waiting out the test's timeout.
async function until(condition, ...programs) {
    let ended;
    for (const { finished } of programs) {
        finished.then(
            (outcome) => (ended ??= outcome),
            (error) => (ended ??= { status: null, signal: null, stderr: String(error) }));
    }
    for (;;) {
        // Read before the check: a program that brought the condition about and then ended
        // has passed it.
        const gone = ended;
        if (condition()) {
            return;
        }
        if (gone) {
            throw new Error(`A program waited on ended first (status ${gone.status}, signal ` +
                            `${gone.signal}): ${gone.stderr}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 5));
    }
}

module.exports = {
    Surroundings,
    bundleAt,
    killAndWait,
    processesOf,
    run,
    start,
    testBundle,
    until,
};
