#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots the emulated board of OUT_DIR (scripts/board-image.sh) under qemu-system-mips and
# checks it from its console: the ready line, tempquery with no controller on its line, both
# uciexport builds and the uci tool on the example configuration, the status page inside and
# through the forwarded port, a real one-second sleep, and the power-off that ends qemu once
# the console's shell exits. The other two UARTs lead nowhere and the network reaches nothing.
# Prints each check and the boot time; the console's transcript goes to build-board/.
#   scripts/board-boot-check.sh OUT_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo qemu-system-mips curl >&2
mkdir -p build-board
transcript=$PWD/build-board/boot-check.log

# A port of the loopback address that nothing listens on, for the web server's forward.
port=""
for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || { echo "board-boot-check: no free port found" >&2; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { printf '%d.%02d' $(($1 / 1000)) $(($1 % 1000 / 10)); }
failed=0
check() { # 0 when it holds, then the description
    if [ "$1" -eq 0 ]; then echo "ok    $2"; else echo "FAIL  $2"; failed=1; fi
}

# malta's option ROMs (x86 network boot code, VGA BIOS) mean nothing to a MIPS guest and come in
# packages of their own: no VGA, and the network card without its ROM.
started=$(now_ms)
coproc board {
    exec qemu-system-mips -M malta -cpu 24Kc -m 128 -kernel "$out/vmlinux" \
        -initrd "$out/initramfs.cpio.gz" -append console=ttyS0 -display none -vga none \
        -monitor none -serial stdio -serial null -serial null -no-reboot \
        -global pcnet.romfile= \
        -nic "user,model=pcnet,restrict=on,hostfwd=tcp:127.0.0.1:$port-:80" 2>&1
}
# shellcheck disable=SC2154 # board_PID: set by coproc
qemu=$board_PID
# bash forgets a coprocess's descriptors when it ends; these copies outlive it.
exec {from_board}<&"${board[0]}" {to_board}>&"${board[1]}"
trap 'kill "$qemu" 2>/dev/null || true' EXIT
: >"$transcript"

lines=()
read_until() { # extended regex, seconds: the console's lines up to the first that matches
    local deadline=$(($(now_ms) + $2 * 1000)) line left
    lines=()
    while :; do
        left=$(((deadline - $(now_ms)) / 1000))
        [ "$left" -gt 0 ] || return 1
        IFS= read -r -t "$left" line <&"$from_board" || return 1
        line=${line%$'\r'}
        printf '%s\n' "$line" >>"$transcript"
        lines+=("$line")
        [[ $line =~ $1 ]] && return 0
    done
}
count=0
run() { # command, seconds: its output lines in $output, its status in $status
    count=$((count + 1))
    # The marker is quoted in what is sent, so an echo of the command line never matches it.
    printf '%s; echo "@@%d@@ $?"\n' "$1" "$count" >&"$to_board"
    output=()
    status=255
    read_until "^@@$count@@ ([0-9]+)\$" "$2" || return 0
    status=${BASH_REMATCH[1]}
    output=("${lines[@]:0:${#lines[@]}-1}")
}

if ! read_until '^board: ready ([0-9.]+)$' 60; then
    check 1 "board: ready within 60 s"
    tail -n 20 "$transcript"
    exit 1
fi
check 0 "board: ready after $(seconds $(($(now_ms) - started))) s (guest uptime ${BASH_REMATCH[1]} s)"
# No echo, no prompt: the console then carries only what the commands print.
run 'stty -echo; PS1=' 10

started=$(now_ms)
run tempquery 30
took=$(($(now_ms) - started))
last=""
[ ${#output[@]} -eq 0 ] || last=${output[-1]}
ok=0
[[ $last == ERROR && $took -lt 15000 ]] || ok=1
check $ok "tempquery without a controller ends with ERROR after $(seconds "$took") s"

for program in uciexport uciexport-own; do
    run "$program 'system.@system[0].hostname' h" 10
    ok=0
    [[ $status == 0 && ${output[*]} == 'var h = "garden-gate";' ]] || ok=1
    check $ok "$program prints: ${output[*]}"
done
run "uci get 'system.@system[0].hostname'" 10
ok=0
[[ $status == 0 && ${output[*]} == garden-gate ]] || ok=1
check $ok "uci get prints: ${output[*]}"

run 'wget -q -O - http://127.0.0.1/cgi-bin/status.cgi | grep -c "^var "' 20
ok=0
[[ ${output[*]} == 6 ]] || ok=1
check $ok "the status page inside the board declares ${output[*]} values"
page=$(curl -s --max-time 20 "http://127.0.0.1:$port/cgi-bin/status.cgi" || true)
declarations=$(grep -c '^var ' <<<"$page" || true)
ok=0
[[ $declarations == 6 && $page == *$'\nvar hostname = "garden-gate";\n'* ]] || ok=1
check $ok "the status page through 127.0.0.1:$port declares $declarations values"

# shellcheck disable=SC2016 # expanded by the board's shell
run 'read a _ </proc/uptime; sleep 1; read b _ </proc/uptime; echo $a $b' 10
slept=$(awk '{ printf "%.2f", $2 - $1 }' <<<"${output[*]}")
ok=0
awk -v s="$slept" 'BEGIN { exit !(s >= 0.95 && s < 2) }' || ok=1
check $ok "sleep 1 sleeps $slept s of the board's uptime"

started=$(now_ms)
printf 'exit\n' >&"$to_board"
ended=1
for _ in $(seq 100); do
    kill -0 "$qemu" 2>/dev/null || { ended=0; break; }
    sleep 0.1
done
while IFS= read -r -t 1 line <&"$from_board"; do printf '%s\n' "${line%$'\r'}" >>"$transcript"; done
took=$(($(now_ms) - started))
# qemu's status is 0 when the guest powered it off.
if [ $ended -eq 0 ] && wait "$qemu"; then
    check 0 "the shell's exit powers the board off: qemu ended after $(seconds "$took") s"
else
    check 1 "the shell's exit powers the board off: qemu still runs or failed after $(seconds "$took") s"
fi

echo "console transcript: $transcript"
exit $failed
