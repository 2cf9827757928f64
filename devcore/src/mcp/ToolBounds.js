'use strict';

// How many of a server's tools are kept: discovery lists no more, the owner's review names no
// more, and the catalogue never holds more. Apart from BoundedClient.js, which loads the SDK, so
// that what checks a review does not.

const maximumListedTools = 500;

module.exports = { maximumListedTools };
