'use strict';

// Look-ups by a name that comes from outside (an agent's tool name or argument key, a method
// name, an id the app or a stored file chose): only an object's own members count, so a name
// such as "constructor", "toString" or "__proto__" never finds what every object inherits, and
// storing under such a name makes an ordinary member rather than changing the object's
// prototype.

// The own member `key` of `object`, or undefined (also when `object` is none or no object).
function ownValue(object, key) {
    return object !== null && (typeof object === 'object' || typeof object === 'function') &&
            Object.hasOwn(object, key) ?
        object[key] :
        undefined;
}

function hasOwnKey(object, key) {
    return object !== null && (typeof object === 'object' || typeof object === 'function') &&
        Object.hasOwn(object, key);
}

// Sets `object[key] = value` as an own, enumerable member, also for "__proto__".
function setOwn(object, key, value) {
    Object.defineProperty(
        object, key, { value, writable: true, enumerable: true, configurable: true });
}

module.exports = { ownValue, hasOwnKey, setOwn };
