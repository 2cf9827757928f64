'use strict';

// The core's lines to the broker, written once per pass of the event loop: the answers and
// events that every input of one pass makes (the broker's requests and the answers of every
// server that wrote, whichever came in at the same wake) go out in one write, at the end of the
// pass, which wakes the broker once rather than once a line or once an input. A write to a pipe
// costs a wake of the process that reads it, more than the rest of a folder read's own work
// with a few calls in flight; nothing is held back for another wake, as the pass ends before the
// core waits again; and whatever is pending when the process exits is written first (flush()).

class TurnWriter {
    // `write(text)`: writes the text, one or more whole lines, synchronously.
    constructor(write) {
        this.write = write;
        this.pending = [];
        this.scheduled = false;
    }

    // Writes `line` (without its line feed) with the others of this turn.
    line(line) {
        this.pending.push(line);
        if (!this.scheduled) {
            this.scheduled = true;
            setImmediate(() => this.flush());
        }
    }

    flush() {
        this.scheduled = false;
        if (this.pending.length === 0) {
            return;
        }
        const lines = this.pending;
        this.pending = [];
        this.write(lines.length === 1 ? `${lines[0]}\n` : `${lines.join('\n')}\n`);
    }
}

module.exports = { TurnWriter };
