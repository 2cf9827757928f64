'use strict';

// The windows of the mobile credentials' refused acts, kept in the data home so that the bound
// and the burst it holds back outlast the core: the broker ends a core a second after its last
// work, and a window that began in one run goes on in the next, counted where it was. One small
// file, "mobile-refusals.json", written whole (atomically) as a window begins, as each act it
// audits one by one is refused, as one ends and as the core ends: one record per credential
// whose acts were refused within the last window, so it stays as small as the credentials that
// were refused. The acts answered 429 between those writes are counted in memory and written as
// the core ends.

const path = require('node:path');

const { readDataFile, replaceOrRemoveFile } = require('../store/DataHome');

const fileName = 'mobile-refusals.json';
// Far past a record for each credential a data home holds.
const maximumFileBytes = 1024 * 1024;

class RefusalWindows {
    constructor(home) {
        this.file = path.join(home, fileName);
        this.written = undefined;
    }

    // The windows as the last core left them: [{credentialId, humanProfileId, startAt, length,
    // refused, beyond, first, last}], times in milliseconds of the wall clock. A file that cannot
    // be read as such is told on standard error and counts as none.
    load() {
        let text;
        try {
            text = readDataFile(this.file, 'utf8', { maximumBytes: maximumFileBytes });
        } catch (error) {
            if (error.code !== 'ENOENT') {
                process.stderr.write(
                    `quorvel-core: the mobile refusal windows cannot be read (${error.message})\n`);
            }
            return [];
        }
        this.written = text;
        let record;
        try {
            record = JSON.parse(text);
        } catch {
            record = undefined;
        }
        if (!Array.isArray(record?.windows) || !record.windows.every(isWindow)) {
            process.stderr.write('quorvel-core: the mobile refusal windows are not as the core ' +
                                 'writes them, and are passed over\n');
            return [];
        }
        return record.windows;
    }

    // Writes `windows` (as load() answers them), or removes the file when there are none; only
    // when they differ from what was written last.
    save(windows) {
        const text = windows.length === 0 ? undefined : JSON.stringify({ windows });
        if (replaceOrRemoveFile(this.file, text, this.written, 'the mobile refusal windows')) {
            this.written = text;
        }
    }
}

function isWindow(window) {
    const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
    const isTime = (value) => value === null || Number.isFinite(value);
    return window !== null && typeof window === 'object' &&
        typeof window.credentialId === 'string' && typeof window.humanProfileId === 'string' &&
        Number.isFinite(window.startAt) && isCount(window.length) && window.length > 0 &&
        isCount(window.refused) && isCount(window.beyond) && isTime(window.first) &&
        isTime(window.last);
}

module.exports = { RefusalWindows };
