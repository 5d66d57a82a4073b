// Shared by the brief editors: new item ids in the form the server accepts ([A-Za-z0-9_-]{1,80}),
// and moving an entry within its list.

import type { BriefItem } from '../../api/types'

export function newItemId(): string {
  const bytes = new Uint8Array(6)
  crypto.getRandomValues(bytes)
  return `item-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`
}

export function newItem(): BriefItem {
  return { item_id: newItemId(), text: '' }
}

export function move<T>(list: T[], index: number, step: -1 | 1) {
  const target = index + step
  if (target < 0 || target >= list.length) return
  const [entry] = list.splice(index, 1)
  list.splice(target, 0, entry)
}
