// Drives `murl mcp` with the official MCP SDK's client, as an agent host
// would: the SDK starts the server over stdio, checks every answer against
// its own schemas and each tool result against the tool's output schema.
//
//   node sdk_client_test.mjs <path of murl> [--emulator <wine>]
//
// With --emulator, murl is the Windows build, started through Wine; it is
// given its home as a Windows path (Wine's Z: drive is the Unix root).

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const murl = process.argv[2];
const emulator = process.argv[3] === "--emulator" ? process.argv[4] : null;
const root = mkdtempSync(join(tmpdir(), "kiv-mcp-test-"));
const home = join(root, "home");
const forMurl = (path) => (emulator ? "Z:" + path.replaceAll("/", "\\") : path);
const env = { ...process.env, KIV_HOME: forMurl(home), USERPROFILE: forMurl(root), NO_COLOR: "1" };
// The command and arguments that start murl with these arguments.
const murlCommand = (args) => (emulator ? [emulator, [murl, ...args]] : [murl, args]);
const startMurl = (args) => spawn(...murlCommand(args), { env, cwd: root });

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAILED ${name}: ${e.stack || e}`);
  }
}

function until(predicate, ms) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const look = () => {
      if (predicate()) return resolve();
      if (Date.now() - start > ms) return reject(new Error("timed out"));
      setTimeout(look, 20);
    };
    look();
  });
}

const listener = startMurl(["poll", "alice", "listen"]);
let listenerOut = "";
listener.stdout.on("data", (d) => (listenerOut += d));

const client = new Client({ name: "kiv-test-host", version: "1.0.0" });
const [command, args] = murlCommand(["mcp", "--as", "bob"]);
const transport = new StdioClientTransport({ command, args, env, cwd: root, stderr: "pipe" });

try {
  await client.connect(transport);
  // Listening once its endpoint is registered and its agent marked idle.
  await until(() => existsSync(join(home, "murlery", "alice", ".idle-ready")), 10000);

  await check("lists the six tools with their schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [
      "cancel_alarm", "list_alarms", "list_listeners", "peek_messages", "send_message", "set_alarm",
    ]);
    for (const t of tools) assert.equal(t.inputSchema.type, "object", t.name);
  });

  await check("a message reaches the running listener from the --as id", async () => {
    const args = { to: "alice", body: "hello over mcp", message_id: "mcp-retry-1" };
    const result = await client.callTool({ name: "send_message", arguments: args });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.structuredContent.outcome, "delivered");
    assert.equal(result.structuredContent.id, "mcp-retry-1");
    const line = '<EVENT type="msg" from="bob">hello over mcp</EVENT>';
    await until(() => listenerOut.includes(line), 10000);
    // A retry with the same id is printed once.
    const again = await client.callTool({ name: "send_message", arguments: args });
    assert.equal(again.isError, false, JSON.stringify(again));
    // Waiting for the print, as an agent that needs to know it was read does.
    const marker = await client.callTool({
      name: "send_message", arguments: { to: "alice", body: "after the retry", wait_seconds: 20 },
    });
    assert.equal(marker.isError, false, JSON.stringify(marker));
    assert.equal(marker.structuredContent.printed, true, JSON.stringify(marker));
    assert.ok(listenerOut.includes(">after the retry<"), listenerOut);
    assert.equal(listenerOut.split(line).length - 1, 1, listenerOut);
  });

  await check("an alarm is set, listed and cancelled by its id", async () => {
    const set = await client.callTool({ name: "set_alarm", arguments: { id: "alice", when: "1h", message: "stretch" } });
    assert.equal(set.isError, false, JSON.stringify(set));
    const alarmId = set.structuredContent.id;
    const listed = await client.callTool({ name: "list_alarms", arguments: { id: "alice" } });
    assert.deepEqual(listed.structuredContent.alarms.map((a) => [a.id, a.message]), [[alarmId, "stretch"]]);
    const cancelled = await client.callTool({ name: "cancel_alarm", arguments: { id: "alice", alarm_id: alarmId } });
    assert.equal(cancelled.isError, false, JSON.stringify(cancelled));
    assert.equal(cancelled.structuredContent.cancelled.length, 1);
    const after = await client.callTool({ name: "list_alarms", arguments: { id: "alice" } });
    assert.deepEqual(after.structuredContent.alarms, []);
  });

  await check("a recurring alarm is set with its rule and cancelled by its id", async () => {
    const set = await client.callTool({ name: "set_alarm", arguments: { id: "alice", message: "drink", every: "2h" } });
    assert.equal(set.isError, false, JSON.stringify(set));
    assert.equal(set.structuredContent.every, 7200, JSON.stringify(set));
    const cancelled = await client.callTool({ name: "cancel_alarm", arguments: { id: "alice", alarm_id: set.structuredContent.id } });
    assert.equal(cancelled.structuredContent.cancelled.length, 1, JSON.stringify(cancelled));
  });

  await check("a bad id is a tool error in the command line's words, and the session goes on", async () => {
    const result = await client.callTool({ name: "send_message", arguments: { to: "../x", body: "hi" } });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /^murl send: invalid recipient id/);
    const listeners = await client.callTool({ name: "list_listeners", arguments: {} });
    assert.equal(listeners.isError, false, JSON.stringify(listeners));
    assert.ok(listeners.structuredContent.listeners.some((l) => l.id === "alice"), JSON.stringify(listeners));
  });
} catch (e) {
  failed++;
  console.log(`FAILED set-up: ${e.stack || e}`);
} finally {
  await client.close().catch(() => {});
  const stopped = startMurl(["stop", "alice"]);
  await new Promise((resolve) => stopped.on("exit", resolve));
  await new Promise((resolve) => (listener.exitCode !== null ? resolve() : listener.on("exit", resolve)));
  rmSync(root, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
