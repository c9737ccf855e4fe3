const { startTwin } = require('vek-twin');

// Jest numbers its workers 1..maxWorkers (JEST_WORKER_ID); each gets the
// twin whose URL is in VEK_TWIN_URL_<id>. Workers start after this and
// inherit the variables.
module.exports = async function globalSetup(globalConfig) {
  const twins = await Promise.all(Array.from({ length: globalConfig.maxWorkers }, () => startTwin()));
  twins.forEach((twin, i) => {
    process.env[`VEK_TWIN_URL_${i + 1}`] = twin.url;
  });
  // Only global teardown, in this same process, sees this.
  globalThis.__vekTwins = twins;
};
