// One action at a time on a screen: `busy` names the action under way (empty when none), and a
// failure shows the API's message.

import { ref } from 'vue'
import { useNotice } from './useNotice'

export function useBusyAction() {
  const busy = ref('')
  const notice = useNotice()
  async function run(name: string, action: () => Promise<void>) {
    busy.value = name
    try {
      await action()
    } catch (error) {
      notice.showError(error)
    } finally {
      busy.value = ''
    }
  }
  return { busy, run }
}
