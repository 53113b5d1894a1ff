// A small schema listing shared by the language-service tests.
import type { SchemaObject } from './scanners'

export const listing: SchemaObject[] = [
  { name: 'customer', objectType: 'table', columns: [{ name: 'id', dataType: 'int' }, { name: 'name', dataType: 'text' }] },
  {
    name: 'orders',
    objectType: 'table',
    columns: [
      { name: 'id', dataType: 'int' },
      { name: 'customer_id', dataType: 'int' },
      { name: 'total', dataType: 'numeric' },
    ],
  },
  { name: 'order_view', objectType: 'view', columns: [{ name: 'total', dataType: 'numeric' }] },
  { name: 'refresh_stats', objectType: 'procedure', columns: null },
  { name: 'empty_table', objectType: 'table', columns: [] },
]
