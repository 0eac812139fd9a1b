// The environment of a program a test starts with variables of its own
// choosing: those variables plus the sanitizer settings (every *SAN_OPTIONS)
// of this process's environment, so that a sanitized child writes its
// report where scripts/sanitize collects them, and the run's marker
// (VOSTREL_TEST_RUN), by which scripts/leftovers finds a child left running.
// The C++ tests have the same in testing/child_env.h.
'use strict';

function childEnv(vars = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.endsWith('SAN_OPTIONS') || k === 'VOSTREL_TEST_RUN') env[k] = v;
  }
  return { ...env, ...vars };
}

module.exports = { childEnv };
