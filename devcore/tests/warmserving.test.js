'use strict';

// The request a core runs through node's HTTP code while it waits for a client it expects back:
// it is answered within the process, and leaves nothing running that would keep a core from
// ending.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const module_ = path.join(__dirname, '..', 'src', 'http', 'WarmServing.js');

test('the request is answered in the process, and the process ends at once after it', () => {
    const script = `
        const http = require('node:http');
        const created = http.createServer;
        let finished = 0;
        http.createServer = (handler) => created((request, response) => {
            response.on('finish', () => { finished += 1; });
            handler(request, response);
        });
        const { warmHttpServing } = require(${JSON.stringify(module_)});
        warmHttpServing();
        warmHttpServing();
        process.on('exit', () => process.stdout.write(JSON.stringify({ finished })));
    `;
    // Anything left running would hold the process until it is killed at the limit.
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.deepEqual(JSON.parse(run.stdout), { finished: 1 });
});
