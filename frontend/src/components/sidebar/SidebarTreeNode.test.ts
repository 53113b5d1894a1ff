import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { buildObjectTree } from './objectTree'
import SidebarTreeNode from './SidebarTreeNode.vue'

const tree = buildObjectTree([
  { name: 'users', objectType: 'table', catalog: 'app', schema: 'public' },
  { name: 'active', objectType: 'view', catalog: 'app', schema: 'public' },
  { name: 'total', objectType: 'function', catalog: 'app', schema: 'public' },
])

function mountTree() {
  return mount(SidebarTreeNode, { props: { node: tree[0], level: 0, connectionId: 'c1' } })
}
const rowOf = (w: ReturnType<typeof mountTree>, id: string) => w.find(`[data-node-id="${id}"] > .tree-row`)

describe('SidebarTreeNode', () => {
  it('expands on click and raises open-list for catalogs, schemas and the listing categories', async () => {
    const w = mountTree()
    expect(w.findAll('.tree-row')).toHaveLength(1)
    await rowOf(w, 'catalog-app').trigger('click')
    await rowOf(w, 'schema-app-public').trigger('click')
    expect(w.findAll('.tree-row').map((r) => r.text())).toEqual(['app', 'public', 'Tables', 'Views', 'Functions'])
    expect(rowOf(w, 'schema-app-public').attributes('style')).toContain('padding-left: 20px')
    await rowOf(w, 'cat-schema-app-public-Tables').trigger('click')
    await rowOf(w, 'cat-schema-app-public-Views').trigger('click')
    await rowOf(w, 'cat-schema-app-public-Functions').trigger('click')
    const lists = w.emitted('open-list')!.map(([n]) => (n as { id: string }).id)
    // "Views" opens no list.
    expect(lists).toEqual(['catalog-app', 'schema-app-public', 'cat-schema-app-public-Tables', 'cat-schema-app-public-Functions'])
  })

  it('raises object-click for objects with their place, and the menu on right-click', async () => {
    const w = mountTree()
    for (const id of ['catalog-app', 'schema-app-public', 'cat-schema-app-public-Tables', 'cat-schema-app-public-Functions']) {
      await rowOf(w, id).trigger('click')
    }
    const table = rowOf(w, 'obj-cat-schema-app-public-Tables-users')
    expect(table.attributes('title')).toBe('users')
    await table.trigger('click')
    await rowOf(w, 'obj-cat-schema-app-public-Functions-total').trigger('click')
    expect(w.emitted('object-click')).toEqual([
      [{ name: 'users', objectType: 'table', catalog: 'app', schema: 'public' }],
      [{ name: 'total', objectType: 'function', catalog: 'app', schema: 'public' }],
    ])
    await table.trigger('contextmenu')
    const [[menu]] = w.emitted('node-context-menu') as unknown as [[{ node: { id: string }; connectionId: string }]]
    expect([menu.node.id, menu.connectionId]).toEqual(['obj-cat-schema-app-public-Tables-users', 'c1'])
  })

  it('keeps a node open while a rebuilt tree still holds its id', async () => {
    const w = mountTree()
    await rowOf(w, 'catalog-app').trigger('click')
    const rebuilt = buildObjectTree([{ name: 'users', objectType: 'table', catalog: 'app', schema: 'public' }])
    await w.setProps({ node: rebuilt[0] })
    expect(rowOf(w, 'schema-app-public').exists()).toBe(true)
  })
})
