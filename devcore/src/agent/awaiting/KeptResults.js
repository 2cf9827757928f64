'use strict';

// The whole results of approved runs, kept in this core's memory for a while (a finished request
// keeps its result cut) for the same call made again, within a bound on all kept results.

const { jsonBytes, keptResultMilliseconds, maximumKeptResultBytes } =
    require('../../records/ApprovalRecords');

class KeptResults {
    constructor(clock) {
        this.clock = clock;
        // id → {result, bytes, until}: oldest first.
        this.keptResults = new Map();
        this.keptResultBytes = 0;
    }

    // Keeps the whole result of `id`'s run for a while, within a bound on all kept results.
    keep(id, result) {
        const bytes = jsonBytes(result);
        const now = this.clock();
        this.forget(now);
        if (bytes > maximumKeptResultBytes) {
            return;
        }
        this.keptResults.set(id, { result, bytes, until: now + keptResultMilliseconds });
        this.keptResultBytes += bytes;
        for (const [keptId, kept] of this.keptResults) {
            if (this.keptResultBytes <= maximumKeptResultBytes) {
                break;
            }
            this.keptResults.delete(keptId);
            this.keptResultBytes -= kept.bytes;
        }
    }

    forget(now) {
        for (const [id, kept] of this.keptResults) {
            if (kept.until > now) {
                break;
            }
            this.keptResults.delete(id);
            this.keptResultBytes -= kept.bytes;
        }
    }

    // The whole result of the run of request `id` while this core keeps it, else undefined
    // (the request's own `result` may be cut).
    get(id) {
        this.forget(this.clock());
        return this.keptResults.get(id)?.result;
    }
}

module.exports = { KeptResults };
