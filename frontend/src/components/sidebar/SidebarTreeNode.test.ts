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

describe('SidebarTreeNode from the keyboard', () => {
  const focusedId = () => document.activeElement?.getAttribute('data-node-id')
  const key = async (w: ReturnType<typeof mountTree>, k: string) => {
    const id = focusedId()
    await w.find(`[data-node-id="${id}"]`).trigger('keydown', { key: k })
  }

  it('walks the tree as a WAI-ARIA tree: Right opens and enters, Left closes and climbs, Up and Down move', async () => {
    const w = mount(SidebarTreeNode, { props: { node: tree[0], level: 0, connectionId: 'c1' }, attachTo: document.body })
    const top = w.find('[data-node-id="catalog-app"]')
    expect([top.attributes('role'), top.attributes('aria-level'), top.attributes('aria-expanded'), top.attributes('tabindex')]).toEqual(['treeitem', '1', 'false', '0'])
    ;(top.element as HTMLElement).focus()
    const steps: [string, string, string | undefined][] = [
      // key, focused node after it, its aria-expanded
      ['ArrowRight', 'catalog-app', 'true'],
      ['ArrowRight', 'schema-app-public', 'false'],
      ['ArrowRight', 'schema-app-public', 'true'],
      ['ArrowDown', 'cat-schema-app-public-Tables', 'false'],
      ['End', 'cat-schema-app-public-Functions', 'false'],
      ['ArrowUp', 'cat-schema-app-public-Views', 'false'],
      ['ArrowLeft', 'schema-app-public', 'true'],
      ['ArrowLeft', 'schema-app-public', 'false'],
      ['ArrowLeft', 'catalog-app', 'true'],
      ['Home', 'catalog-app', 'true'],
    ]
    for (const [k, id, expanded] of steps) {
      await key(w, k)
      expect([k, focusedId(), w.find(`[data-node-id="${id}"]`).attributes('aria-expanded')]).toEqual([k, id, expanded])
    }
    // Only the top node takes Tab; the others are reached by the arrows.
    expect(w.findAll('[role="treeitem"][tabindex="0"]').map((n) => n.attributes('data-node-id'))).toEqual(['catalog-app'])
    w.unmount()
  })

  it('Enter acts as a click: it opens the table', async () => {
    const w = mount(SidebarTreeNode, { props: { node: tree[0], level: 0, connectionId: 'c1' }, attachTo: document.body })
    ;(w.find('[data-node-id="catalog-app"]').element as HTMLElement).focus()
    for (const k of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight']) await key(w, k)
    expect(focusedId()).toBe('obj-cat-schema-app-public-Tables-users')
    await key(w, 'Enter')
    expect(w.emitted('object-click')).toEqual([[{ name: 'users', objectType: 'table', catalog: 'app', schema: 'public' }]])
    w.unmount()
  })
})
