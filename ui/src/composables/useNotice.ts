// One notice line for the whole page: what an action did, or the API's message when it failed.

import { readonly, ref } from 'vue'
import { ApiError } from '../api/client'

export type NoticeKind = 'info' | 'success' | 'error'

const text = ref('')
const kind = ref<NoticeKind>('info')
let timer: ReturnType<typeof setTimeout> | undefined

function show(message: string, noticeKind: NoticeKind = 'info') {
  text.value = message
  kind.value = noticeKind
  if (timer) clearTimeout(timer)
  // Errors stay until the next action; confirmations fade.
  if (noticeKind !== 'error') timer = setTimeout(() => (text.value = ''), 6000)
}

function showError(error: unknown) {
  show(error instanceof ApiError ? error.message : '操作失败，请稍后重试。', 'error')
}

export function useNotice() {
  return { text: readonly(text), kind: readonly(kind), show, showError, clear: () => (text.value = '') }
}
