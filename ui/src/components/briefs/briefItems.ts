// Shared by the brief screens: the sections' titles, new item ids in the form the server accepts
// ([A-Za-z0-9_-]{1,80}), and moving an entry within its list.

import type { BriefItem } from '../../api/types'

export const sectionTitles: Record<string, string> = {
  summary: '总体摘要',
  key_outcomes: '关键成果',
  project_outcomes: '分项目成果',
  progress: '关键进展',
  decisions: '沟通与决策',
  risks: '风险与阻塞',
  next_steps: '下一步',
  daily_details: '每日明细',
}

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
