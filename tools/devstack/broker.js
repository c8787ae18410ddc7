#!/usr/bin/env node
// Local push broker for development and tests (aedes, plain MQTT on 127.0.0.1 only).
//
//   node broker.js [PORT] [--control PORT] [--redis PORT --node NAME]
//
// With --redis the broker is one node of a cluster: it shares messages with the other nodes through the
// Redis server on 127.0.0.1:PORT (aedes's Redis emitter) and keeps sessions and subscriptions there (its
// Redis persistence), so a push published on any node reaches the client on whichever node holds it.
// NAME is the node's broker id (distinct for each node of a cluster).
//
// PORT 0 (the default) lets the system choose. On start the broker prints the MQTT port as its first
// line on stdout and "control <port>" as its second; after that stdout carries only the answers to
// requests read from stdin, so a parent that never reads the pipe cannot stall the broker.
//
// Every connecting client is subscribed server-side to "push/<client id>" and to "push/all", as the
// production brokers do, so a client that never sends SUBSCRIBE still receives its pushes.
//
// Control interface: JSON lines on the control port (127.0.0.1), or on stdin; one JSON answer line per
// request. Requests:
//   {"cmd":"publish","client":ID | "topic":T, "payload":TEXT|OBJECT | "payloadBase64":B64, "qos":0|1,
//    "count":N}      publish N times (default 1); answers once the broker has handed all on
//   {"cmd":"drop","client":ID}        destroy that client's socket (no DISCONNECT, as a failing network would)
//   {"cmd":"dropAll"}                 destroy every client's socket, as a broker does to clients gone silent
//   {"cmd":"freeze"}                  stop reading every socket (no CONNACK, no PINGRESP); new connections wait
//   {"cmd":"resume"}                  read again
//   {"cmd":"clients"}                 the connected clients with their CONNECT fields
//   {"cmd":"connects"}                every CONNECT seen (the last 1000), in order
//   {"cmd":"connectTimes","from":I}   wall-clock milliseconds of every accepted connection from the I-th on
//                                     (the first 2 000 000), and "next", the index to ask from next time
//   {"cmd":"waitClient","client":ID,"timeoutMs":N}   answers once that client is connected and subscribed
//                                     (or times out)
//   {"cmd":"stop"}                    close every connection and exit
import net from 'node:net'
import readline from 'node:readline'
import { createRequire } from 'node:module'
import { Aedes } from 'aedes'

const require = createRequire(import.meta.url)

const BROADCAST_TOPIC = 'push/all'
const CLIENT_TOPIC_PREFIX = 'push/'
const MAX_CONNECT_HISTORY = 1000
const MAX_CONNECT_TIMES = 2000000

function parseArgs (argv) {
  const out = { port: 0, control: 0, redis: null, node: null }
  const positional = []
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--control') out.control = Number(argv[++i])
    else if (argv[i] === '--redis') out.redis = Number(argv[++i])
    else if (argv[i] === '--node') out.node = String(argv[++i])
    else positional.push(argv[i])
  }
  if (positional.length > 0) out.port = Number(positional[0])
  const ports = [out.port, out.control].concat(out.redis === null ? [] : [out.redis])
  const bad = ports.some((p) => !Number.isInteger(p) || p < 0 || p > 65535) || (out.redis === 0) ||
    ((out.redis === null) !== (out.node === null)) || out.node === ''
  if (bad) {
    process.stderr.write('usage: broker.js [PORT] [--control PORT] [--redis PORT --node NAME]\n')
    process.exit(2)
  }
  return out
}

// A topic level may not hold wildcards; a client id that does gets only the broadcast topic.
function ownTopic (clientId) {
  if (typeof clientId !== 'string' || clientId === '' || /[+#\u0000]/.test(clientId)) return null
  return CLIENT_TOPIC_PREFIX + clientId
}

function describeConnect (packet) {
  return {
    id: packet.clientId,
    protocolId: packet.protocolId,
    protocolVersion: packet.protocolVersion,
    clean: packet.clean,
    keepalive: packet.keepalive,
    hasUsername: packet.username !== undefined,
    username: packet.username === undefined ? null : String(packet.username),
    hasPassword: packet.password !== undefined,
    password: packet.password === undefined ? null : Buffer.from(packet.password).toString('utf8'),
    will: packet.will ? true : false
  }
}

async function main () {
  const args = parseArgs(process.argv.slice(2))
  let options = {}
  if (args.redis !== null) {
    const redis = { host: '127.0.0.1', port: args.redis }
    options = {
      id: args.node,
      // No ready check (INFO) on the emitter's connections: the emitter subscribes as soon as the connection
      // is up, and an INFO sent after those SUBSCRIBEs is refused in subscriber mode, which the Redis client
      // takes for a fatal error that ends the node (it happens when the client's own start-up commands are
      // slow, on a loaded machine). The server is local and holds no data set that it would be loading.
      mq: require('mqemitter-redis')({ ...redis, enableReadyCheck: false }),
      persistence: require('aedes-persistence-redis')(redis)
    }
  }
  const broker = await Aedes.createBroker(options)

  let frozen = false
  const waitingSockets = [] // accepted while frozen; handed to the broker on resume
  const sockets = new Set()
  const connectInfo = new Map() // client id -> CONNECT description of its current connection
  const connectHistory = []
  const connectTimes = [] // wall-clock ms of each accepted connection, for rates over time

  broker.preConnect = (client, packet, callback) => {
    const info = describeConnect(packet)
    connectHistory.push(info)
    if (connectHistory.length > MAX_CONNECT_HISTORY) connectHistory.shift()
    callback(null, true)
  }

  const subscribed = new WeakSet() // clients whose server-side subscriptions are in place
  broker.on('client', (client) => {
    const topics = [{ topic: BROADCAST_TOPIC, qos: 1 }]
    const own = ownTopic(client.id)
    if (own) topics.push({ topic: own, qos: 1 })
    client.subscribe(topics, () => { subscribed.add(client) })
  })
  broker.on('clientReady', (client) => {
    if (connectTimes.length < MAX_CONNECT_TIMES) connectTimes.push(Date.now())
    const last = [...connectHistory].reverse().find((c) => c.id === client.id)
    if (last) connectInfo.set(client.id, last)
  })
  broker.on('clientDisconnect', (client) => {
    if (broker.clients[client.id] === undefined) connectInfo.delete(client.id)
  })
  // Errors of single connections are part of what the tests do (dropped sockets); they end nothing else.
  broker.on('clientError', () => {})
  broker.on('connectionError', () => {})

  const server = net.createServer((socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => {})
    if (frozen) waitingSockets.push(socket)
    else broker.handle(socket)
  })
  server.on('error', (err) => {
    process.stderr.write(`broker: ${err.message}\n`)
    process.exit(1)
  })

  const connectedClients = () => Object.values(broker.clients).filter((c) => c.connected && !c.closed)

  function publish (req) {
    return new Promise((resolve) => {
      let topic = null
      if (typeof req.topic === 'string') topic = req.topic
      else if (typeof req.client === 'string') topic = ownTopic(req.client)
      if (!topic) return resolve({ ok: false, error: 'no topic or client' })
      let payload
      if (typeof req.payloadBase64 === 'string') payload = Buffer.from(req.payloadBase64, 'base64')
      else if (typeof req.payload === 'string') payload = Buffer.from(req.payload, 'utf8')
      else if (req.payload !== undefined) payload = Buffer.from(JSON.stringify(req.payload), 'utf8')
      else return resolve({ ok: false, error: 'no payload' })
      const qos = req.qos === 1 ? 1 : 0
      const count = Number.isInteger(req.count) && req.count > 0 ? req.count : 1
      let left = count
      let failed = null
      for (let i = 0; i < count; i++) {
        broker.publish({ cmd: 'publish', topic, payload, qos, retain: false }, (err) => {
          if (err) failed = err.message
          if (--left === 0) resolve(failed ? { ok: false, error: failed } : { ok: true, topic, count })
        })
      }
    })
  }

  function waitClient (req) {
    const deadline = Date.now() + (Number.isInteger(req.timeoutMs) ? req.timeoutMs : 10000)
    return new Promise((resolve) => {
      const check = () => {
        const c = broker.clients[req.client]
        if (c && c.connected && !c.closed && subscribed.has(c)) return resolve({ ok: true })
        if (Date.now() >= deadline) return resolve({ ok: false, error: 'timeout' })
        setTimeout(check, 5)
      }
      check()
    })
  }

  async function handleRequest (req) {
    switch (req.cmd) {
      case 'publish':
        return publish(req)
      case 'drop': {
        const c = broker.clients[req.client]
        if (!c || !c.conn) return { ok: false, error: 'no such client' }
        c.conn.destroy()
        return { ok: true }
      }
      case 'dropAll': {
        const all = Object.values(broker.clients).filter((c) => c.conn)
        for (const c of all) c.conn.destroy()
        return { ok: true, dropped: all.length }
      }
      case 'freeze':
        frozen = true
        for (const c of Object.values(broker.clients)) c.pause()
        return { ok: true }
      case 'resume':
        frozen = false
        for (const c of Object.values(broker.clients)) c.resume()
        while (waitingSockets.length > 0) {
          const s = waitingSockets.shift()
          if (!s.destroyed) broker.handle(s)
        }
        return { ok: true }
      case 'clients':
        return {
          ok: true,
          clients: connectedClients().map((c) => connectInfo.get(c.id) || { id: c.id })
        }
      case 'connects':
        return { ok: true, connects: connectHistory }
      case 'connectTimes': {
        const from = Number.isInteger(req.from) && req.from > 0 ? req.from : 0
        return { ok: true, times: connectTimes.slice(from), next: connectTimes.length }
      }
      case 'waitClient':
        return waitClient(req)
      case 'stop':
        setImmediate(shutdown)
        return { ok: true }
      default:
        return { ok: false, error: 'unknown command' }
    }
  }

  function serveLines (input, write) {
    // Requests of one channel are answered one after the other, in order.
    const rl = readline.createInterface({ input, crlfDelay: Infinity })
    let queue = Promise.resolve()
    rl.on('line', (line) => {
      if (line.trim() === '') return
      queue = queue.then(async () => {
        let answer
        try {
          answer = await handleRequest(JSON.parse(line))
        } catch (err) {
          answer = { ok: false, error: String(err && err.message ? err.message : err) }
        }
        write(JSON.stringify(answer) + '\n')
      })
    })
    rl.on('error', () => {})
  }

  const control = net.createServer((socket) => {
    socket.on('error', () => {})
    serveLines(socket, (text) => { if (!socket.destroyed) socket.write(text) })
  })
  control.on('error', (err) => {
    process.stderr.write(`broker control: ${err.message}\n`)
    process.exit(1)
  })

  function shutdown () {
    for (const s of sockets) s.destroy()
    control.close()
    server.close()
    broker.close(() => process.exit(0))
    setTimeout(() => process.exit(0), 1000).unref()
  }
  process.on('SIGTERM', shutdown)
  process.on('SIGINT', shutdown)

  await new Promise((resolve) => server.listen(args.port, '127.0.0.1', resolve))
  await new Promise((resolve) => control.listen(args.control, '127.0.0.1', resolve))
  process.stdout.write(`${server.address().port}\ncontrol ${control.address().port}\n`)

  // stdin is a second control channel for interactive use (answers on stdout); its end (e.g. /dev/null)
  // changes nothing.
  process.stdin.on('error', () => {})
  serveLines(process.stdin, (text) => process.stdout.write(text))
}

main().catch((err) => {
  process.stderr.write(`broker: ${err && err.stack ? err.stack : err}\n`)
  process.exit(1)
})
