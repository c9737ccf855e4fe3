// Required from a test file: this worker's twin (its url and control
// calls), reset before each test of the file.
const { Control } = require('vek-twin');

const url = process.env[`VEK_TWIN_URL_${process.env.JEST_WORKER_ID || 1}`];
const control = new Control(url);
beforeEach(() => control.reset());

module.exports = { url, control };
