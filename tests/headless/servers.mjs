// The database servers that scripts/services.sh starts, as connection
// records. Without them the server parts skip, or fail when
// KAVRIN_REQUIRE_SERVERS=1 asks for them.
import assert from 'node:assert/strict'

function server(prefix) {
  const env = process.env
  const host = env[`${prefix}_HOST`]
  if (!host) return null
  return {
    host,
    port: Number(env[`${prefix}_PORT`]),
    user: env[`${prefix}_USER`],
    password: env[`${prefix}_PASSWORD`],
  }
}

export const mysqlServer = server('KAVRIN_TEST_MYSQL')
export const pgServer = server('KAVRIN_TEST_PG')

// Skips the test when the server is missing, unless servers are required.
export function needServer(t, coordinates, name) {
  if (coordinates) return true
  assert.notEqual(process.env.KAVRIN_REQUIRE_SERVERS, '1', `${name} is required but KAVRIN_TEST_* is not set`)
  t.skip(`no ${name} server (run under scripts/services.sh)`)
  return false
}

// A name no earlier run has used, for databases and schemas made by a test.
export function uniqueName(stem) {
  return `${stem}_${process.pid}_${Date.now().toString(36)}`
}
