// One twin per Jest worker: global-setup starts them before the workers,
// twin.js picks this worker's and resets it before each test.
module.exports = {
  globalSetup: '<rootDir>/global-setup.js',
  globalTeardown: '<rootDir>/global-teardown.js',
};
