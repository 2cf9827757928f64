'use strict';

// quorvel-mcp-stdio: the bridge an MCP client starts, with its MCP credential in
// QUORVEL_MCP_TOKEN, to reach the core over standard input and output. It connects to the core
// broker as a client of kind "mcp_stdio" for the data home the app uses and proves the
// connection with one request. Serving MCP is the core's work, and the development core does
// not do it; the bridge says so on standard error and leaves, and the broker then tells the core
// that this client has gone.
// Exit status: 1 connected, but MCP is not served; 2 a usage error; 3 the broker or the core
// could not be reached.

const {
    UsageError,
    connectedSession,
    exitStatus,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
    writeError,
} = require('../ProgramSupport');

const program = 'quorvel-mcp-stdio';
const tokenVariable = 'QUORVEL_MCP_TOKEN';
const pingLimitMilliseconds = 15000;
const whiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

function usageText() {
    return [
        `usage: ${tokenVariable}=<MCP credential> ${program}`,
        '',
        'The stdio MCP bridge to the Quorvel core of the data home (MARVETH_HOME, else the',
        'default of this build). An MCP client starts it with the token of an MCP credential.',
        '',
    ].join('\n');
}

async function main(args) {
    if (args.length === 1 && (args[0] === '--help' || args[0] === '-h')) {
        process.stdout.write(usageText());
        return exitStatus.success;
    }
    if (args.length > 0) {
        throw new UsageError(`takes no arguments; see ${program} --help`);
    }
    // The token itself is never written anywhere but to the broker.
    const token = (process.env[tokenVariable] ?? '').replace(whiteSpace, '');
    if (token === '') {
        throw new UsageError(`${tokenVariable} must hold the token of an MCP credential`);
    }
    const session = await connectedSession({ clientKind: 'mcp_stdio', token });
    try {
        const response = await session.request('core.ping', {}, pingLimitMilliseconds);
        if (response.ok !== true) {
            const error = response.error ?? {};
            const code =
                typeof error.code === 'string' && error.code !== '' ? error.code : 'core_error';
            writeCodedError(code, typeof error.message === 'string' ? error.message : '');
            return statusOfErrorCode(code);
        }
    } finally {
        session.close();
    }
    writeError(
        program,
        'connected to the Quorvel core, but this core does not serve MCP over standard input ' +
            'and output (the development core has no MCP server); no MCP session was started.');
    return exitStatus.coreError;
}

runProgram(program, () => main(process.argv.slice(2)));
