// Runs one test file with Node's test runner and fails when none of its tests ran: a file whose
// every suite is skipped where it is registered would otherwise report success for nothing.
// Usage: node tests/support/run-test-file.mjs <file> [node --test options...]
import { spawn } from "node:child_process";

const [file, ...options] = process.argv.slice(2);
if (!file) {
  console.error("usage: run-test-file.mjs <file> [options]");
  process.exit(2);
}
const child = spawn(process.execPath, ["--import", "tsx", "--test", "--test-reporter=tap", ...options, file], {
  stdio: ["ignore", "pipe", "inherit"],
});
let tail = "";
child.stdout.on("data", (chunk) => {
  process.stdout.write(chunk);
  // The summary comes last; keep enough of the output to read it.
  tail = (tail + chunk.toString()).slice(-4096);
});
child.on("close", (code, signal) => {
  if (signal) {
    console.error(`${file}: the test runner ended by ${signal}`);
    process.exit(1);
  }
  if (code !== 0) process.exit(code ?? 1);
  const passed = Number(/^# pass (\d+)$/m.exec(tail)?.[1] ?? "0");
  if (passed === 0) {
    console.error(`${file}: no test ran here (every test was skipped)`);
    process.exit(1);
  }
  process.exit(0);
});
