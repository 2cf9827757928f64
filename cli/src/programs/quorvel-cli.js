'use strict';

// quorvel-cli METHOD [PARAMS_JSON]: one request to the core of the data home the app uses, as a
// client of kind "cli" of the core broker. The result is printed as JSON with a two-space indent.
// quorvel-cli connector|folder ID OPERATION [ARGUMENTS_JSON], with the token of an agent
// profile's MCP credential in QUORVEL_MCP_TOKEN or QUORVEL_ACCESS_TOKEN: one operation under that
// profile, decided as the agent's own call would be ("cli.call"), while the owner allows CLI
// commands.
// Exit status: 0 success, 1 an error of the core ("code: message" on standard error), 2 a usage
// error, 3 the broker or the core could not be reached.

const fs = require('node:fs');

const {
    UsageError,
    connectedSession,
    exitStatus,
    loneSurrogatePath,
    maximumNestingDepth,
    nestingDepth,
    pathText,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
} = require('../ProgramSupport');
const { terminalJson } = require('../TerminalText');
const { coreMethods } = require('../CoreMethodTable');
const { coreParameters } = require('../CoreParameterTable');

const program = 'quorvel-cli';
// Methods outside the app's table (such as a core's test methods) wait as long as the longest.
const fallbackLimitSeconds = Math.max(...coreMethods.map((method) => method.timeLimitSeconds));
// A token-scoped command is answered within the core's limit of an agent's request (60 s), an
// approval it waits for included.
const commandLimitMilliseconds = 70000;
// The most a parameter text read from standard input or a file may hold.
const maximumParameterBytes = 1024 * 1024;
// The variables a token-scoped command takes its credential from, the first set one counting.
const tokenVariables = ['QUORVEL_MCP_TOKEN', 'QUORVEL_ACCESS_TOKEN'];
// The targets of a token-scoped command, and the parameter that names each.
const commandTargets = new Map([['connector', 'connectorId'], ['folder', 'rootId']]);

function usageText() {
    return [
        `usage: ${program} METHOD [PARAMS_JSON]`,
        `       ${program} connector CONNECTOR_ID OPERATION [ARGUMENTS_JSON]`,
        `       ${program} folder FOLDER_ID OPERATION [ARGUMENTS_JSON]`,
        `       ${program} --help [METHOD]`,
        '',
        'Sends one request to the Quorvel core of the data home (MARVETH_HOME, else the',
        'default of this build) and prints its result as JSON.',
        'PARAMS_JSON is the request\'s parameters (default {}). Given as "-", it is read from',
        'standard input; as "@FILE", from FILE, a regular file of yours that no other user may',
        'read (mode 0600). The same holds for ARGUMENTS_JSON. A command line is readable by',
        'every user of this computer: give parameters that hold a secret (a credential, a',
        'token) only in one of those two ways, for example',
        `  printf '%s' '{"connectorId":"…","credential":"…"}' | ${program} \\`,
        '      connector.setDeclarativeCredential -',
        '',
        'Token-scoped commands run one operation as an agent: set QUORVEL_MCP_TOKEN or',
        'QUORVEL_ACCESS_TOKEN to an MCP credential issued for the agent profile. The command',
        'gets that profile\'s grants, policies, approvals and rate limits, is recorded in the',
        'audit log as CLI, and runs only while "Allow CLI commands" is on in Quorvel\'s CLI',
        'Access page. OPERATION is an operation id of the connector (such as',
        'reminders.lists.list, or mcp.tools.NAME for a tool of an MCP server), or of the folder:',
        'filesystem.list (ARGUMENTS_JSON {"path": "…"}, the folder itself by default) or',
        'filesystem.read (ARGUMENTS_JSON {"path": "…"}). ARGUMENTS_JSON is an object (default',
        '{}). The result is the operation\'s result. A command the owner must approve waits up',
        'to 50 s for the decision, then ends with core_approval_pending; the same command made',
        'again runs once approved.',
        '',
        'Exit status: 0 success, 1 core error, 2 usage error, 3 core unreachable.',
        '',
        `"${program} --help METHOD" shows the parameters a method takes.`,
        '',
        'Core methods:',
        ...coreMethods.map((method) => `  ${method.name}`),
        '',
    ].join('\n');
}

// Where the ids a parameter takes are listed, as a sentence.
function idSourceText(list) {
    return `It takes the "id" of one of the "${list}" that "${program} core.state.get" lists.`;
}

// The parameters of one method: name, required or optional, type and what it is.
function methodHelpText(method) {
    const parameters = coreParameters.get(method);
    if (parameters === undefined) {
        throw new UsageError(
            `${JSON.stringify(method)} is not a core method; ${program} --help lists them`);
    }
    const lines = [
        `usage: ${program} ${method}${parameters.length === 0 ? '' : ' PARAMS_JSON'}`, ''];
    if (parameters.length === 0) {
        lines.push('It takes no parameters (PARAMS_JSON {} or none).');
    } else {
        lines.push('PARAMS_JSON is a JSON object with these members:');
        const width = Math.max(...parameters.map((parameter) => parameter.name.length));
        for (const parameter of parameters) {
            lines.push(`  ${parameter.name.padEnd(width)}  ${
                parameter.required ? 'required' : 'optional'}  ${parameter.type}: ${
                parameter.about}`);
            if (parameter.ids !== undefined) {
                lines.push(`  ${' '.repeat(width)}  ${idSourceText(parameter.ids)}`);
            }
        }
    }
    lines.push('');
    return lines.join('\n');
}

// The text an argument stands for: itself, standard input for "-", or a file for "@FILE" (one
// of this user's own regular files that nobody else can read, looked at before it is read, so
// that neither a secret in it nor the command's wait can be had through it).
function argumentText(argument, name) {
    if (argument === '-') {
        return boundedText(0, `${name} from standard input`);
    }
    if (!argument.startsWith('@')) {
        return argument;
    }
    const file = argument.slice(1);
    let descriptor;
    try {
        descriptor = fs.openSync(
            file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
    } catch (error) {
        // O_NOFOLLOW refuses a link as ELOOP, which says nothing to whoever gave one.
        if (error.code === 'ELOOP') {
            throw new UsageError(`${name} file ${JSON.stringify(file)} is a symbolic link; give ` +
                                 'the file itself');
        }
        throw new UsageError(`${name} file ${JSON.stringify(file)} cannot be opened (${error.code})`);
    }
    try {
        const stat = fs.fstatSync(descriptor);
        if (!stat.isFile()) {
            throw new UsageError(`${name} file ${JSON.stringify(file)} is not a regular file`);
        }
        if (stat.uid !== process.getuid() || (stat.mode & 0o077) !== 0) {
            throw new UsageError(`${name} file ${JSON.stringify(file)} must be yours and ` +
                                 'readable by you alone (chmod 600)');
        }
        if (stat.size > maximumParameterBytes) {
            throw new UsageError(`${name} file holds more than ${maximumParameterBytes} bytes`);
        }
        return boundedText(descriptor, `${name} file`);
    } finally {
        fs.closeSync(descriptor);
    }
}

// At most maximumParameterBytes of UTF-8 from `descriptor`, to its end.
function boundedText(descriptor, what) {
    const buffer = Buffer.alloc(maximumParameterBytes + 1);
    let length = 0;
    for (;;) {
        let read;
        try {
            read = fs.readSync(descriptor, buffer, length, buffer.length - length, null);
        } catch (error) {
            if (error.code === 'EAGAIN') {
                // A terminal or pipe with nothing yet: wait for it.
                Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
                continue;
            }
            if (error.code === 'EOF') {
                break;
            }
            throw new UsageError(`${what} cannot be read (${error.code})`);
        }
        if (read === 0) {
            break;
        }
        length += read;
        if (length > maximumParameterBytes) {
            throw new UsageError(`${what} holds more than ${maximumParameterBytes} bytes`);
        }
    }
    return buffer.toString('utf8', 0, length);
}

// JSON text of the command line: `name` says which argument it is, `levels` how deep inside the
// request's envelope the value goes.
function parsedJson(argument, name, levels) {
    const text = argumentText(argument, name);
    let value;
    try {
        value = JSON.parse(text);
    } catch (error) {
        throw new UsageError(`${name} is not valid JSON: ${error.message}`);
    }
    if (nestingDepth(text) > maximumNestingDepth - levels) {
        throw new UsageError(
            `${name} nests deeper than ${maximumNestingDepth - levels} levels`);
    }
    // No reader of the broker's takes it back.
    const found = loneSurrogatePath(value);
    if (found) {
        throw new UsageError(`${name} holds a text that is not Unicode (a lone surrogate)${
            found.length === 0 ? '' : ` at "${pathText(found)}"`}`);
    }
    return value;
}

// connector|folder ID OPERATION [ARGUMENTS_JSON], with the token of the environment.
function parseCommand(args) {
    const [target, id, operationId, argumentsText] = args;
    const noun = target === 'folder' ? 'a folder id' : 'a connector id';
    if (id === undefined || id === '') {
        throw new UsageError(`${noun} is required; see ${program} --help`);
    }
    if (operationId === undefined || operationId === '') {
        throw new UsageError(`an operation is required; see ${program} --help`);
    }
    if (args.length > 4) {
        throw new UsageError(`too many arguments; see ${program} --help`);
    }
    const params = { [commandTargets.get(target)]: id, operationId };
    if (argumentsText !== undefined) {
        // Two levels down: the envelope's parameters hold the arguments.
        params.arguments = parsedJson(argumentsText, 'ARGUMENTS_JSON', 2);
        if (params.arguments === null || typeof params.arguments !== 'object' ||
            Array.isArray(params.arguments)) {
            throw new UsageError('ARGUMENTS_JSON must be a JSON object');
        }
    }
    const token = tokenVariables.map((name) => process.env[name])
                      .find((value) => value !== undefined && value !== '');
    if (token === undefined) {
        throw new UsageError(
            `${target} commands need an MCP credential's token in ${tokenVariables.join(' or ')}`);
    }
    return { method: 'cli.call', params: { token, ...params }, command: true };
}

function parseArguments(args) {
    if (args.length === 1 && (args[0] === '--help' || args[0] === '-h')) {
        return { help: true };
    }
    if (args.length === 2 && (args[0] === '--help' || args[0] === '-h')) {
        return { help: true, method: args[1] };
    }
    if (commandTargets.has(args[0])) {
        return parseCommand(args);
    }
    if (args.length === 0) {
        throw new UsageError(`a method is required; see ${program} --help`);
    }
    if (args.length > 2) {
        throw new UsageError(`too many arguments; see ${program} --help`);
    }
    const [method, paramsText] = args;
    if (method === '' || method.startsWith('-') || method.startsWith('@')) {
        throw new UsageError(`"${method}" is not a method; see ${program} --help`);
    }
    // The request's envelope holds the parameters one level down.
    const params = paramsText === undefined ? {} : parsedJson(paramsText, 'PARAMS_JSON', 1);
    return { method, params };
}

// A refusal of the core as the command line shows it: with the path the core resolved, and,
// for a parameter that takes an id, where the ids are listed.
function refusalText(method, error) {
    let text = typeof error.message === 'string' ? error.message : '';
    if (typeof error.resolved_path === 'string' && error.resolved_path !== '') {
        text += ` Path: ${error.resolved_path}`;
    }
    const named = error.code === 'core_invalid_params' ? /^"([^"]+)"/.exec(text) : null;
    const parameter = named && coreParameters.get(method)?.find(
        (candidate) => candidate.name === named[1]);
    if (parameter?.ids !== undefined) {
        text += ` ${idSourceText(parameter.ids)}`;
    }
    return text;
}

function timeLimitMilliseconds(name) {
    const known = coreMethods.find((method) => method.name === name);
    return (known ? known.timeLimitSeconds : fallbackLimitSeconds) * 1000;
}

async function main(args) {
    const parsed = parseArguments(args);
    if (parsed.help) {
        process.stdout.write(parsed.method === undefined ? usageText() :
                                                            methodHelpText(parsed.method));
        return exitStatus.success;
    }
    const session = await connectedSession({ clientKind: 'cli' });
    try {
        const response = await session.request(
            parsed.method, parsed.params,
            parsed.command ? commandLimitMilliseconds : timeLimitMilliseconds(parsed.method));
        if (response.ok === true) {
            process.stdout.write(`${terminalJson(response.result ?? null, 2)}\n`);
            return exitStatus.success;
        }
        const error = response.error ?? {};
        const code =
            typeof error.code === 'string' && error.code !== '' ? error.code : 'core_error';
        writeCodedError(code, refusalText(parsed.method, error));
        return statusOfErrorCode(code);
    } finally {
        session.close();
    }
}

// A single executable's own arguments follow its path and the name it was started by.
runProgram(program, () => main(process.argv.slice(2)));
