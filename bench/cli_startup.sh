#!/usr/bin/env bash
# Whole-command cost of the command line beside jq, interleaved round by round in the same minutes: CPU time
# (user + system of the program and of every process it waits for) and peak memory (max RSS of the largest of
# them), read from wait4's resource usage. Prints the median of each over the rounds.
#
#   bench/cli_startup.sh [ROUNDS]        (LARKSPAN_BIN picks the program; default build/larkspan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${LARKSPAN_BIN:-$root/build/larkspan}
rounds=${1:-30}
[[ -x $bin ]] || { echo "no program at $bin" >&2; exit 1; }
command -v jq >/dev/null 2>&1 || echo "jq is not installed: timing larkspan alone" >&2

exec python3 - "$bin" "$rounds" <<'EOF'
import os, shutil, statistics, subprocess, sys

binary, rounds = sys.argv[1], int(sys.argv[2])
# name, argument list, standard input
cases = [
    ("larkspan op base64.encode", [binary, "op", "base64.encode", '{"text":"hi"}'], b""),
    ("echo hi | larkspan run official.base64", [binary, "run", "official.base64", "--output", "output"], b"hi\n"),
]
if shutil.which("jq"):
    cases.append(("jq -rn '\"hi\"|@base64'", ["jq", "-rn", '"hi"|@base64'], b""))

def run(argv, stdin):
    read_in, write_in = os.pipe()
    read_out, write_out = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(read_in, 0)
        os.dup2(write_out, 1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        for fd in (read_in, write_in, read_out, write_out, devnull):
            os.close(fd)
        os.execvp(argv[0], argv)
    os.close(read_in)
    os.close(write_out)
    os.write(write_in, stdin)
    os.close(write_in)
    chunks = []
    while True:
        chunk = os.read(read_out, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_out)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return b"".join(chunks), (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss

results = {name: ([], [], b"") for name, _, _ in cases}
for _ in range(rounds):
    for name, argv, stdin in cases:
        out, cpu, rss = run(argv, stdin)
        cpus, rsss, _ = results[name]
        cpus.append(cpu)
        rsss.append(rss)
        results[name] = (cpus, rsss, out)

print(f"rounds: {rounds}   load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"{'command':42} {'median CPU':>11} {'median max RSS':>15}   output")
for name, (cpus, rsss, out) in results.items():
    print(f"{name:42} {statistics.median(cpus):8.1f} ms {statistics.median(rsss) / 1024:11.1f} MiB   {out.decode()[:20].strip()}")
EOF
