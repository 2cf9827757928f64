'use strict';

// What a core built without test knobs has in their place (the release build; see
// tools/bundle.js): knobs that are always off, whatever the data home holds. The interface is
// TestKnobs.js's, so the code that asks needs no second path.

class TestKnobs {
    current() {
        return {};
    }

    get enabled() {
        return false;
    }

    delay() {
        return 0;
    }

    failure() {
        return undefined;
    }
}

module.exports = {
    TestKnobs
};
