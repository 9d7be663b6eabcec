// Browserify reads no "exports" map, so the CommonJS build is named directly.
module.exports = require('@formulajs/formulajs/lib/cjs/index.cjs');
