// The desktop window's bridge: present only inside the Tallwick window, where the page asks the
// program for native folder dialogs instead of having a path typed.

export interface ExportGrant {
  destination_id?: string
  display_path?: string
}

export interface DesktopBridge {
  choose_folder(): Promise<string>
  choose_export_folder(): Promise<ExportGrant>
}

export function desktopBridge(): DesktopBridge | null {
  const bridge = (window as unknown as { tallwick?: DesktopBridge }).tallwick
  return bridge && typeof bridge.choose_folder === 'function' ? bridge : null
}
