'use strict';

// The desktop's path in the mobile benchmarks: each "state.changed" sets off one state fetch (a
// burst of them one fetch at a time, as the app does), which wakes whoever waits in `waiting`
// for a path it holds pending, under the key `desktop:<path>`, with the time it was seen. The
// fetcher's isFetching() says whether a fetch is still out.

function desktopStateFetcher(result, waiting, now) {
    let fetching = false;
    let again = false;
    const fetchState = async () => {
        if (fetching) {
            again = true;
            return;
        }
        fetching = true;
        do {
            again = false;
            const state = await result('core.state.get', {});
            const time = now();
            for (const approval of state.approvals) {
                if (approval.status === 'pending') {
                    waiting.get(`desktop:${approval.requestedPath}`)?.(time);
                }
            }
        } while (again);
        fetching = false;
    };
    fetchState.isFetching = () => fetching;
    return fetchState;
}

module.exports = { desktopStateFetcher };
