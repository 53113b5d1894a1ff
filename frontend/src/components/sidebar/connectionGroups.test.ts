import { describe, expect, it } from 'vitest'
import { connectionTooltip, environmentColor, groupConnections, readViewMode, type ListedConnection } from './connectionGroups'

let next = 0
const c = (name: string, fields: Partial<ListedConnection> = {}): ListedConnection => ({
  id: `id${next++}`,
  name,
  dbType: 'mySQL',
  host: '127.0.0.1',
  port: 3306,
  user: 'root',
  ...fields,
})

const saved = [
  c('Shop prod', { environment: 'prod', group: 'Shop', dbType: 'postgreSQL' }),
  c('Local file', { dbType: 'sqlite', host: '/tmp/a.db' }),
  c('Shop dev', { environment: 'dev', group: 'Shop' }),
  c('Billing', { environment: 'custom', group: 'billing', dbType: 'sqlServer' }),
  c('Ops', { environment: 'Prod', group: 'Ops', dbType: 'mongoDB' }),
  c('Shop staging', { environment: 'staging', group: 'Shop' }),
  c('Legacy', { dbType: 'oracle', group: 'Ops' }),
]

const shape = (mode: string, filter = '') =>
  groupConnections(saved, filter, mode).map((g) => `${g.key}|${g.label}|${g.connections.map((x) => x.name).join(',')}`)

describe('groupConnections', () => {
  it.each([
    {
      mode: 'flat',
      groups: ['_all||Shop prod,Local file,Shop dev,Billing,Ops,Shop staging,Legacy'],
    },
    {
      mode: 'environment',
      groups: [
        'dev|Dev|Shop dev',
        'staging|Staging|Shop staging',
        'prod|Prod|Shop prod',
        'custom|Custom|Billing',
        // "Prod" is not the known key "prod".
        'Prod|Prod|Ops',
        '_ungrouped|Ungrouped|Local file,Legacy',
      ],
    },
    {
      mode: 'product',
      groups: ['billing|billing|Billing', 'Ops|Ops|Ops,Legacy', 'Shop|Shop|Shop prod,Shop dev,Shop staging', '_ungrouped|Ungrouped|Local file'],
    },
    {
      mode: 'dbtype',
      groups: [
        'mongoDB|MongoDB|Ops',
        'mySQL|MySQL|Shop dev,Shop staging',
        'oracle|Oracle|Legacy',
        'postgreSQL|PostgreSQL|Shop prod',
        'sqlServer|SQL Server|Billing',
        'sqlite|SQLite|Local file',
      ],
    },
  ])('mode $mode', ({ mode, groups }) => {
    expect(shape(mode)).toEqual(groups)
  })

  it('groups an unknown stored mode like dbtype', () => {
    expect(shape('tree')).toEqual(shape('dbtype'))
  })

  it('orders known environments first in their own order, then others, then the ungrouped', () => {
    const four = [c('a', { environment: 'prod' }), c('b', { environment: 'dev' }), c('c', { environment: 'custom' }), c('d')]
    expect(groupConnections(four, '', 'environment').map((g) => g.label)).toEqual(['Dev', 'Prod', 'Custom', 'Ungrouped'])
  })

  it('filters on the name only, ignoring case, before grouping', () => {
    expect(shape('environment', 'SHOP')).toEqual(['dev|Dev|Shop dev', 'staging|Staging|Shop staging', 'prod|Prod|Shop prod'])
    expect(shape('flat', 'prod')).toEqual(['_all||Shop prod'])
    expect(shape('flat', '127.0')).toEqual(['_all||'])
    expect(shape('product', 'zzz')).toEqual([])
  })
})

describe('connection rows', () => {
  it.each([
    ['dev', 'blue'],
    ['test', 'yellow'],
    ['staging', 'orange'],
    ['qa', 'orange'],
    ['uat', 'orange'],
    ['beta', 'violet'],
    ['prod', 'red'],
    ['production', 'red'],
    ['Prod', 'neutral'],
    ['custom', 'neutral'],
  ])('environment %s is %s', (env, colour) => {
    expect(environmentColor(env)).toBe(colour)
  })

  it('describes a server and a file in the hover text', () => {
    expect(connectionTooltip(c('Shop', { serverVersion: '10.11.6-MariaDB', group: 'Shop', environment: 'prod' }))).toBe(
      'Shop\nVersion: 10.11.6-MariaDB\nType: mySQL\nHost: 127.0.0.1\nPort: 3306\nUser: root\nGroup: Shop\nEnv: prod',
    )
    expect(connectionTooltip(c('File', { dbType: 'sqlite', host: '/tmp/a.db', serverVersion: '' }))).toBe('File\nType: sqlite\nPath: /tmp/a.db')
  })

  it('reads the stored view mode, "flat" when none', () => {
    const store = (v: string | null) => ({ getItem: () => v })
    expect(readViewMode(store(null))).toBe('flat')
    expect(readViewMode(store('environment'))).toBe('environment')
    expect(readViewMode(store('odd'))).toBe('odd')
    expect(readViewMode({ getItem: () => { throw new Error('off') } })).toBe('flat')
  })
})
