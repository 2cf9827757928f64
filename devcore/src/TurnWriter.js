'use strict';

// The core's lines to the broker, written once per turn of the event loop: the answers and
// events one turn makes (the answers to the many calls whose servers answered in one read, say)
// go out in one write, which wakes the broker once rather than once a line. A line is written in
// the turn that made it, after everything that turn still does synchronously and in its
// microtasks, so nothing is held back for another wake; and whatever is pending when the process
// exits is written first (flush()).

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
            process.nextTick(() => this.flush());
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
