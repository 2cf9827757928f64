'use strict';

// Work over a server's long list (its tools, checked and fingerprinted one by one) in slices of a
// few milliseconds, with the event loop's other work between them: however many tools a server
// lists, the requests of every other session and of the owner wait for one slice at most.

const sliceMilliseconds = 2;

function nextTurn() {
    return new Promise((resolve) => setImmediate(resolve));
}

// Runs `work(item, index)` for each of `items` in order; resolves once all have run, or rejects
// with the first throw (the rest do not run).
async function forEachInSlices(items, work) {
    let sliceEnd = performance.now() + sliceMilliseconds;
    for (let index = 0; index < items.length; index += 1) {
        work(items[index], index);
        if (index + 1 < items.length && performance.now() >= sliceEnd) {
            await nextTurn();
            sliceEnd = performance.now() + sliceMilliseconds;
        }
    }
}

module.exports = { forEachInSlices, sliceMilliseconds };
