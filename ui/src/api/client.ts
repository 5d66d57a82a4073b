// The one client of the JSON API: same origin, JSON bodies, and every failure as an ApiError that
// carries the server's own message.

import type {
  Accepted,
  AutomationStatus,
  CalendarDay,
  ConfirmAnswer,
  Folder,
  Memory,
  Ok,
  ProjectOverview,
  ReportEntry,
  ReportTexts,
  RunList,
  ScanAnswer,
  Dashboard,
  ProviderSettings,
  ProviderStatus,
  AppStatus,
  AutomationSettings,
  OutputSettings,
  NotificationSecretStatus,
  Review,
  ReviewPeriodStatus,
  BriefDocument,
  BriefDraft,
  BriefExport,
  BriefProposal,
  BriefUndoSnapshot,
  BriefRequest,
  BriefSummary,
} from './types'

export class ApiError extends Error {
  constructor(
    message: string,
    readonly code: string,
    readonly status: number,
  ) {
    super(message)
  }
}

const sessionMessages: Record<string, string> = {
  desktop_session_required: '会话已失效，请从启动 Tallwick 时显示的地址重新打开页面。',
  origin_rejected: '请求来源不受信任',
}

async function request<T>(
  method: 'GET' | 'POST' | 'DELETE' | 'PATCH' | 'PUT',
  path: string,
  body?: object,
): Promise<T> {
  let response: Response
  try {
    response = await fetch(path, {
      method,
      credentials: 'same-origin',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
  } catch {
    throw new ApiError('无法连接 Tallwick 服务，请确认服务仍在运行。', 'network_error', 0)
  }
  let payload: unknown = null
  try {
    payload = await response.json()
  } catch {
    payload = null
  }
  if (!response.ok) {
    const envelope = (payload ?? {}) as { code?: string; message?: string }
    const code = envelope.code ?? 'http_error'
    const message = envelope.message ?? sessionMessages[code] ?? `请求失败（${response.status}），请稍后重试。`
    throw new ApiError(message, code, response.status)
  }
  return payload as T
}

export const api = {
  automationStatus: () => request<AutomationStatus>('GET', '/api/automation/status'),
  runs: (limit = 30) => request<RunList>('GET', `/api/automation/runs?limit=${limit}`),
  startRun: () => request<Accepted>('POST', '/api/automation/run', {}),
  retryRun: (runId: string) => request<Accepted>('POST', `/api/automation/runs/${encodeURIComponent(runId)}/retry`, {}),
  retryNotification: (runId: string, kind: 'final' | 'failure') =>
    request<Accepted>('POST', `/api/automation/runs/${encodeURIComponent(runId)}/notification/retry`, { kind }),
  testNotification: () => request<Ok>('POST', '/api/automation/notification/test', {}),
  openReport: (runId: string) => request<Ok>('POST', `/api/automation/runs/${encodeURIComponent(runId)}/open`, {}),
  shutdown: () => request<Ok>('POST', '/api/shutdown', {}),
  folders: () => request<{ status: 'ok'; folders: Folder[] }>('GET', '/api/folders'),
  addFolder: (name: string, path: string) => request<{ status: 'ok'; folder: Folder }>('POST', '/api/folders', { name, path }),
  removeFolder: (id: string) => request<Ok>('DELETE', `/api/folders/${encodeURIComponent(id)}`, {}),
  scan: (folderId: string) => request<ScanAnswer>('POST', `/api/scan/${encodeURIComponent(folderId)}`, {}),
  generate: (token: string, items: { id: number; user_note: string; ignored: boolean }[], notes: ReportTexts) =>
    request<{ status: 'ok'; preview: string }>('POST', '/api/generate', { scan_token: token, items, extra_notes: notes }),
  reports: (filters: { q?: string; project?: string; from?: string; to?: string; limit?: number }) => {
    const query = new URLSearchParams()
    for (const [key, value] of Object.entries(filters)) if (value) query.set(key, String(value))
    return request<{ status: 'ok'; reports: ReportEntry[] }>('GET', `/api/reports?${query}`)
  },
  calendar: (month: string) =>
    request<{ status: 'ok'; days: CalendarDay[] }>('GET', `/api/reports/calendar?month=${encodeURIComponent(month)}`),
  report: (date: string) =>
    request<{
      status: 'ok'
      date: string
      markdown: string
      file_changes: { status: string; path: string; label: string }[]
    }>('GET', `/api/reports/${date}`),
  openReportFile: (date: string) => request<Ok>('POST', `/api/reports/${date}/open`, {}),
  outcomes: (range: string, anchor: string) =>
    request<{ status: 'ok'; dashboard: Dashboard }>(
      'GET',
      `/api/outcomes?${new URLSearchParams(anchor ? { range, anchor } : { range })}`,
    ),
  status: () => request<AppStatus>('GET', '/api/status'),
  outputSettings: () => request<OutputSettings & Ok>('GET', '/api/output/settings'),
  saveOutputSettings: (settings: OutputSettings) => request<OutputSettings & Ok>('PUT', '/api/output/settings', settings),
  automationSettings: () => request<AutomationSettings>('GET', '/api/automation/settings'),
  saveAutomationSettings: (daily_time: string, folder_ids: string[]) =>
    request<AutomationSettings>('PUT', '/api/automation/settings', { daily_time, folder_ids }),
  disableAutomation: () => request<AutomationSettings>('DELETE', '/api/automation/settings'),
  testAutomation: () => request<{ status: 'accepted'; run_id: string }>('POST', '/api/automation/test', {}),
  notificationSecret: () => request<NotificationSecretStatus>('GET', '/api/notification/secret'),
  testNotificationSecret: (secret: string) => request<Ok>('POST', '/api/notification/secret/test', { secret }),
  saveNotificationSecret: (secret: string) => request<NotificationSecretStatus>('PUT', '/api/notification/secret', { secret }),
  reviews: () => request<{ status: 'ok'; reviews: Review[] }>('GET', '/api/reviews?limit=50'),
  reviewStatus: () =>
    request<{ status: 'ok'; enabled: boolean; periods: { weekly: ReviewPeriodStatus; monthly: ReviewPeriodStatus } }>(
      'GET',
      '/api/reviews/status',
    ),
  prepareReview: (kind: 'weekly' | 'monthly') => request<{ status: 'ok'; review: Review }>('POST', '/api/reviews/prepare', { kind }),
  finalizeReview: (id: string, answers: Record<string, string>) =>
    request<{ status: 'ok'; review: Review }>('POST', `/api/reviews/${encodeURIComponent(id)}/finalize`, { answers }),
  confirmReview: (id: string, markdown: string) =>
    request<{ status: 'ok'; review: Review }>('POST', `/api/reviews/${encodeURIComponent(id)}/confirm`, { markdown }),
  openReview: (id: string) => request<Ok>('POST', `/api/reviews/${encodeURIComponent(id)}/open`, {}),
  briefs: () => request<{ status: 'ok'; drafts: BriefSummary[] }>('GET', '/api/briefs?limit=50'),
  createBrief: (body: BriefRequest) => request<{ status: 'ok'; draft: BriefDraft }>('POST', '/api/briefs', body),
  brief: (id: string) => request<{ status: 'ok'; draft: BriefDraft }>('GET', `/api/briefs/${encodeURIComponent(id)}`),
  saveBrief: (id: string, patch: Partial<BriefDraft> & { revision: number }) =>
    request<{ status: 'ok'; draft: BriefDraft }>('PATCH', `/api/briefs/${encodeURIComponent(id)}`, patch),
  rebuildBrief: (id: string, revision: number) =>
    request<{ status: 'ok'; draft: BriefDraft }>('POST', `/api/briefs/${encodeURIComponent(id)}/rebuild`, {
      confirm: true,
      revision,
    }),
  previewBrief: (id: string) =>
    request<{ status: 'ok'; document: BriefDocument; warnings: string[] }>('GET', `/api/briefs/${encodeURIComponent(id)}/preview`),
  exportBrief: (id: string, format: 'pdf' | 'docx', destinationId?: string) =>
    request<{ status: 'ok'; export: BriefExport }>(
      'POST',
      `/api/briefs/${encodeURIComponent(id)}/export`,
      destinationId === undefined ? { format } : { format, destination_id: destinationId },
    ),
  optimizeBrief: (id: string, revision: number) =>
    request<{ status: 'ok'; proposal: BriefProposal }>('POST', `/api/briefs/${encodeURIComponent(id)}/ai-optimize`, { revision }),
  applyBriefProposal: (id: string, proposalId: string, revision: number) =>
    request<{ status: 'ok'; draft: BriefDraft; undo_snapshot: BriefUndoSnapshot }>(
      'POST',
      `/api/briefs/${encodeURIComponent(id)}/ai-optimize/apply`,
      { proposal_id: proposalId, revision },
    ),
  openBriefExport: (id: string, exportId: string, reveal = false) =>
    request<Ok>('POST', `/api/briefs/${encodeURIComponent(id)}/${reveal ? 'reveal' : 'open'}`, { export_id: exportId }),
  aiSettings: () => request<ProviderStatus>('GET', '/api/ai/settings'),
  testAiSettings: (settings: ProviderSettings) => request<Ok>('POST', '/api/ai/settings/test', settings),
  saveAiSettings: (settings: ProviderSettings) => request<ProviderStatus>('PUT', '/api/ai/settings', settings),
  deleteAiSettings: () => request<ProviderStatus>('DELETE', '/api/ai/settings'),
  projects: () => request<{ status: 'ok'; projects: ProjectOverview[] }>('GET', '/api/projects'),
  projectArchive: (id: string) =>
    request<{ status: 'ok'; archives: { relative_path: string; file_type: string; summary: string; status: string }[] }>(
      'GET',
      `/api/projects/${encodeURIComponent(id)}/archive?limit=50`,
    ),
  updateProject: (id: string, fields: { name?: string; description?: string; status?: string }) =>
    request<{ status: 'ok' }>('PATCH', `/api/projects/${encodeURIComponent(id)}`, fields),
  searchMemories: (q: string, projectId: string) => {
    const query = new URLSearchParams({ q, limit: '50' })
    if (projectId) query.set('project_id', projectId)
    return request<{ status: 'ok'; memories: Memory[] }>('GET', `/api/memories/search?${query}`)
  },
  confirm: (token: string, replace = false) =>
    request<ConfirmAnswer>('POST', '/api/confirm_write', { scan_token: token, replace }),
}
