'use strict';

// Cuts standard input into lines at line feeds. Lines that are not valid UTF-8 are dropped. A
// line longer than the limit is dropped as a whole, up to its line feed: nothing in it can be
// answered safely, and the broker never relays one that large.

const maximumLineBytes = 64 * 1024 * 1024;
const newline = 10;

class LineReader {
    constructor(onLine, { limit = maximumLineBytes } = {}) {
        this.onLine = onLine;
        this.limit = limit;
        this.chunks = [];
        this.size = 0;
        this.discarding = false;
        this.decoder = new TextDecoder('utf-8', { fatal: true });
    }

    push(chunk) {
        let start = 0;
        for (;;) {
            const end = chunk.indexOf(newline, start);
            if (end < 0) {
                this.keep(chunk.subarray(start));
                return;
            }
            this.keep(chunk.subarray(start, end));
            const discarded = this.discarding;
            const line = Buffer.concat(this.chunks, this.size);
            this.chunks = [];
            this.size = 0;
            this.discarding = false;
            if (!discarded && line.length > 0) {
                this.deliver(line);
            }
            start = end + 1;
        }
    }

    keep(piece) {
        if (this.discarding || piece.length === 0) {
            return;
        }
        if (this.size + piece.length > this.limit) {
            this.chunks = [];
            this.size = 0;
            this.discarding = true;
            process.stderr.write('quorvel-core: dropped an input line over the size limit\n');
            return;
        }
        this.chunks.push(piece);
        this.size += piece.length;
    }

    deliver(bytes) {
        let text;
        try {
            text = this.decoder.decode(bytes);
        } catch {
            return;
        }
        this.onLine(text);
    }
}

module.exports = { LineReader };
