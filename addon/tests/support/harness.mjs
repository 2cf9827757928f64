// Shared parts of the addon's node tests: where the signed test programs are, loading the
// module, private directories, running hosts as real child processes, waiting for callbacks,
// and finding and ending the services a test caused to be launched.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const addonPath = requireEnvironment('QUORVEL_ADDON');
export const testPrograms = requireEnvironment('QUORVEL_ADDON_TESTS');
export const trustMode = process.env.QUORVEL_TRUST_MODE ?? 'development';
export const teamIdentifier = process.env.QUORVEL_TEAM_ID ?? '';
export const hostsDirectory = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'hosts');

export const programs = {
    transportCli: path.join(testPrograms, 'TransportTest.app/Contents/MacOS/quorvel-cli'),
    transportMcp: path.join(testPrograms, 'TransportTest.app/Contents/MacOS/quorvel-mcp-stdio'),
    transportOther: path.join(testPrograms, 'TransportTest.app/Contents/MacOS/quorvel-other'),
    transportBroker: path.join(
        testPrograms,
        'TransportTest.app/Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker',
    ),
    fakeBrokerCli: path.join(testPrograms, 'FakeBrokerTest.app/Contents/MacOS/quorvel-cli'),
    fakeBroker: path.join(
        testPrograms,
        'FakeBrokerTest.app/Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker',
    ),
    core: path.join(testPrograms, 'StateIntegrityTest.app/Contents/Helpers/quorvel-core'),
    untrustedHost: path.join(testPrograms, 'StateIntegrityTest.app/Contents/MacOS/quorvel-mcp-stdio'),
    coreWithoutCli: path.join(testPrograms, 'NoCliTest.app/Contents/Helpers/quorvel-core'),
    looseCore: path.join(testPrograms, 'Loose/quorvel-core'),
    brokerLauncher: path.join(testPrograms, 'launchers/broker-launcher'),
    otherLauncher: path.join(testPrograms, 'launchers/other-launcher'),
};

// The texts the addon throws or delivers.
export const texts = {
    untrustedParent: 'quorvel-core was not launched by the signed Quorvel XPC broker.',
    dataHomeRequired: 'A Quorvel data-home path is required.',
    agentArguments: 'The Apple EventKit background service arguments are invalid.',
    agentPayload: 'The Apple EventKit background service request is invalid or too large.',
    startArguments: 'start(onMessage, onError) requires two functions.',
    alreadyStarted: 'The Quorvel XPC transport is already started.',
    notStarted: 'The Quorvel XPC transport is not started.',
    messageInvalid: 'The Quorvel core message is invalid or too large.',
    interrupted: 'The Quorvel core broker was interrupted.',
    invalidated: 'The Quorvel core broker connection was invalidated.',
    unsupportedRecord:
        'The Quorvel state-integrity Keychain record is unsupported. This build does not migrate pre-standalone-core records.',
    applicationNotFound: 'Could not locate the containing Quorvel application.',
    executablesUnbound:
        'Could not bind the Quorvel state-integrity key to every required signed executable.',
};

// Every test process, and every host it starts, uses private socket and keychain directories,
// so that no test ever reaches the user's real services or items.
export const ipcDirectory = privateDirectory('ipc');
export const keychainRoot = privateDirectory('keychain');
export const launchAgentsDirectory = privateDirectory('launch-agents');
process.env.QUORVEL_IPC_DIR = ipcDirectory;
process.env.QUORVEL_KEYCHAIN_DIR = path.join(keychainRoot, 'keychain');
process.env.QUORVEL_LAUNCH_AGENTS_DIR = launchAgentsDirectory;
process.on('exit', () => {
    removeDirectory(ipcDirectory);
    removeDirectory(keychainRoot);
    removeDirectory(launchAgentsDirectory);
});

// What an agent call answers when no agent is registered (the private registry above is empty):
// the connection to the agent's service is invalidated.
export const agentUnavailableReply =
    '{"ok":false,"error":{"code":"reminders_attribution_unavailable","message":"The Reminders attribution agent connection was invalidated."}}';

function requireEnvironment(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run the addon's tests through ctest`);
    }
    return value;
}

export function loadAddon() {
    const module = { exports: {} };
    process.dlopen(module, addonPath);
    return module.exports;
}

// A fresh directory of mode 0700 under the system's temporary directory.
export function privateDirectory(prefix) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-addon-${prefix}-`));
    fs.chmodSync(directory, 0o700);
    return directory;
}

export function removeDirectory(directory) {
    fs.rmSync(directory, { recursive: true, force: true });
}

// A handshake the broker accepts from a client of `kind` (the test core checks the token
// against the one it was started with).
export function handshake({ dataHome, kind = 'cli', token = 'T'.repeat(43), extra = {} } = {}) {
    return JSON.stringify({
        protocol: 2,
        type: 'handshake',
        token,
        data_home: dataHome,
        client_kind: kind,
        ...extra,
    });
}

export function request(id, method, params = {}) {
    return JSON.stringify({ protocol: 2, type: 'request', id, method, params });
}

// Records what a pair of transport callbacks receive, and lets a test wait for it. Waits end
// by condition, never by time; node's test timeout is only a backstop.
export class Recorder {
    constructor() {
        this.messages = [];
        this.errors = [];
        this.extraArguments = [];
        this.waiters = [];
        this.onMessage = (...args) => this.record(this.messages, args);
        this.onError = (...args) => this.record(this.errors, args);
    }

    record(list, args) {
        if (args.length !== 1 || typeof args[0] !== 'string') {
            this.extraArguments.push(args);
        }
        list.push(args[0]);
        this.waiters = this.waiters.filter((waiter) => !waiter());
    }

    until(condition) {
        return new Promise((resolve) => {
            const check = () => {
                if (condition(this)) {
                    resolve();
                    return true;
                }
                return false;
            };
            if (!check()) {
                this.waiters.push(check);
            }
        });
    }

    parsedMessages() {
        return this.messages.map((text) => JSON.parse(text));
    }

    messageWithId(id) {
        return this.parsedMessages().find((message) => message.type === 'response' && message.id === id);
    }

    untilResponse(id) {
        return this.until(() => this.messages.some((text) => {
            try {
                const message = JSON.parse(text);
                return message.type === 'response' && message.id === id;
            } catch {
                return false;
            }
        })).then(() => this.messageWithId(id));
    }
}

// Runs a program (optionally through a launcher, which becomes its parent) and collects the
// JSON lines it prints. The environment is the test's own plus `env`.
export function runProgram(program, args, { env = {}, launcher = null, input = null } = {}) {
    const command = launcher ?? program;
    const commandArgs = launcher ? [program, ...args] : args;
    return new Promise((resolve, reject) => {
        const child = spawn(command, commandArgs, {
            env: { ...process.env, ...env },
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (chunk) => (stdout += chunk));
        child.stderr.on('data', (chunk) => (stderr += chunk));
        child.on('error', reject);
        child.on('close', (status, signal) => {
            const lines = stdout.split('\n').filter((line) => line.length > 0);
            let results = [];
            try {
                results = lines.map((line) => JSON.parse(line));
            } catch (error) {
                reject(new Error(`${program} printed something other than JSON lines:\n${stdout}\n${stderr}`));
                return;
            }
            resolve({ status, signal, results, stderr });
        });
        if (input !== null) {
            child.stdin.end(input);
        } else {
            child.stdin.end();
        }
    });
}

// Runs one of the host scripts in hosts/ with a signed node copy.
export function runHost(host, script, args, options = {}) {
    return runProgram(host, [path.join(hostsDirectory, script), ...args.map(String)], options);
}

// Processes running `executable` whose environment names `ipcDirectory` as QUORVEL_IPC_DIR:
// the services a test caused to be launched, never anybody else's.
export function servicesOf(executable, ipcDirectory) {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) {
            continue;
        }
        try {
            if (fs.readlinkSync(`/proc/${entry}/exe`) !== executable) {
                continue;
            }
            const environment = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
            if (environment.includes(`QUORVEL_IPC_DIR=${ipcDirectory}`)) {
                found.push(Number(entry));
            }
        } catch {
            // gone meanwhile, or not ours to read
        }
    }
    return found;
}

function isRunning(pid) {
    try {
        // Ended once it is a zombie (or gone). Not before: a dying process loses its executable
        // link before the kernel has released its sockets, and a listening socket released last
        // would still take a connection that is then reset.
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
        return state !== 'Z' && state !== 'X';
    } catch {
        return false;
    }
}

// Ends the given processes with SIGKILL and waits until they are gone.
export async function killAndWait(pids) {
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

export async function endServices(executable, ipcDirectory) {
    await killAndWait(servicesOf(executable, ipcDirectory));
}

// --- The calendar and reminders agent ---------------------------------------------------------

export const agentServiceName =
    trustMode === 'official' ? 'app.quorvel.reminders-agent' : 'app.quorvel.reminders-agent.development';
export const agentBuildEpoch = process.env.QUORVEL_ADDON_AGENT_EPOCH ?? '';
export const shortTimeoutAddonPath = process.env.QUORVEL_ADDON_SHORT_TIMEOUT ?? '';

// The agents a test registers: the test build of the real agent (scripted store, see its
// requestDrivenAction), the same from another build, the shipped agent over the calendar store,
// and the stand-in of support/fake_agent.cpp.
export const agentPrograms = {
    testAgent: path.join(process.env.QUORVEL_ADDON_TEST_AGENTS ?? '', 'reminders-agent-development'),
    otherEpochAgent: path.join(process.env.QUORVEL_ADDON_TEST_AGENTS ?? '', 'reminders-agent-other-epoch'),
    bundledAgent: process.env.QUORVEL_ADDON_BUNDLED_AGENT ?? '',
    fakeAgent: path.join(process.env.QUORVEL_ADDON_FAKE_AGENTS ?? '', 'fake-agent'),
    fakeAgentWithoutPackageType: path.join(
        process.env.QUORVEL_ADDON_FAKE_AGENTS ?? '',
        'fake-agent-without-package-type',
    ),
};

function xmlText(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// One private world for agent tests: its own socket directory, launch-agent registry and files,
// and the agent registered there under the service name the addon connects to, launched on
// demand with `args` (or with what `args(world)` returns, for arguments naming its files).
export class AgentWorld {
    constructor(program, args = []) {
        this.program = program;
        this.ipc = privateDirectory('agent-ipc');
        this.agents = privateDirectory('agent-registry');
        this.files = privateDirectory('agent-files');
        const resolved = typeof args === 'function' ? args(this) : args;
        const argumentsXml = [program, ...resolved].map((argument) => `<string>${xmlText(argument)}</string>`).join('');
        fs.writeFileSync(
            path.join(this.agents, `${agentServiceName}.plist`),
            '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
                `<key>Label</key><string>${agentServiceName}</string>` +
                `<key>Program</key><string>${xmlText(program)}</string>` +
                `<key>ProgramArguments</key><array>${argumentsXml}</array>` +
                `<key>MachServices</key><dict><key>${agentServiceName}</key><true/></dict>` +
                '<key>OwnerApproved</key><true/></dict></plist>\n',
        );
    }

    file(name) {
        return path.join(this.files, name);
    }

    // The agent writes times in its own zone, which it takes from the caller: the files the
    // tests expect are written for UTC, whatever zone the machine running them is in.
    environment(extra = {}) {
        return {
            QUORVEL_IPC_DIR: this.ipc,
            QUORVEL_LAUNCH_AGENTS_DIR: this.agents,
            TZ: 'UTC',
            ...extra,
        };
    }

    // Runs agent-session.mjs in the signed core, started by a launcher signed as the broker.
    async session(steps, { addon = addonPath, env = {} } = {}) {
        const run = await runProgram(programs.core, [path.join(hostsDirectory, 'agent-session.mjs')], {
            launcher: programs.brokerLauncher,
            input: JSON.stringify(steps),
            env: this.environment({ QUORVEL_ADDON: addon, ...env }),
        });
        // The sanitizers report to standard error without ending the process for every finding.
        if (run.status !== 0 || run.results.length !== 1 || /runtime error|Sanitizer/.test(run.stderr)) {
            throw new Error(`agent session failed (${run.status}, ${run.signal}):\n${run.stderr}`);
        }
        return run.results[0];
    }

    // Lines of a JSON-lines file the agent wrote (none when it does not exist).
    jsonLines(name) {
        try {
            return fs.readFileSync(this.file(name), 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
        } catch {
            return [];
        }
    }

    async end() {
        await endServices(this.program, this.ipc);
        for (const directory of [this.ipc, this.agents, this.files]) {
            removeDirectory(directory);
        }
    }
}

export function agentFailure(code, message) {
    return JSON.stringify({ ok: false, error: { code, message } });
}
