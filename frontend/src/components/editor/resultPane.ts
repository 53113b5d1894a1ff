// The result pane the query tab shows under its editor.
export { default as ResultPane } from './MinimalResultPane.vue'
