'use strict';

// The core's state in the data home:
//   config.json       who may reach what (profiles, folders, workspaces, credentials, network)
//   operations.json   what agents and people do (status updates, tasks, approvals, schedules)
//   audit.jsonl       one audit event per line, appended
//   approvals-finished.jsonl  the finished approval requests, appended (FinishedHistory.js)
// Each request runs as one transaction: take the lock, re-read whatever another process changed,
// work on a copy of each file it changes (a file it only reads is not copied), write the files
// whose content changed (atomically), append the audit events, release. A request that fails
// leaves every file and the in-memory state as they were.
// A decision that changes nothing (an agent's tool call) only reads the current state, and its
// audit event is appended before the answer and synced to disk just after it.
//
// A change of more than one file (a state file and its audit events, or both state files, or the
// operations file and the requests it hands to the history) is committed as a whole: the new
// files are written beside the old ones, then a commit record naming them and holding the audit
// and history lines is written (the commit point), then the files are renamed into place, the
// lines appended and the record removed. A core that stops or fails
// after the commit point leaves the record, and the next transaction of any core (or the next
// start) finishes the change from it; one that fails before it changed nothing and says so.
//
// Audited texts are cut to a bound, with a marker saying how much was left out: what an agent
// sends ends up in the owner's log, and must not grow it by megabytes per call.

const path = require('node:path');
const fs = require('node:fs');

const { CoreError } = require('../CoreError');
const { defaultConfig, defaultOperations } = require('../Defaults');
const {
    ensurePrivateDirectory,
    writeFileAtomically,
    prepareReplacement,
    syncDirectory,
    appendLines,
    openForAppending,
    appendToDescriptor,
    AppendOnlyFile,
    fileSignature,
    readTail,
    removeLeftoverTemporaries,
    FileLock,
    kindOf,
    dataFileProblem,
    maximumDataFileBytes,
} = require('./DataHome');
const { dataHomeFailure, isNoSpace } = require('./DiskFailure');
const { setOwn } = require('../OwnKeys');
const { usageFileName } = require('./RateWindow');
const { wellFormedJsonText } = require('../WellFormed');
const { secretsFileName } = require('./SecretStore');
const { FinishedHistory, historyFileName, historyLine } = require('./FinishedHistory');
const {
    auditLineBounds, beyondInWords, jsonTextBeyond, parseWithin, readWithinBounds, stateFileBounds,
} = require('./JsonBounds');

// How much of the audit log a snapshot reads: the newest events, enough for any screen.
const auditTailBytes = 4 * 1024 * 1024;
// The most characters an audited text keeps (a long path fits).
const maximumAuditTextCharacters = 4096;
// How deep an audit event is looked at before it is written as it is; a deeper one is copied.
const maximumCheckedAuditDepth = 32;
// Zeros that keep room on the disk for the audit events of the agents' calls under way.
const auditReserveName = 'audit.jsonl.reserve';
// The record of a change committed and not yet wholly in place.
const commitRecordName = '.quorvel-core.commit';
// The record holds texts in lists in an object: nothing the core writes nests deeper.
const commitRecordBounds = { ...stateFileBounds.operations, maximumDepth: 8 };

// What is wrong with the commit record, that reading it failed with `error`, in words.
function commitRecordProblem(error) {
    return error.code === 'EJSONBOUNDS' ? error.message : `cannot be read (${error.message})`;
}

// Files whose presence shows that the data home was used before.
const historyFileNames =
    ['operations.json', 'audit.jsonl', secretsFileName, usageFileName, historyFileName];
// How long, and how many, finished requests the history keeps unless told otherwise.
const defaultHistoryRetention = { keepMilliseconds: 24 * 3600 * 1000, keepCount: 10000 };

// The transactions' own copies of the state files: changed in place until they are committed,
// so nothing may be remembered of them by their identity until then. A committed copy is the
// state as it stands, which nothing changes in place.
const workingCopies = new WeakSet();

// How each committed version of a state file is written (StateStore.describe(): {text, exact}),
// by the version's identity. A transaction's copy is parsed from the text, and whether the copy
// changed is told by its own text, which is then the one written: with ten thousand finished
// requests on record, a deep clone and two more serializations a change cost more than writing
// the file. A version whose text had a lone surrogate mended (not `exact`) does not read back as
// it is held, and is cloned instead, so that no change alters what it holds.
const committedTexts = new WeakMap();

function isWorkingCopy(value) {
    return workingCopies.has(value);
}

// A text as the audit log keeps it: well-formed (a lone surrogate becomes U+FFFD, so that every
// reader of the log can take the line) and bounded.
function boundedAuditText(original) {
    const text = original.isWellFormed() ? original : original.toWellFormed();
    if (text.length <= maximumAuditTextCharacters) {
        return text;
    }
    let end = maximumAuditTextCharacters;
    // Never split a surrogate pair.
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) {
        end -= 1;
    }
    return `${text.slice(0, end)}…[${text.length - end} more characters cut]`;
}

// The event with each text in it bounded, at any depth (metadata is a free-form object).
function boundedAuditValue(value) {
    if (typeof value === 'string') {
        return boundedAuditText(value);
    }
    if (Array.isArray(value)) {
        return value.map(boundedAuditValue);
    }
    if (value !== null && typeof value === 'object') {
        const bounded = {};
        for (const [key, member] of Object.entries(value)) {
            setOwn(bounded, boundedAuditText(key), boundedAuditValue(member));
        }
        return bounded;
    }
    return value;
}

// Whether boundedAuditValue() leaves `value` as it is: JSON data (texts, numbers, booleans,
// null, lists and plain objects, nesting no deeper than a few dozen levels) whose every text,
// keys included, is well-formed and within the bound. An agent's call's event most often is,
// and is then written without a copy.
function withinAuditBounds(value, depth = 0) {
    if (typeof value === 'string') {
        return value.length <= maximumAuditTextCharacters && value.isWellFormed();
    }
    if (value === null || typeof value !== 'object') {
        return typeof value === 'number' || typeof value === 'boolean' || value === null ||
            value === undefined;
    }
    if (depth > maximumCheckedAuditDepth) {
        return false;
    }
    if (Array.isArray(value)) {
        for (let index = 0; index < value.length; index += 1) {
            if (!withinAuditBounds(value[index], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    const prototype = Object.getPrototypeOf(value);
    if (prototype !== Object.prototype && prototype !== null) {
        return false;
    }
    for (const key in value) {
        if (!withinAuditBounds(key, depth) || !withinAuditBounds(value[key], depth + 1)) {
            return false;
        }
    }
    return true;
}

const beyondBounds = Symbol('beyond bounds');

// The event of an audit line; undefined for a torn or foreign line, `beyondBounds` for one past
// auditLineBounds, which is not parsed.
function auditEventOf(line) {
    if (jsonTextBeyond(line, auditLineBounds) !== undefined) {
        return beyondBounds;
    }
    try {
        const event = JSON.parse(line);
        return event !== null && typeof event === 'object' && !Array.isArray(event) ? event :
                                                                                      undefined;
    } catch {
        return undefined;
    }
}

class StateStore {
    // `history`: how long and how many finished requests are kept ({keepMilliseconds,
    // keepCount}).
    constructor(home, { clock = () => Date.now(), history = defaultHistoryRetention } = {}) {
        this.home = home;
        this.clock = clock;
        this.configPath = path.join(home, 'config.json');
        this.operationsPath = path.join(home, 'operations.json');
        this.auditPath = path.join(home, 'audit.jsonl');
        this.commitRecordPath = path.join(home, commitRecordName);
        this.lock = new FileLock(path.join(home, '.quorvel-core.lock'));
        this.files = {
            config: {
                path: this.configPath,
                make: () => defaultConfig(new Date(this.clock()).toISOString())
            },
            operations: { path: this.operationsPath, make: defaultOperations },
        };
        this.state = {};
        this.signatures = {};
        // Whether the files were looked at in this run of a callback (see view()).
        this.lookedAt = false;
        this.lookEnding = false;
        // The room kept for the events of the agents' calls under way (see AppendOnlyFile).
        this.auditLog = new AppendOnlyFile(
            this.auditPath, { reserve: path.join(home, auditReserveName) });
        this.history = new FinishedHistory(
            path.join(home, historyFileName), { clock: () => this.clock(), ...history });
        // Steps run on each transaction before it is committed (see beforeEachCommit()).
        this.commitSteps = [];
        this.configListeners = [];
        this.changeListeners = [];
        this.auditListeners = [];
        this.openSteps = [];
        // A change committed that a full disk keeps from being finished, as readCommitted() read
        // it: {text, auditLines}.
        this.unfinished = undefined;
    }

    // `step(transaction)` runs as one transaction each time the store opens, to settle what a
    // core that ended left unfinished.
    onOpen(step) {
        this.openSteps.push(step);
    }

    // `step(transaction)` runs at the end of every transaction, before what it changed is
    // written: the records layer hands finished requests to the history there.
    beforeEachCommit(step) {
        this.commitSteps.push(step);
    }

    // `listener()` is called after each transaction of this core that changed the
    // configuration, once the change is on disk.
    onConfigChanged(listener) {
        this.configListeners.push(listener);
    }

    // `listener()` is called after each transaction of this core that changed any state file or
    // wrote an audit line, once the change is on disk.
    onChanged(listener) {
        this.changeListeners.push(listener);
    }

    // `listener()` is called after events appended by appendAudit() (an agent's call, say) are
    // in the file; at most once for the events one write put there.
    onAudited(listener) {
        this.auditListeners.push(listener);
    }

    // Creates the data home and its files on first use, finishes a change a killed core
    // committed, removes temporary files a killed core left (of the state files, the secrets,
    // whose leftover copy could hold a secret the owner has deleted since, the rate window's and
    // the commit record's) and claims on the lock, and runs the steps given to onOpen();
    // fails with "core_state_unreadable" when a file exists but cannot be read as the core's
    // state (it is then left untouched).
    open() {
        try {
            ensurePrivateDirectory(this.home);
            this.withLock(() => {
                this.finishCommitted();
                removeLeftoverTemporaries(this.home, [
                    ...Object.values(this.files).map((file) => path.basename(file.path)),
                    secretsFileName,
                    usageFileName,
                    commitRecordName,
                    historyFileName,
                ]);
                this.lock.removeLeftoverClaims();
                this.refresh();
                for (const name of Object.keys(this.files)) {
                    if (this.signatures[name] === 'missing') {
                        this.write(name, this.state[name]);
                    }
                }
            });
        } catch (error) {
            throw this.coded(error);
        }
        for (const step of this.openSteps) {
            this.transaction(step);
        }
    }

    // A failure of the disk as the owner is told of it: a full disk has a code of its own, so
    // that it is not taken for a fault of the core.
    // Any other error of the system is told in Quorvel's words too.
    coded(error) {
        return dataHomeFailure(error, this.home);
    }

    // Runs `work(transaction)` on a copy of the state and keeps its changes only when it returns.
    transaction(work) {
        try {
            return this.transactionUncoded(work);
        } catch (error) {
            throw this.coded(error);
        }
    }

    transactionUncoded(work) {
        let configChanged = false;
        let anyChanged = false;
        const committed = this.withLockThenLook(() => {
            this.finishCommitted();
            this.refresh();
            const transaction = new Transaction(
                this.state, this.clock(), (value) => this.describe(value), this.history);
            const result = work(transaction);
            for (const step of this.commitSteps) {
                step(transaction);
            }
            // Files beside the state (secrets, logos) land before the records that name them,
            // so a failure in between leaves an unreferenced file, never a dangling reference.
            for (const step of transaction.beforeCommit) {
                step();
            }
            const changed = transaction.changedFiles();
            this.refuseUnreadable(changed);
            this.commit(changed, transaction.auditEvents.map((event) => JSON.stringify(event)),
                        transaction.historyLines);
            configChanged = changed.some(([name]) => name === 'config');
            anyChanged = changed.length > 0 || transaction.auditEvents.length > 0 ||
                transaction.historyLines.length > 0;
            if (transaction.historyLines.length > 0) {
                this.compactHistory();
            }
            for (const step of transaction.afterCommit) {
                step();
            }
            return result;
        });
        if (configChanged) {
            for (const listener of this.configListeners) {
                listener();
            }
        }
        if (anyChanged) {
            for (const listener of this.changeListeners) {
                listener();
            }
        }
        return committed;
    }

    // Refuses a change that would leave a state file past the bounds it is read within: written,
    // it would make the whole state unreadable.
    refuseUnreadable(changed) {
        for (const [name, , written] of changed) {
            const beyond = jsonTextBeyond(written.text, stateFileBounds[name]);
            if (beyond !== undefined) {
                const file = this.files[name].path;
                throw new CoreError(
                    'core_state_too_large',
                    `The change was not made: the core's state file ${path.basename(file)} ` +
                        `would then ${beyondInWords(beyond).replace(/^holds/, 'hold')
                            .replace(/^nests/, 'nest')}, more than the core reads back. ` +
                        'Remove what is no longer needed (open requests end when answered or ' +
                        'expired), then try again.',
                    file);
            }
        }
    }

    // The history compacted when it is due (see FinishedHistory.compactIfDue()), under the lock.
    // The change before it is made: a compaction that fails is told and tried again later.
    compactHistory() {
        try {
            this.history.compactIfDue();
        } catch (error) {
            process.stderr.write(`quorvel-core: the history of finished requests could not be ` +
                                 `compacted (${error.message}); it is tried again later\n`);
        }
    }

    // Puts `changed` ([name, value, written] of state files, `written` describe(value)), the
    // audit `lines` and the `historyLines` on disk, as a whole.
    commit(changed, lines, historyLines = []) {
        const steps =
            changed.length + (lines.length > 0 ? 1 : 0) + (historyLines.length > 0 ? 1 : 0);
        if (steps === 0) {
            return;
        }
        // The agents' events of this turn that wait to be written come before the change's.
        if (lines.length > 0) {
            this.auditLog.writeWaiting();
        }
        if (steps === 1) {
            // One replacement or one append is whole on its own.
            if (changed.length === 1) {
                this.write(...changed[0]);
            } else if (historyLines.length > 0) {
                appendLines(this.history.file, historyLines);
            } else {
                try {
                    appendLines(this.auditPath, lines);
                } catch (error) {
                    throw this.auditLogUnwritable(error);
                }
            }
            return;
        }
        // Opened first, so that a log that cannot be appended to fails the change before its
        // commit point.
        let auditFd;
        try {
            auditFd = lines.length > 0 ? openForAppending(this.auditPath) : undefined;
        } catch (error) {
            throw this.auditLogUnwritable(error);
        }
        let historyFd;
        try {
            historyFd = historyLines.length > 0 ? openForAppending(this.history.file) : undefined;
        } catch (error) {
            if (auditFd !== undefined) {
                fs.closeSync(auditFd);
            }
            throw this.history.unreadable(error);
        }
        try {
            const prepared = [];
            let recordTemporary;
            try {
                for (const [name, value, written] of changed) {
                    const file = this.files[name].path;
                    const temporary = prepareReplacement(file, written.text);
                    prepared.push({ name, value, written, file, temporary });
                }
                recordTemporary = prepareReplacement(this.commitRecordPath, `${JSON.stringify({
                    format: 1,
                    replacements: prepared.map(({ file, temporary }) => ({
                        temporary: path.basename(temporary),
                        file: path.basename(file),
                    })),
                    audit: lines,
                    ...(historyLines.length > 0 ? { history: historyLines } : {}),
                })}\n`);
                // The commit point: the rename either puts the record in place or fails without
                // a trace. Everything after it (syncing the directory too, which may fail for
                // want of a descriptor) is after the commit point.
                fs.renameSync(recordTemporary, this.commitRecordPath);
            } catch (error) {
                for (const { temporary } of prepared) {
                    fs.rmSync(temporary, { force: true });
                }
                if (recordTemporary !== undefined) {
                    fs.rmSync(recordTemporary, { force: true });
                }
                throw error;
            }
            // Committed: from here on the change is made, by this core or from the record.
            try {
                syncDirectory(this.home);
                for (const { name, value, written, file, temporary } of prepared) {
                    fs.renameSync(temporary, file);
                    workingCopies.delete(value);
                    committedTexts.set(value, written);
                    this.state[name] = value;
                    this.signatures[name] = fileSignature(file);
                }
                syncDirectory(this.home);
                if (historyFd !== undefined) {
                    appendToDescriptor(historyFd, historyLines);
                }
                if (auditFd !== undefined) {
                    appendToDescriptor(auditFd, lines);
                }
                fs.rmSync(this.commitRecordPath);
            } catch (error) {
                // The record stays, and the next transaction finishes the change from it.
                for (const { name } of prepared) {
                    this.signatures[name] = undefined;
                }
                process.stderr.write(`quorvel-core: a committed change is not yet wholly on disk (${
                    error.message}); the next request finishes it\n`);
            }
        } finally {
            if (auditFd !== undefined) {
                fs.closeSync(auditFd);
            }
            if (historyFd !== undefined) {
                fs.closeSync(historyFd);
            }
        }
    }

    // Finishes the change a commit record names, if one was left: renames the files not yet in
    // place and appends the audit lines the log does not hold yet. Called under the lock, when
    // no commit of a live core is under way. True when there was a change to finish.
    finishCommitted() {
        let text;
        try {
            text = readWithinBounds(this.commitRecordPath, commitRecordBounds);
        } catch (error) {
            if (error.code === 'ENOENT') {
                this.unfinished = undefined;
                return false;
            }
            throw this.unreadableCommitRecord(commitRecordProblem(error));
        }
        const record = this.readCommitRecord(text);
        for (const { temporary, file } of record.replacements) {
            // Only a file this core wrote is put in place of a state file.
            this.temporaryStatus(temporary, file);
            try {
                fs.renameSync(path.join(this.home, temporary), path.join(this.home, file));
            } catch (error) {
                // Renamed already, before the core stopped.
                if (error.code !== 'ENOENT') {
                    throw error;
                }
            }
        }
        syncDirectory(this.home);
        appendLines(this.history.file,
                    record.history.filter((line) => !this.history.holds(historyLineId(line))));
        const logged = new Set(readTail(this.auditPath, auditTailBytes).split('\n'));
        appendLines(this.auditPath, record.audit.filter((line) => !logged.has(line)));
        fs.rmSync(this.commitRecordPath);
        this.unfinished = undefined;
        // Read again whatever was put in place.
        this.signatures = {};
        return true;
    }

    // A change answered as made is in force for every later read, also one that takes no lock
    // (an agent's call): a commit record left behind is finished first, under the lock, and one
    // that cannot be used refuses the read with its code. Inside a transaction (the lock held)
    // the record was finished as the lock was taken. Answers whether a change was finished.
    settleCommitted() {
        if (this.lock.held ||
            fs.lstatSync(this.commitRecordPath, { throwIfNoEntry: false }) === undefined) {
            return false;
        }
        try {
            return this.withLock(() => this.finishCommitted());
        } catch (error) {
            throw this.coded(error);
        }
    }

    // The state as a commit record left behind has it, read without finishing the change (which
    // needs room on the disk that a full one does not have, for the lock and the audit lines):
    // each state file it names from the new version beside it, where that is not in place yet,
    // and the audit lines it holds that the log does not, which recentAudit() shows as the
    // newest. Reads need no room; the next request that finds room finishes the change. False
    // when there is no record. Standard error says what is unfinished, once per record.
    readCommitted() {
        let text;
        try {
            text = readWithinBounds(this.commitRecordPath, commitRecordBounds);
        } catch (error) {
            if (error.code === 'ENOENT') {
                return false;
            }
            throw this.unreadableCommitRecord(commitRecordProblem(error));
        }
        const record = this.readCommitRecord(text);
        const replaced = new Map();
        for (const { temporary, file } of record.replacements) {
            const name = Object.keys(this.files).find(
                (key) => path.basename(this.files[key].path) === file);
            const status = this.temporaryStatus(temporary, file);
            if (status !== undefined) {
                replaced.set(name, path.join(this.home, temporary));
            }
        }
        for (const [name, file] of replaced) {
            this.state[name] = this.read(name, { ...this.files[name], path: file });
            // Read again from its own file once the change is in place.
            this.signatures[name] = undefined;
        }
        for (const name of Object.keys(this.files)) {
            if (!replaced.has(name)) {
                this.take(name, this.stateFileSignature(this.files[name].path));
            }
        }
        const logged = new Set(readTail(this.auditPath, auditTailBytes).split('\n'));
        const unlogged = record.audit.filter((line) => !logged.has(line));
        this.history.overlay(record.history
                                 .filter((line) => !this.history.holds(historyLineId(line)))
                                 .map(overlaidRecord)
                                 .filter((overlaid) => overlaid !== undefined));
        if (this.unfinished?.text !== text) {
            process.stderr.write(`quorvel-core: a change answered as made is not yet wholly on ` +
                `disk, which has no room to finish it (${replaced.size} state file${
                    replaced.size === 1 ? '' : 's'} not in place, ${unlogged.length} audit ` +
                `line${unlogged.length === 1 ? '' : 's'} not in the log); reads show it as ` +
                'made, and the next request that finds room finishes it\n');
        }
        this.unfinished = { text, auditLines: unlogged };
        return true;
    }

    // What the owner is told of a commit record the core cannot use, and what to do about it.
    // The status of the new version `temporary` a commit record names for the state file `file`
    // (undefined once it has been put in place); anything but a file is the record's fault.
    temporaryStatus(temporary, file) {
        const status = fs.lstatSync(path.join(this.home, temporary), { throwIfNoEntry: false });
        if (status !== undefined && !status.isFile()) {
            throw this.unreadableCommitRecord(
                `names ${temporary} as the new ${file}, but that is ${
                    status.isSymbolicLink() ? 'a link' : kindOf(status)}, not a file`);
        }
        return status;
    }

    unreadableCommitRecord(problem) {
        return new CoreError(
            'core_state_unreadable',
            `The record of a change not yet wholly made, ${commitRecordName} in the data home, ${
                problem}, so the core leaves the data home as it is and changes nothing. ` +
                'Restore the data home from a backup; or remove that file, which leaves that one ' +
                'change unfinished (a state file it had replaced keeps its new version, the ' +
                'others their old ones), and try again.',
            this.commitRecordPath);
    }

    // The commit record's content, checked to name only this store's files.
    readCommitRecord(text) {
        const unreadable = () => this.unreadableCommitRecord(
            text.trim() === '' ? 'is empty' : 'is not a record this core wrote');
        let record;
        try {
            record = JSON.parse(text);
        } catch {
            throw unreadable();
        }
        const names = Object.values(this.files).map((file) => path.basename(file.path));
        const valid = record !== null && typeof record === 'object' && record.format === 1 &&
            Array.isArray(record.replacements) && Array.isArray(record.audit) &&
            record.audit.every((line) => typeof line === 'string') &&
            (record.history === undefined ||
             (Array.isArray(record.history) &&
              record.history.every((line) => historyLineId(line) !== undefined))) &&
            record.replacements.every((entry) => entry !== null && typeof entry === 'object' &&
                names.includes(entry.file) && typeof entry.temporary === 'string' &&
                entry.temporary.startsWith(`.${entry.file}.`) && entry.temporary.endsWith('.tmp') &&
                !entry.temporary.includes('/'));
        if (!valid) {
            throw unreadable();
        }
        record.history ??= [];
        return record;
    }

    // Runs `work(config, operations)` on the current state, without a copy and without writing
    // anything: `work` neither changes what it is given nor keeps it. Files are replaced by
    // rename, so what is read is one whole version of each, also while another core writes.
    // A change committed and not yet wholly in place is finished first (settleCommitted()).
    // The files are looked at once per run of the event loop's callback: its synchronous work,
    // and the promise reactions and ticks it sets off, before any input, timer or other callback
    // comes in. The views a request takes (whose token, which tool, the decision, the decision
    // again just before the call, its tools changed) come in one such run with the others of its
    // moment, nothing from outside reaches the core within it, and a change another core made
    // meanwhile is indistinguishable from one made just after it.
    // This core's own transactions keep the state they wrote. A look that throws is not counted,
    // so every view of the run refuses until the state can be read.
    // On a disk with no room to finish that change, the state is read as the change left it
    // committed, without finishing it (see readCommitted()).
    view(work) {
        if (!this.lookedAt) {
            try {
                this.settleCommitted();
                this.refresh();
                this.unfinished = undefined;
                this.history.overlay([]);
            } catch (error) {
                if (!(error instanceof CoreError && error.code === 'core_disk_full') ||
                    !this.readCommitted()) {
                    throw error;
                }
            }
            this.lookedAt = true;
            this.endLookLater();
        }
        return work(this.state.config, this.state.operations, this.history);
    }

    // The look ends once the callback that took it has run out: a reaction queued now runs
    // after those already queued, and the tick it queues after every reaction they queue in
    // turn (node runs the ticks and the reactions by turns until both are empty, and before the
    // next callback of the loop).
    endLookLater() {
        if (this.lookEnding) {
            return;
        }
        this.lookEnding = true;
        queueMicrotask(() => process.nextTick(() => {
            this.lookEnding = false;
            this.lookedAt = false;
        }));
    }

    // Appends the event on the audit log's open descriptor, in one write with the other events
    // of this turn of the event loop (see AppendOnlyFile.appendSoon()). Resolves once the
    // event is in the file, so a core killed after answering has not lost it; the sync to disk
    // follows on a thread of the pool, one sync for every event appended before it started,
    // rather than holding every call up for it (a sync costs milliseconds, many times the rest
    // of a read). No lock is needed: one write on an O_APPEND descriptor lands whole after
    // whatever another core appended.
    appendAudit(event) {
        let line;
        try {
            line = JSON.stringify(withinAuditBounds(event) ? event : boundedAuditValue(event));
        } catch (error) {
            return Promise.reject(error);
        }
        const written = this.auditLog.appendSoon(line);
        if (this.auditListeners.length > 0) {
            written.then(() => {
                for (const listener of this.auditListeners) {
                    listener();
                }
            }, () => {});
        }
        return written;
    }

    // The newest `limit` audit events, oldest first (as the log holds them, so the last element is
    // the newest). Lines that are not JSON objects are skipped. A log that cannot be read (a
    // folder, a link or a failing disk in its place) holds up no read of the whole state: it shows
    // no events there, and standard error says why. With `refuseUnreadable`, for a list of the
    // events alone, it is refused instead (unreadableAuditLog()), so that no one takes an empty
    // list for a log without events.
    recentAudit(limit, { refuseUnreadable = false } = {}) {
        this.auditLog.writeWaiting();
        let tail;
        try {
            tail = readTail(this.auditPath, auditTailBytes);
        } catch (error) {
            if (refuseUnreadable) {
                throw this.unreadableAuditLog(error);
            }
            process.stderr.write(`quorvel-core: the audit log cannot be read (${error.message})\n`);
            return [];
        }
        const lines = tail.split('\n');
        // The events of a change made and not yet wholly in the log (see readCommitted()).
        if (this.unfinished !== undefined) {
            lines.push(...this.unfinished.auditLines);
        }
        const events = [];
        let passedOver = 0;
        for (let index = lines.length - 1; index >= 0 && events.length < limit; index -= 1) {
            if (lines[index] === '') {
                continue;
            }
            const event = auditEventOf(lines[index]);
            if (event === beyondBounds) {
                passedOver += 1;
            } else if (event !== undefined) {
                events.push(event);
            }
        }
        if (passedOver > 0) {
            process.stderr.write(`quorvel-core: ${passedOver} line${passedOver === 1 ? '' : 's'} ` +
                `of the audit log ${path.basename(this.auditPath)} nest${
                    passedOver === 1 ? 's' : ''} too deep or hold too many members to be an ` +
                'event the core wrote, and are not shown\n');
        }
        return events.reverse();
    }

    // withLock(), after which the next view looks at the files again: a commit that did not
    // wholly land is read again from disk.
    withLockThenLook(work) {
        try {
            return this.withLock(work);
        } finally {
            this.lookedAt = false;
        }
    }

    withLock(work) {
        this.lock.acquire();
        try {
            return work();
        } finally {
            this.lock.release();
        }
    }

    // Both files are looked at before either is read, so that one the core cannot use refuses
    // the look before anything of it is taken. Every view of an agent's call comes here: it
    // builds no lists.
    refresh() {
        const configSignature = this.stateFileSignature(this.files.config.path);
        const operationsSignature = this.stateFileSignature(this.files.operations.path);
        this.take('config', configSignature);
        this.take('operations', operationsSignature);
    }

    // The state file `name` read again, unless `signature` is that of the version held.
    take(name, signature) {
        if (signature === this.signatures[name] && this.state[name]) {
            return;
        }
        if (signature === 'missing' && name === 'config') {
            this.refuseMissingConfiguration();
        }
        const file = this.files[name];
        this.state[name] = signature === 'missing' ? file.make() : this.read(name, file);
        this.signatures[name] = signature;
    }

    // fileSignature() of a state file, which must be a file of its own: a link would have the
    // core read and replace a file outside the data home (and a replacement would put a file in
    // the link's place), and a folder is no state at all.
    stateFileSignature(file) {
        const status = fs.lstatSync(file, { bigint: true, throwIfNoEntry: false });
        if (status === undefined) {
            return 'missing';
        }
        if (status.isSymbolicLink()) {
            let target = '';
            try {
                target = ` to ${fs.readlinkSync(file)}`;
            } catch {
                // Named without its target.
            }
            throw this.unreadableState(
                file,
                `is a link${target}; the core keeps its state only in files of its own inside ` +
                    'the data home',
                'Put the file itself in place of the link (or point MARVETH_HOME at the folder ' +
                    'that holds it), then try again.');
        }
        if (!status.isFile()) {
            throw this.unreadableState(
                file, `is ${kindOf(status)}, not a file`,
                'Move it away and put the file back from a backup, then try again.');
        }
        // Refused before a byte is read: read whole, it would hold every request up for seconds
        // and then fail.
        if (status.size > BigInt(maximumDataFileBytes)) {
            throw this.unreadableState(
                file, `holds ${status.size} bytes, more than the ${maximumDataFileBytes} a state ` +
                    'file may',
                'Move it away and put the file back from a backup, then try again.');
        }
        return `${status.ino}:${status.size}:${status.mtimeNs}:${status.ctimeNs}`;
    }

    // A missing configuration is made afresh only in a data home that was never used: where the
    // operations, the audit log or the secrets of earlier use are, a fresh one would silently
    // lose every grant and make every agent's credential stop working.
    refuseMissingConfiguration() {
        const history = historyFileNames.filter((name) => {
            const status = fs.lstatSync(path.join(this.home, name), { throwIfNoEntry: false });
            return status !== undefined && (name !== 'audit.jsonl' || status.size > 0);
        });
        if (history.length === 0) {
            return;
        }
        throw new CoreError(
            'core_state_unreadable',
            `The core's state file config.json is missing from the data home, which holds ${
                history.join(', ')} of earlier use, so the core does not make a new ` +
                'configuration: the agents\' credentials and every grant would be lost. Put ' +
                'config.json back from a backup and try again; to start afresh instead, move ' +
                'the data home\'s files away.',
            this.configPath);
    }

    // The coded answer for an audit log that cannot be read, opening or reading it having failed
    // with `error`: it names the file and what stands there.
    unreadableAuditLog(error) {
        return new CoreError(
            'core_state_unreadable',
            `The audit log ${path.basename(this.auditPath)} ${
                dataFileProblem(this.auditPath, error)}, so the core cannot show the events it ` +
                'holds. Move it away and put the file back from a backup, then try again.',
            this.auditPath);
    }

    // What the owner is told of a state file the core cannot use: which file, what is wrong with
    // it and what to do. The core never replaces such a file.
    unreadableState(file, problem, advice) {
        return new CoreError(
            'core_state_unreadable',
            `The core's state file ${path.basename(file)} ${problem}, so the core leaves it as ` +
                `it is and changes nothing. ${advice}`,
            file);
    }

    read(name, file) {
        const advice =
            `Put ${path.basename(file.path)} back from a backup or repair it, then try again.`;
        let text;
        try {
            // Refused past its bounds as it is read, before it is parsed: such a file would stall
            // the core on every change or overflow the stack of what walks it.
            text = readWithinBounds(file.path, stateFileBounds[name]);
        } catch (error) {
            throw this.unreadableState(
                file.path,
                error.code === 'EJSONBOUNDS' ? error.message : `cannot be read (${error.message})`,
                advice);
        }
        if (text.trim() === '') {
            throw this.unreadableState(file.path, 'is empty', advice);
        }
        let value;
        try {
            value = JSON.parse(text);
        } catch (error) {
            throw this.unreadableState(
                file.path, `is not whole JSON (${error.message}); it may have been cut short`,
                advice);
        }
        const defaults = file.make();
        if (value === null || typeof value !== 'object' || Array.isArray(value) ||
            value.format !== defaults.format) {
            throw this.unreadableState(file.path, 'is not in a format this core knows', advice);
        }
        // Members added by later versions of this core start from their defaults.
        for (const [key, fallback] of Object.entries(defaults)) {
            if (!(key in value)) {
                value[key] = fallback;
            } else if (
                value[key] === null || Array.isArray(fallback) !== Array.isArray(value[key]) ||
                typeof fallback !== typeof value[key]) {
                throw this.unreadableState(
                    file.path, `holds an unexpected "${key}"`, advice);
            }
        }
        return value;
    }

    // What a change is refused with when the audit log cannot take its events: no change is made
    // that the log does not record.
    auditLogUnwritable(error) {
        if (isNoSpace(error) || error instanceof CoreError) {
            return error;
        }
        return new CoreError(
            'core_audit_unavailable',
            `The audit log audit.jsonl cannot be written${
                this.auditLogProblem(error).replace(/^cannot be written /, ' ')
                    .replace(/^(is|could) /, ': it $1 ')}, so the change was not made: every ` +
                'change is recorded there. Move the file away or repair it, then try again.',
            this.auditPath);
    }

    // What an agent's call is refused with when the audit log cannot take its event, appending
    // having failed with `error`: it names the file and what stands there.
    auditUnavailable(error) {
        return new CoreError(
            'core_audit_unavailable',
            `The call could not be recorded: the audit log ${path.basename(this.auditPath)} ${
                this.auditLogProblem(error)}. The owner can move it away or repair it, then try ` +
                'again.',
            this.auditPath);
    }

    // What stands in the audit log's place, that appending failed with `error`, in words; the
    // error of the room kept beside it names that file itself.
    auditLogProblem(error) {
        const message = String(error?.message ?? error);
        if (message.includes(auditReserveName)) {
            return `could not be made sure of room (${message})`;
        }
        return dataFileProblem(this.auditPath, error ?? {}, 'written');
    }

    // How `value` is written: {text, exact}, `exact` when the text reads back as `value`.
    describe(value) {
        const { text, mended } = wellFormedJsonText(value, 1);
        return { text: `${text}\n`, exact: !mended };
    }

    write(name, value, written = this.describe(value)) {
        const file = this.files[name];
        writeFileAtomically(file.path, written.text);
        workingCopies.delete(value);
        committedTexts.set(value, written);
        this.state[name] = value;
        this.signatures[name] = fileSignature(file.path);
    }
}

// One request's work on the state. `config` and `operations` are the transaction's own copies,
// made when first asked for, so a request that only reads a file never copies it; `current` is
// the state as the transaction sees it (its copies where it made them), for reading only.
class Transaction {
    constructor(state, now, describe, history) {
        this.original = { config: state.config, operations: state.operations };
        this.describe = describe;
        // The finished requests (FinishedHistory), to read; and the lines this transaction adds.
        this.history = history;
        this.historyLines = [];
        this.copies = new Map();
        this.now = now;
        this.nowIso = new Date(now).toISOString();
        this.auditEvents = [];
        this.beforeCommit = [];
        this.afterCommit = [];
    }

    get config() {
        return this.copyOf('config');
    }

    get operations() {
        return this.copyOf('operations');
    }

    copyOf(name) {
        if (!this.copies.has(name)) {
            const original = this.originalWritten(name);
            const copy = original.exact ? JSON.parse(original.text) :
                                          structuredClone(this.original[name]);
            workingCopies.add(copy);
            this.copies.set(name, copy);
        }
        return this.copies.get(name);
    }

    // What a reader is given: the state as it stands, the time, and nothing to change.
    get current() {
        return {
            config: this.copies.get('config') ?? this.original.config,
            operations: this.copies.get('operations') ?? this.original.operations,
            history: this.history,
            now: this.now,
            nowIso: this.nowIso,
        };
    }

    // How the version of `name` the transaction began from is written.
    originalWritten(name) {
        const original = this.original[name];
        let written = committedTexts.get(original);
        if (written === undefined) {
            written = this.describe(original);
            committedTexts.set(original, written);
        }
        return written;
    }

    // [name, value, written] of each file whose copy differs from what was read, with how the
    // copy is written.
    changedFiles() {
        const changed = [];
        for (const [name, value] of this.copies) {
            const written = this.describe(value);
            if (written.text !== this.originalWritten(name).text) {
                changed.push([name, value, written]);
            }
        }
        return changed;
    }

    // A revision later than `previous`, even when two changes fall in the same millisecond, so
    // that a stale revision always differs from the current one.
    revisionAfter(previous) {
        const last = typeof previous === 'string' ? Date.parse(previous) : Number.NaN;
        if (Number.isFinite(last) && last >= this.now) {
            return new Date(last + 1).toISOString();
        }
        return this.nowIso;
    }

    // The copy of `name` this transaction made, or undefined when it made none.
    copied(name) {
        return this.copies.get(name);
    }

    // Hands `record`, finished at `finishedAt` (milliseconds), to the history of finished
    // requests, in the same commit as the rest of the transaction.
    addToHistory(record, finishedAt) {
        this.historyLines.push(historyLine(record, finishedAt));
    }

    audit(event) {
        this.auditEvents.push(boundedAuditValue(event));
    }
}

// The record of a history line a commit record holds, or undefined when no reader could take
// it whole.
function overlaidRecord(line) {
    try {
        return parseWithin(line, auditLineBounds)[1];
    } catch {
        return undefined;
    }
}

// The id of the request a history line holds, or undefined when it is no such line.
function historyLineId(line) {
    if (typeof line !== 'string') {
        return undefined;
    }
    try {
        const id = JSON.parse(line)?.[0]?.[0];
        return typeof id === 'string' ? id : undefined;
    } catch {
        return undefined;
    }
}

module.exports = { StateStore, isWorkingCopy };
