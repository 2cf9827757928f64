'use strict';

// The handlers of the core's methods, by wire name. Three kinds:
//   change(name, (params, transaction, request) => result)  changes the state; audited
//   read(name, (params, transaction, request) => result)    reads the state
//   async(name, (params, request) => () => Promise<result>)  reads its parameters, then returns
//                                                             the work that answers later
// Handlers read every parameter through `params`; the registry's caller refuses unread ones.

class MethodRegistry {
    constructor() {
        this.entries = new Map();
    }

    change(name, handler) {
        this.add(name, 'change', handler);
    }

    read(name, handler) {
        this.add(name, 'read', handler);
    }

    async(name, handler) {
        this.add(name, 'async', handler);
    }

    add(name, kind, handler) {
        if (this.entries.has(name)) {
            throw new Error(`${name} is registered twice`);
        }
        this.entries.set(name, { kind, handler });
    }

    get(name) {
        return this.entries.get(name);
    }
}

module.exports = { MethodRegistry };
