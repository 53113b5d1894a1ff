// The object tree of one connection, built from its schema listing:
// catalog → optional schema → category ("Tables", "Views", …) → object.

// The fields of a listed schema object the tree reads.
export interface ListedObject {
  name: string
  objectType: string
  schema?: string | null
  catalog?: string | null
}

export interface ObjectTreeNode {
  // Stable between rebuilds, so a node keeps its expanded flag.
  id: string
  name: string
  type: string
  catalog: string | null
  schema?: string
  children?: ObjectTreeNode[]
}

// The key of objects without a catalog (SQLite, MongoDB).
export const DEFAULT_CATALOG = 'Default'

const CATEGORY_RANK: Record<string, number> = { Tables: 0, Views: 1, Procedures: 2, Functions: 3 }

// One collator for the whole build: listings can hold many thousand objects.
const collator = new Intl.Collator()
const byName = (a: { name: string }, b: { name: string }) => collator.compare(a.name, b.name)

function categoryName(objectType: string): string {
  const plural = `${objectType}s`
  return plural.charAt(0).toUpperCase() + plural.slice(1)
}

function rank(name: string): number {
  return CATEGORY_RANK[name] ?? 99
}

// Schemas first (by name), then categories (by rank, then name); the
// objects of a category keep the order of the sorted listing.
function orderChildren(node: ObjectTreeNode) {
  if (!node.children || node.type === 'category') return
  const schemas = node.children.filter((c) => c.type === 'schema').sort(byName)
  const categories = node.children
    .filter((c) => c.type === 'category')
    .sort((a, b) => rank(a.name) - rank(b.name) || collator.compare(a.name, b.name))
  node.children = [...schemas, ...categories]
  for (const child of node.children) orderChildren(child)
}

export function buildObjectTree(listing: readonly ListedObject[], quickFind = ''): ObjectTreeNode[] {
  let objects = [...listing].sort(byName)
  const needle = quickFind.toLowerCase()
  if (needle) objects = objects.filter((o) => o.name.toLowerCase().includes(needle))

  const catalogs = new Map<string, ObjectTreeNode>()
  // Children of a node by name, so each parent finds its schema or category once.
  const index = new Map<ObjectTreeNode, Map<string, ObjectTreeNode>>()
  const childOf = (parent: ObjectTreeNode, key: string, make: () => ObjectTreeNode) => {
    let byKey = index.get(parent)
    if (!byKey) index.set(parent, (byKey = new Map()))
    let child = byKey.get(key)
    if (!child) {
      child = make()
      byKey.set(key, child)
      parent.children!.push(child)
    }
    return child
  }

  for (const object of objects) {
    if (!object.objectType) continue
    const catalog = object.catalog || null
    const key = catalog ?? DEFAULT_CATALOG
    let parent = catalogs.get(key)
    if (!parent) {
      parent = { id: `catalog-${key}`, name: key, type: 'catalog', catalog, children: [] }
      catalogs.set(key, parent)
    }
    const schema = object.schema
    if (schema) {
      parent = childOf(parent, `schema:${schema}`, () => ({
        id: `schema-${key}-${schema}`,
        name: schema,
        type: 'schema',
        catalog,
        schema,
        children: [],
      }))
    }
    const owner = parent
    const category = categoryName(object.objectType)
    const categoryNode = childOf(owner, `category:${category}`, () => withSchema(owner, {
      id: `cat-${owner.id}-${category}`,
      name: category,
      type: 'category',
      catalog: owner.catalog,
      children: [],
    }))
    categoryNode.children!.push(withSchema(categoryNode, {
      id: `obj-${categoryNode.id}-${object.name}`,
      name: object.name,
      type: object.objectType,
      catalog: categoryNode.catalog,
    }))
  }

  const top = [...catalogs.values()].sort(byName)
  for (const node of top) orderChildren(node)
  return top
}

// Nodes directly under a catalog have no schema key at all.
function withSchema(parent: ObjectTreeNode, node: ObjectTreeNode): ObjectTreeNode {
  if (parent.schema !== undefined) node.schema = parent.schema
  return node
}
