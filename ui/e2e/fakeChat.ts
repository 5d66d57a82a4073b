// An OpenAI-compatible chat-completions peer on loopback for the browser tests: it answers each
// request with the content its handler returns and keeps every request body.

import { createServer, type Server } from 'node:http'

export interface FakeChat {
  baseUrl: string
  requests: string[]
  stop: () => Promise<void>
}

export async function startFakeChat(handler: (body: { messages: { role: string; content: string }[] }) => string): Promise<FakeChat> {
  const requests: string[] = []
  const server: Server = createServer((req, res) => {
    let body = ''
    req.on('data', (chunk: Buffer) => (body += chunk.toString()))
    req.on('end', () => {
      requests.push(body)
      const content = handler(JSON.parse(body))
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }))
    })
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    stop: () => new Promise((done) => server.close(() => done())),
  }
}
