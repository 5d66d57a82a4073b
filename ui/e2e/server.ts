// A real tallwick-web on a temporary root, with a registered folder of real files and an
// `xdg-open` on PATH that records what it was asked to open. With `desktop`, the desktop program
// `tallwick` serves instead, on a data root of its own, with a `systemctl` on PATH that answers as
// a working user manager and records its calls.

import { spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

export interface TallwickServer {
  base: string
  root: string
  bin: string
  folder: string
  origin: string
  bootstrapUrl: string
  opened: () => string[]
  stop: () => Promise<void>
}

const buildDir = resolve(process.env.TALLWICK_BUILD_DIR ?? join(__dirname, '..', '..', 'build'))

async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer()
    probe.once('error', fail)
    probe.listen(0, '127.0.0.1', () => {
      const address = probe.address()
      const port = typeof address === 'object' && address ? address.port : 0
      probe.close(() => done(port))
    })
  })
}

// `prepare` runs on the root before the server starts (reports saved earlier, for example);
// `config` is added to the configuration file and `env` to the program's environment.
export async function startTallwick(
  files: Record<string, string>,
  prepare?: (root: string) => void,
  options: { desktop?: boolean; config?: string; env?: Record<string, string> } = {},
): Promise<TallwickServer> {
  const base = mkdtempSync(join(tmpdir(), 'tallwick-e2e-'))
  const root = options.desktop ? join(base, 'local', 'Tallwick') : join(base, 'root')
  const folder = join(base, '工作目录')
  const bin = join(base, 'bin')
  mkdirSync(join(root, '.daily-report'), { recursive: true })
  mkdirSync(bin)
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(join(folder, name, '..'), { recursive: true })
    writeFileSync(join(folder, name), content)
  }
  const configPath = options.desktop ? join(root, 'config', 'config.yaml') : join(root, 'config.yaml')
  mkdirSync(join(configPath, '..'), { recursive: true })
  writeFileSync(configPath, 'web:\n  auto_open: false\n' + (options.config ?? ''))
  writeFileSync(join(root, '.daily-report', 'folders.json'), JSON.stringify([{ id: '0a1b2c3d', name: '工作', path: folder }]))
  const openedLog = join(base, 'opened.log')
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`)
  chmodSync(join(bin, 'xdg-open'), 0o755)
  writeFileSync(
    join(bin, 'systemctl'),
    `#!/bin/sh\necho "$*" >> '${join(base, 'systemctl.log')}'\ncase "$*" in *show*) echo 'Wed 2026-12-16 07:30:00 CST';; esac\nexit 0\n`,
  )
  chmodSync(join(bin, 'systemctl'), 0o755)

  prepare?.(root)
  const port = await freePort()
  const child: ChildProcess = options.desktop
    ? spawn(join(buildDir, 'bin', 'tallwick'), [], {
        env: {
          ...process.env,
          PATH: `${bin}:${process.env.PATH}`,
          LOCALAPPDATA: join(base, 'local'),
          XDG_CONFIG_HOME: join(base, 'xdg'),
          DISPLAY: '',
          WAYLAND_DISPLAY: '',
        },
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    : spawn(join(buildDir, 'bin', 'tallwick-web'), ['--root', root, '--port', String(port), '--no-browser'], {
        env: { ...process.env, ...options.env, PATH: `${bin}:${process.env.PATH}` },
        stdio: ['ignore', 'pipe', 'pipe'],
      })
  const bootstrapUrl = await new Promise<string>((done, fail) => {
    let out = ''
    const timer = setTimeout(() => fail(new Error(`tallwick-web did not start: ${out}`)), 20_000)
    child.stdout?.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      const match = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/_desktop\/bootstrap\/[A-Za-z0-9_-]+)$/m)
      if (match) {
        clearTimeout(timer)
        done(match[1])
      }
    })
    child.once('exit', () => fail(new Error(`tallwick-web exited: ${out}`)))
  })
  return {
    base,
    root,
    bin,
    folder,
    origin: new URL(bootstrapUrl).origin,
    bootstrapUrl,
    opened: () => (existsSync(openedLog) ? readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []),
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once('exit', done))
        child.kill('SIGTERM')
        await exited
      }
      rmSync(base, { recursive: true, force: true })
    },
  }
}
