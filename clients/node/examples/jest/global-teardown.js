module.exports = async function globalTeardown() {
  await Promise.all((globalThis.__vekTwins || []).map((twin) => twin.stop()));
};
