'use strict';

// quorvel-cli METHOD [PARAMS_JSON]: one request to the core of the data home the app uses, as a
// client of kind "cli" of the core broker. The result is printed as JSON with a two-space indent.
// Exit status: 0 success, 1 an error of the core ("code: message" on standard error), 2 a usage
// error, 3 the broker or the core could not be reached.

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
const { coreMethods } = require('../CoreMethodTable');

const program = 'quorvel-cli';
// Methods outside the app's table (such as a core's test methods) wait as long as the longest.
const fallbackLimitSeconds = Math.max(...coreMethods.map((method) => method.timeLimitSeconds));

function usageText() {
    return [
        `usage: ${program} METHOD [PARAMS_JSON]`,
        `       ${program} --help`,
        '',
        'Sends one request to the Quorvel core of the data home (MARVETH_HOME, else the',
        'default of this build) and prints its result as JSON.',
        'PARAMS_JSON is the request\'s parameters (default {}).',
        '',
        'Exit status: 0 success, 1 core error, 2 usage error, 3 core unreachable.',
        '',
        'Core methods:',
        ...coreMethods.map((method) => `  ${method.name}`),
        '',
    ].join('\n');
}

function parseArguments(args) {
    if (args.length === 1 && (args[0] === '--help' || args[0] === '-h')) {
        return { help: true };
    }
    if (args.length === 0) {
        throw new UsageError(`a method is required; see ${program} --help`);
    }
    if (args.length > 2) {
        throw new UsageError(`too many arguments; see ${program} --help`);
    }
    const [method, paramsText] = args;
    if (method === '' || method.startsWith('-')) {
        throw new UsageError(`"${method}" is not a method; see ${program} --help`);
    }
    let params = {};
    if (paramsText !== undefined) {
        try {
            params = JSON.parse(paramsText);
        } catch (error) {
            throw new UsageError(`PARAMS_JSON is not valid JSON: ${error.message}`);
        }
        // The request's envelope holds the parameters one level down.
        if (nestingDepth(paramsText) > maximumNestingDepth - 1) {
            throw new UsageError(
                `PARAMS_JSON nests deeper than ${maximumNestingDepth - 1} levels`);
        }
        const found = loneSurrogatePath(params);
        if (found) {
            throw new UsageError(`PARAMS_JSON holds a text that is not Unicode (a lone surrogate)${
                found.length === 0 ? '' : ` at "${pathText(found)}"`}`);
        }
    }
    return { method, params };
}

function timeLimitMilliseconds(name) {
    const known = coreMethods.find((method) => method.name === name);
    return (known ? known.timeLimitSeconds : fallbackLimitSeconds) * 1000;
}

async function main(args) {
    const parsed = parseArguments(args);
    if (parsed.help) {
        process.stdout.write(usageText());
        return exitStatus.success;
    }
    const session = await connectedSession({ clientKind: 'cli' });
    try {
        const response = await session.request(
            parsed.method, parsed.params, timeLimitMilliseconds(parsed.method));
        if (response.ok === true) {
            process.stdout.write(`${JSON.stringify(response.result ?? null, null, 2)}\n`);
            return exitStatus.success;
        }
        const error = response.error ?? {};
        const code =
            typeof error.code === 'string' && error.code !== '' ? error.code : 'core_error';
        writeCodedError(code, typeof error.message === 'string' ? error.message : '');
        return statusOfErrorCode(code);
    } finally {
        session.close();
    }
}

// A single executable's own arguments follow its path and the name it was started by.
runProgram(program, () => main(process.argv.slice(2)));
