'use strict';

// What an approval request is, as the operations file keeps it: its statuses, the bounds on
// what it keeps (its path, summary, input and, once finished, its result), the fingerprint that
// binds it to one input, what the state shows of the requests, and the steps the core takes on a
// request by itself (withdraw, expire), each with its audit event.

const crypto = require('../LazyCrypto');
const { processStartTime } = require('../store/DataHome');
const { isWorkingCopy } = require('../store/StateStore');

const approvalLifetimeMilliseconds = 15 * 60 * 1000;
const waitingStatuses = ['pending', 'approved'];
// The ways in whose calls wait here and run once approved: an agent's MCP session and a
// token-scoped command of the CLI, which is decided as the same call.
const agentInterfaces = ['mcp', 'cli'];
// A request not finished yet: it may still wait, run or take an upload.
const openStatuses = ['pending', 'approved', 'running', 'awaiting_upload'];

// What one request keeps, and how many are kept.
const maximumPathCharacters = 4096;
const maximumSummaryCharacters = 1024;
const maximumInputBytes = 256 * 1024;
const maximumOpenPerCredential = 16;
const maximumOpenInputBytes = 4 * 1024 * 1024;
// The input and result a finished request keeps, as JSON.
const maximumFinishedValueBytes = 4 * 1024;
const finishedRetentionMilliseconds = 24 * 3600 * 1000;
const maximumFinishedApprovals = 10000;
// The whole result of a run, kept in memory for the same call made again.
const keptResultMilliseconds = 15 * 60 * 1000;
const maximumKeptResultBytes = 32 * 1024 * 1024;
// Deeper than this, a finished request's input or result is cut whole.
const maximumCutDepth = 32;

// This process, as a "running" request names the core running it. Found when first asked for:
// a start, which a command that finds no core running waits for, needs none of it.
let thisCoreName;
function thisCore() {
    thisCoreName ??= `${process.pid} ${processStartTime(process.pid)}`;
    return thisCoreName;
}

// `text` cut to `maximum` characters with a marker saying how many more there were; a
// surrogate pair is never split.
function cutText(text, maximum) {
    if (text.length <= maximum) {
        return text;
    }
    let end = maximum;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) {
        end -= 1;
    }
    return `${text.slice(0, end)}…[${text.length - end} more characters cut]`;
}

function jsonBytes(value) {
    return Buffer.byteLength(JSON.stringify(value ?? null), 'utf8');
}

// `value` as a finished request keeps it: whole when its JSON fits in `budget` bytes, otherwise
// with its texts shortened and its lists and objects ended early, each cut saying what it left
// out, so that about `budget` bytes remain.
function keptValue(value, budget) {
    if (value === undefined || value === null || jsonBytes(value) <= budget) {
        return value ?? null;
    }
    let left = budget;
    const cut = (member, depth) => {
        if (typeof member === 'string') {
            const kept = cutText(member, Math.max(0, left));
            left -= Buffer.byteLength(kept, 'utf8') + 2;
            return kept;
        }
        if (member === null || typeof member !== 'object') {
            left -= jsonBytes(member);
            return member;
        }
        if (depth >= maximumCutDepth) {
            left -= 16;
            return '…[cut]';
        }
        if (Array.isArray(member)) {
            const kept = [];
            for (let index = 0; index < member.length; index += 1) {
                if (left <= 0) {
                    kept.push(`…[${member.length - index} more items cut]`);
                    break;
                }
                kept.push(cut(member[index], depth + 1));
            }
            return kept;
        }
        const kept = {};
        const keys = Object.keys(member);
        for (let index = 0; index < keys.length; index += 1) {
            if (left <= 0) {
                Object.defineProperty(kept, '…', {
                    value: `[${keys.length - index} more members cut]`,
                    enumerable: true, writable: true, configurable: true,
                });
                break;
            }
            const key = cutText(keys[index], 256);
            left -= Buffer.byteLength(key, 'utf8') + 4;
            // Defined, not assigned: a key such as "__proto__" stays a plain member.
            Object.defineProperty(kept, key, {
                value: cut(member[keys[index]], depth + 1),
                enumerable: true, writable: true, configurable: true,
            });
        }
        return kept;
    };
    return cut(value, 0);
}

// When a finished request finished: its last change, or for one that lapsed, its expiry (it may
// be marked expired only when a core next looks, long after).
function finishedAt(approval) {
    const at = Date.parse(approval.status === 'expired' ? approval.expiresAt : approval.updatedAt);
    return Number.isFinite(at) ? at : 0;
}

// Whether a finished request is settled for good, and so belongs to the history of finished
// requests (store/FinishedHistory.js) rather than to the operations file: one whose run ended
// after its caller was answered stays until the same call made again collects it, or it lapses.
function isSettled(approval, now) {
    return !openStatuses.includes(approval.status) &&
        (approval.undelivered !== true || !(Date.parse(approval.expiresAt) > now));
}

// At the end of each transaction that changed the operations file: the requests it holds that
// are settled leave it for the history, in the same commit, each with its input and result cut
// to what a finished request keeps. Those already past the retention (a day, and the newest
// `maximumFinishedApprovals`) are let go rather than handed over, as a data home kept before the
// history was its own file has them.
function handSettledToHistory(transaction) {
    const operations = transaction.copied('operations');
    if (operations === undefined) {
        return;
    }
    const now = transaction.now;
    const settled = operations.approvals.filter((approval) => isSettled(approval, now));
    if (settled.length === 0) {
        return;
    }
    let kept = settled.filter(
        (approval) => finishedAt(approval) + finishedRetentionMilliseconds > now)
                   .sort((a, b) => finishedAt(a) - finishedAt(b));
    if (kept.length > maximumFinishedApprovals) {
        kept = kept.slice(kept.length - maximumFinishedApprovals);
    }
    for (const approval of kept) {
        approval.input = keptValue(approval.input, maximumFinishedValueBytes);
        approval.result = keptValue(approval.result, maximumFinishedValueBytes);
        transaction.addToHistory(approval, finishedAt(approval));
    }
    const leaving = new Set(settled);
    operations.approvals = operations.approvals.filter((approval) => !leaving.has(approval));
}

// The core running a "running" request is gone (or the request names none, as one written by
// a core before they did).
function runnerIsGone(approval) {
    const [pid, startTime] = String(approval.runningCore ?? '').split(' ');
    return !/^[1-9][0-9]*$/.test(pid ?? '') || startTime === undefined ||
        processStartTime(Number(pid)) !== startTime;
}

// What the housekeeping of each request needs of one version of the operations file, found
// once per version (a transaction's working copy is looked at afresh each time): how many
// requests are pending, the waiting ones (pending or approved), the running ones and the
// finished ones the file still holds (see isSettled()).
const looks = new WeakMap();

function lookAt(operations) {
    let look = looks.get(operations);
    if (look) {
        return look;
    }
    look = { pending: 0, waiting: [], running: [], finished: [] };
    for (const approval of operations.approvals) {
        if (approval.status === 'pending' || approval.status === 'approved') {
            look.pending += approval.status === 'pending' ? 1 : 0;
            look.waiting.push(approval);
        } else if (approval.status === 'running') {
            look.running.push(approval);
        } else if (!openStatuses.includes(approval.status)) {
            look.finished.push(approval);
        }
    }
    if (!isWorkingCopy(operations)) {
        looks.set(operations, look);
    }
    return look;
}

function pendingApprovalCount(operations) {
    return lookAt(operations).pending;
}

// The open requests of the operations file, newest first, found once per version of it.
const openNewestFirst = new WeakMap();

function openApprovalsNewestFirst(operations) {
    let open = openNewestFirst.get(operations);
    if (!open) {
        open = operations.approvals.filter((approval) => openStatuses.includes(approval.status))
                   .sort(newestFirst);
        if (!isWorkingCopy(operations)) {
            openNewestFirst.set(operations, open);
        }
    }
    return open;
}

// The newest `limit` finished requests kept, newest first, of those whose agent profile
// `accepts(profileId)`: from the history, and those the operations file still holds.
function newestFinished(operations, history, limit, accepts = () => true) {
    const held = lookAt(operations).finished.filter(
        (approval) => accepts(approval.accessProfileId ?? null));
    const fromHistory = history === undefined ? [] : history.newest(limit, accepts);
    if (held.length === 0) {
        return fromHistory;
    }
    return [...fromHistory, ...held].sort(newestFirst).slice(0, limit);
}

// The kept request `id`, open or finished, or undefined.
function keptApproval(operations, history, id) {
    return operations.approvals.find((entry) => entry.id === id) ?? history?.find(id);
}

function newestFirst(a, b) {
    if (a.createdAt === b.createdAt) {
        return 0;
    }
    return a.createdAt < b.createdAt ? 1 : -1;
}

// The requests "core.state.get" shows, newest first: every open one and the newest finished
// ones (`finishedShown`).
function shownApprovals(operations, history, finishedShown) {
    return [
        ...openApprovalsNewestFirst(operations),
        ...newestFinished(operations, history, finishedShown),
    ].sort(newestFirst);
}

// JSON with the keys of every object in ascending order: equal inputs give equal text. Written
// in one pass, as a new core digests every request it shows once before a stream is answered.
function canonicalJson(value) {
    let text = '';
    const put = (item) => {
        if (Array.isArray(item)) {
            text += '[';
            for (let index = 0; index < item.length; index += 1) {
                if (index > 0) {
                    text += ',';
                }
                put(item[index]);
            }
            text += ']';
        } else if (item !== null && typeof item === 'object') {
            text += '{';
            let first = true;
            for (const key of Object.keys(item).sort()) {
                text += first ? JSON.stringify(key) : `,${JSON.stringify(key)}`;
                text += ':';
                first = false;
                put(item[key]);
            }
            text += '}';
        } else {
            text += JSON.stringify(item ?? null);
        }
    };
    put(value);
    return text;
}

function inputFingerprint(toolName, operationId, input) {
    const text = canonicalJson({ toolName, operationId, input });
    return `sha256:${crypto.createHash('sha256').update(text, 'utf8').digest('hex')}`;
}

// The error of a run the core was killed in the middle of.
const interruptedRunError = {
    code: 'core_approval_interrupted',
    message: 'The core stopped while the approved call ran, so it may or may not have run; ' +
        'it is not run again.',
};

// The audit event of a step the core takes on a request by itself (it expires, or its run was
// cut off): the request's agent, folder or connector and path, the operation and the request in
// metadata (it is not the operation being done), and why it ends without the operation.
function approvalStepEvent(transaction, approval, action, denialReason) {
    const event = {
        eventId: crypto.randomUUID(),
        timestamp: transaction.nowIso,
        actor: 'quorvel-core',
        interface: approval.originalInterface ?? 'desktop',
        action,
        allowedOrDenied: 'denied',
        denialReason,
        metadata: {
            operationId: approval.operationId,
            approvalId: approval.id,
            tool: approval.toolName,
            // The way in of the request's call, as the call's own events name it.
            ...(typeof approval.originalTransport === 'string' &&
                { transport: approval.originalTransport }),
        },
    };
    for (const field of [
             'rootId', 'connectorId', 'resourceId', 'requestedPath', 'resolvedPath',
             'accessProfileId', 'accessCredentialId'
         ]) {
        if (typeof approval[field] === 'string') {
            event[field] = approval[field];
        }
    }
    return event;
}

// Withdraws a request that waits (pending, or approved and not yet run): its caller is gone
// (the call was withdrawn, its session ended, its credential was revoked), so nothing may run
// under it. It ends "canceled" with the reason, audited; the Inbox no longer asks about it.
// `metadata`: more the event says (the way in the withdrawn call came by).
function withdrawApproval(transaction, approval, reason, metadata = {}) {
    approval.status = 'canceled';
    approval.updatedAt = transaction.nowIso;
    approval.error = { code: 'core_approval_withdrawn', message: reason };
    const event = approvalStepEvent(transaction, approval, 'approval_request_withdraw', reason);
    Object.assign(event.metadata, metadata);
    transaction.audit(event);
}

// Ends a request nobody decided on, or nobody ran, in time; audited as such.
function expireApproval(transaction, approval) {
    approval.status = 'expired';
    approval.updatedAt = transaction.nowIso;
    transaction.audit(approvalStepEvent(
        transaction, approval, 'approval_request_expire',
        approval.decidedAt === null || approval.decidedAt === undefined ?
            'Nobody decided on the request before it expired.' :
            'The approved call was not made again before the request expired.'));
}

module.exports = {
    agentInterfaces,
    approvalLifetimeMilliseconds,
    approvalStepEvent,
    canonicalJson,
    cutText,
    expireApproval,
    finishedAt,
    finishedRetentionMilliseconds,
    handSettledToHistory,
    inputFingerprint,
    interruptedRunError,
    isSettled,
    jsonBytes,
    keptApproval,
    keptResultMilliseconds,
    keptValue,
    lookAt,
    maximumFinishedApprovals,
    maximumFinishedValueBytes,
    maximumInputBytes,
    maximumKeptResultBytes,
    maximumOpenInputBytes,
    maximumOpenPerCredential,
    maximumPathCharacters,
    maximumSummaryCharacters,
    newestFinished,
    openApprovalsNewestFirst,
    openStatuses,
    pendingApprovalCount,
    runnerIsGone,
    shownApprovals,
    thisCore,
    waitingStatuses,
    withdrawApproval,
};
