// The shapes the JSON API answers with.

export type RunStatus = 'pending' | 'running' | 'success' | 'degraded' | 'failed' | 'recovery_required'
export type DeliveryState = 'pending' | 'sending' | 'sent' | 'failed' | 'absent'

export interface Run {
  run_id: string
  report_date: string
  trigger: string
  trigger_label: string
  status: RunStatus
  status_label: string
  stage: string
  stage_label: string
  degraded: boolean
  degraded_reason: string
  local_report_path: string
  report_saved: boolean
  output_status: { local: string; obsidian: string }
  error_code: string
  error_message: string
  duration_seconds: number
  stalled: boolean
  diagnostic_kind: 'working' | 'success' | 'degraded' | 'failed'
  diagnostic_title: string
  diagnostic_message: string
  created_at: string
  updated_at: string
  folder_count: number
  added: number
  modified: number
  deleted: number
  pending_count: number
  final_notification_state: DeliveryState
  final_notification_label: string
  final_notification_attempts: number
  failure_notification_state: DeliveryState
  failure_notification_label: string
  failure_notification_attempts: number
  progress_files?: number
  progress_bytes?: number
}

export interface AutomationStatus {
  status: 'ok'
  automation: { enabled: boolean; daily_time: string; timezone: string }
  latest_run: Run | null
  next_run: string
  notification_enabled: boolean
  notification_channel: 'wecom' | 'qq_email' | 'none'
}

export interface RunList {
  status: 'ok'
  runs: Run[]
}

export interface Accepted {
  status: 'accepted'
  status_label: string
  run_id: string
  report_date?: string
  created?: boolean
}

export interface ChangeItem {
  id: number
  status: 'added' | 'modified' | 'deleted'
  path: string
  project: string
  label: string
  category: string
  size: string
  modified: string
  recognition_state: string
  recognition_label: string
}

export type ScanAnswer =
  | { status: 'first_run'; message: string }
  | {
      status: 'ok'
      scan_token: string
      baseline_date: string | null
      summary: { added: number; modified: number; deleted: number }
      items: ChangeItem[]
      ai_status: 'ready' | 'fallback'
    }

export interface ReportTexts {
  work_summary: string
  key_progress: string
  decisions: string
  problems: string
  tomorrow_plan: string
}

export interface ConfirmAnswer {
  status: 'ok' | 'partial'
  code?: string
  message?: string
  diary_file: string
}

export interface ReportEntry {
  date: string
  path: string
  excerpt: string
}

export interface CalendarDay {
  date: string
  run_status: string
}

export interface ProjectOverview {
  project_id: string
  name: string
  description: string
  status: 'active' | 'paused' | 'archived'
  memory_count: number
  latest_report_date: string
  latest_memory_title: string
}

export interface Memory {
  id: string
  project_id: string
  title: string
  report_date: string
  created_at: string
}

export interface Dashboard {
  range: { kind: string; date_from: string; date_to: string; report_count: number; missing_dates: string[] }
  metrics: { outcome_count: number; active_project_count: number; active_day_count: number; follow_up_count: number }
  summary: string
  daily_outcomes: { date: string; weekday: string; outcome_count: number }[]
  projects: { name: string; outcome_count: number; share: number }[]
  key_outcomes: string[]
  progress: string[]
  risks: string[]
  next_steps: string[]
}

export interface ProviderStatus {
  configured: boolean
  source: 'encrypted' | 'environment' | 'none'
  provider: string
  model: string
  base_url: string
  key_masked: string
  presets: Record<string, { base_url: string; default_model: string }>
}

export interface ProviderSettings {
  provider: string
  model: string
  base_url: string
  api_key: string
}

export interface Folder {
  id: string
  name: string
  path: string
}

export interface Ok {
  status: 'ok'
  message?: string
  status_label?: string
}

export interface OutputSettings {
  local_enabled: boolean
  local_directory: string
  obsidian_enabled: boolean
  obsidian_vault: string
  obsidian_diary_path: string
}

export interface AutomationLastRun {
  status: '' | 'success' | 'partial' | 'failed' | 'skipped'
  trigger: '' | 'daily' | 'login'
  trigger_label: string
  status_label: string
  reason: string
  summary: string
  report_date: string
}

export interface AutomationSettings {
  status: 'ok'
  daily_time: string
  folder_ids: string[]
  folders: { id: string; name: string }[]
  daily_registered: boolean
  login_registered: boolean
  next_run: string
  last_run: AutomationLastRun
}

export interface AppStatus {
  status: 'ok'
  ai_enabled: boolean
  ai_model: string
  output_warning: string
  can_shutdown: boolean
}

export interface NotificationSecretStatus {
  status: 'ok'
  channel: 'wecom' | 'qq_email' | 'none'
  source: 'environment' | 'saved' | 'none'
  masked: string
  saved: boolean
}

export interface ReviewQuestion {
  id: string
  text: string
}

export interface Review {
  review_id: string
  kind: 'weekly' | 'monthly'
  kind_label: string
  period_start: string
  period_end: string
  status: 'questions' | 'degraded' | 'preview' | 'finalized'
  status_label: string
  source_count: number
  ai_used: boolean
  ai_calls: number
  summary: string
  highlights: string[]
  patterns: string[]
  questions: ReviewQuestion[]
  finalized: boolean
  needs_confirmation: boolean
  preview_markdown: string
  data_quality: { sufficient?: boolean; daily_count?: number; minimum_daily_count?: number; label?: string }
  obsidian_name: string
  created_at: string
  updated_at: string
}

export interface ReviewPeriodStatus {
  kind: 'weekly' | 'monthly'
  kind_label: string
  period_start: string
  period_end: string
  source_count: number
  minimum_source_count: number
  weekly_review_count: number
  sufficient: boolean
  quality_label: string
}

export type BriefKind = 'day' | 'week' | 'month' | 'custom'
export type BriefTemplate = 'compact' | 'full'

export interface BriefItem {
  item_id: string
  text: string
}

export interface BriefProjectGroup {
  project: string
  items: BriefItem[]
}

export interface BriefDayGroup {
  date: string
  items: BriefItem[]
}

export interface BriefDraft {
  draft_id: string
  revision: number
  kind: BriefKind
  template: BriefTemplate
  date_from: string
  date_to: string
  title: string
  summary: string
  key_outcomes: BriefItem[]
  project_outcomes: BriefProjectGroup[]
  progress: BriefItem[]
  decisions: BriefItem[]
  risks: BriefItem[]
  next_steps: BriefItem[]
  daily_details: BriefDayGroup[]
  coverage: { report_count: number; missing_dates: string[] }
  created_at: string
  updated_at: string
}

export type BriefSummary = Pick<
  BriefDraft,
  'draft_id' | 'kind' | 'template' | 'date_from' | 'date_to' | 'title' | 'revision' | 'updated_at'
>

export interface BriefBlock {
  kind: 'paragraph' | 'ordered_list' | 'bullet_list' | 'project_group' | 'daily_group'
  text?: string
  items?: string[]
  groups?: { label: string; items: string[] }[]
}

export interface BriefDocument {
  title: string
  subtitle: string
  metrics: { label: string; value: string }[]
  sections: { kind: string; title: string; blocks: BriefBlock[] }[]
  footer: string
  estimated_pages: number
  warnings: string[]
}

export interface BriefExport {
  export_id: string
  filename: string
  display_path: string
  format: 'pdf' | 'docx'
  download_url?: string
}

// What a person asks for when creating a brief: the members its kind needs.
export type BriefRequest =
  | { kind: 'day' | 'week'; template: BriefTemplate; date: string }
  | { kind: 'month'; template: BriefTemplate; month: string }
  | { kind: 'custom'; template: BriefTemplate; date_from: string; date_to: string }

export interface BriefProposal {
  proposal_id: string
  draft_id: string
  base_revision: number
  expires_in_seconds: number
  feedback: { focus: string[]; completeness: string[]; clarity: string[] }
  optimized: Pick<BriefDraft, 'summary' | 'key_outcomes' | 'progress' | 'decisions' | 'risks' | 'next_steps' | 'project_outcomes'>
  changed_fields: string[]
  fallback_fields: string[]
  dropped_items: { item_id: string; section: string; project?: string; text: string }[]
  unsent: { item_count: number; fields: string[] }
}

export type BriefUndoSnapshot = Partial<BriefProposal['optimized']>
