// The list of a tab's side panel, read each time the panel is shown; a failed
// read is logged with `failure` and leaves the list as it was.
import { ref, watch, type Ref } from 'vue'

export function usePanelList<T>(show: () => boolean, read: () => Promise<T[]>, failure: string) {
  const items = ref([]) as Ref<T[]>
  const loading = ref(false)
  async function load() {
    loading.value = true
    try {
      items.value = await read()
    } catch (e) {
      console.error(failure, e)
    } finally {
      loading.value = false
    }
  }
  watch(
    show,
    (shown) => {
      if (shown) void load()
    },
    { immediate: true },
  )
  return { items, loading, load }
}
