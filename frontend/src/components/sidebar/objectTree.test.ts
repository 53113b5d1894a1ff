import { describe, expect, it } from 'vitest'
import { buildObjectTree, type ListedObject, type ObjectTreeNode } from './objectTree'

// The tree as indented lines "type name [catalog/schema]" to compare whole shapes.
function outline(nodes: ObjectTreeNode[], depth = 0): string[] {
  return nodes.flatMap((n) => [
    `${'  '.repeat(depth)}${n.type} ${n.name} [${n.catalog}/${n.schema === undefined ? '-' : n.schema}]`,
    ...outline(n.children ?? [], depth + 1),
  ])
}

const o = (name: string, objectType: string, catalog: string | null = null, schema: string | null = null): ListedObject => ({
  name,
  objectType,
  catalog,
  schema,
})

describe('buildObjectTree', () => {
  it.each([
    {
      kind: 'MySQL: catalogs only, categories ranked, no empty category',
      listing: [
        o('orders', 'table', 'shop'),
        o('sync', 'procedure', 'shop'),
        o('active', 'view', 'shop'),
        o('customers', 'table', 'shop'),
        o('users', 'table', 'auth'),
      ],
      tree: [
        'catalog auth [auth/-]',
        '  category Tables [auth/-]',
        '    table users [auth/-]',
        'catalog shop [shop/-]',
        '  category Tables [shop/-]',
        '    table customers [shop/-]',
        '    table orders [shop/-]',
        '  category Views [shop/-]',
        '    view active [shop/-]',
        '  category Procedures [shop/-]',
        '    procedure sync [shop/-]',
      ],
    },
    {
      kind: 'PostgreSQL: catalog, schemas sorted, then categories',
      listing: [
        o('users', 'table', 'app', 'sales'),
        o('total', 'function', 'app', 'public'),
        o('users', 'table', 'app', 'public'),
        o('v', 'view', 'app', 'public'),
      ],
      tree: [
        'catalog app [app/-]',
        '  schema public [app/public]',
        '    category Tables [app/public]',
        '      table users [app/public]',
        '    category Views [app/public]',
        '      view v [app/public]',
        '    category Functions [app/public]',
        '      function total [app/public]',
        '  schema sales [app/sales]',
        '    category Tables [app/sales]',
        '      table users [app/sales]',
      ],
    },
    {
      kind: 'SQLite: the "Default" key with a null catalog',
      listing: [o('people', 'table'), o('adults', 'view'), o('', 'table'), o('ghost', '')],
      tree: [
        'catalog Default [null/-]',
        '  category Tables [null/-]',
        '    table  [null/-]',
        '    table people [null/-]',
        '  category Views [null/-]',
        '    view adults [null/-]',
      ],
    },
    {
      kind: 'MongoDB: collections under "Default", unknown categories after the known ones',
      listing: [o('logs', 'collection'), o('events', 'collection'), o('t', 'table')],
      tree: [
        'catalog Default [null/-]',
        '  category Tables [null/-]',
        '    table t [null/-]',
        '  category Collections [null/-]',
        '    collection events [null/-]',
        '    collection logs [null/-]',
      ],
    },
  ])('$kind', ({ listing, tree }) => {
    expect(outline(buildObjectTree(listing))).toEqual(tree)
  })

  it('gives each node a stable id built from its parents', () => {
    const [catalog] = buildObjectTree([o('users', 'table', 'app', 'public'), o('x', 'view', 'app')])
    const schema = catalog.children![0]
    const viewsUnderCatalog = catalog.children![1]
    expect([catalog.id, schema.id, schema.children![0].id, schema.children![0].children![0].id, viewsUnderCatalog.id]).toEqual([
      'catalog-app',
      'schema-app-public',
      'cat-schema-app-public-Tables',
      'obj-cat-schema-app-public-Tables-users',
      'cat-catalog-app-Views',
    ])
    const [sqlite] = buildObjectTree([o('people', 'table')])
    expect(sqlite.children![0].children![0].id).toBe('obj-cat-catalog-Default-Tables-people')
    // Nodes directly under a catalog carry no schema key at all.
    expect('schema' in viewsUnderCatalog).toBe(false)
    expect('schema' in viewsUnderCatalog.children![0]).toBe(false)
  })

  it('quick find keeps matching objects only and drops what became empty', () => {
    const listing = [
      o('Orders', 'table', 'app', 'public'),
      o('order_items', 'view', 'app', 'sales'),
      o('users', 'table', 'app', 'sales'),
      o('audit', 'table', 'log'),
    ]
    expect(outline(buildObjectTree(listing, 'ORDER'))).toEqual([
      'catalog app [app/-]',
      '  schema public [app/public]',
      '    category Tables [app/public]',
      '      table Orders [app/public]',
      '  schema sales [app/sales]',
      '    category Views [app/sales]',
      '      view order_items [app/sales]',
    ])
    expect(buildObjectTree(listing, 'zzz')).toEqual([])
  })

  it('does not change the listing it is given', () => {
    const listing = [o('b', 'table'), o('a', 'table')]
    buildObjectTree(listing)
    expect(listing.map((x) => x.name)).toEqual(['b', 'a'])
  })
})
