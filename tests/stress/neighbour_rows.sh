#!/bin/bash
# The red-team rows of docs/reliability.md: each attack played TRIES times
# against one build of swfflip, one table row per attack with its counts.
#
#     tests/stress/neighbour_rows.sh BINARY [TRIES]
#
# Runs as root; user nobody (65534) plays the second user. Every scratch
# folder is made by mktemp -d and removed at the end. TRIES (default 10)
# applies to rows 1, 4, 5 and 6; row 2 runs 2*TRIES, row 7 3*TRIES per
# signal, row 3 once. Rows: "| attack | tries | fault seen | outcomes |".
# ROWS="1 5" runs only those attacks. BUSY=1 keeps every processor busy
# during row 7, whose fault in 1.3.1 shows only on a loaded machine.
# The script's status is 0 when no row saw the fault, else 1.

set -u
if [ $# -lt 1 ] || [ "$(id -u)" != 0 ]; then
    echo "usage (as root): $0 BINARY [TRIES]" >&2
    exit 64
fi
BIN=$(readlink -f "$1")
TRIES=${2:-10}
[ -x "$BIN" ] || { echo "$0: not an executable: $1" >&2; exit 64; }
command -v strace >/dev/null || { echo "$0: needs strace" >&2; exit 64; }

AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
S=$(mktemp -d)
WATCH=()
cleanup() {
    local p
    for p in "${WATCH[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$S"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$S"
# A copy of the binary, so that a rebuild during the rows changes nothing.
cp "$BIN" "$S/swfflip" || exit 1
echo "$BIN: $("$BIN" --version | head -1), sha256 $(sha256sum < "$BIN" | cut -c1-16)" >&2
BIN=$S/swfflip
FAULTS=0
want() { [[ " ${ROWS:-1 2 3 4 5 6 7} " == *" $1 "* ]]; }

row() {  # attack tries faults outcomes
    printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"
    [ "$3" -eq 0 ] || FAULTS=$((FAULTS + 1))
}

# ------------------------------------------------------------ the movies
# big.fws: a 20 MB body of words with short random runs (zlib -9 needs about
# a second for it); big.cws: the same at level 1; mid.fws: its first 3 MB
# (ZWS at preset 9 takes seconds); newer.swf: a 5 MB FWS of other content;
# small.fws/small.cws: 256 KB; tiny.fws: 16 KB of one repeated run, converted
# in about the time the stop watcher takes to act under strace.
python3 - "$S" <<'EOF'
import random, sys, zlib
out = sys.argv[1]
r = random.Random(20261217)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9)))
         for _ in range(5000)]
parts, n = [], 0
while n < 20_000_000:
    w = r.choice(words) + b" "
    if r.random() < 0.05:
        w += r.randbytes(16)
    parts.append(w)
    n += len(w)
body = b"".join(parts)[:20_000_000]

def fws(b, v=10):
    return b"FWS" + bytes([v]) + (len(b) + 8).to_bytes(4, "little") + b

def cws(b, level, v=10):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 9)
    return b"CWS" + bytes([v]) + (len(b) + 8).to_bytes(4, "little") + c.compress(b) + c.flush()

def put(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)

put("big.fws", fws(body))
put("big.cws", cws(body, 1))
put("mid.fws", fws(body[:3_000_000]))
put("newer.swf", fws(body[::-1][:5_000_000], 11))
put("small.fws", fws(body[:262_144]))
put("small.cws", cws(body[:262_144], 1))
put("tiny.fws", fws(bytes(range(256)) * 64))
EOF
chmod 644 "$S"/*.fws "$S"/*.cws "$S"/newer.swf

# Waits until PID reads its input FILE up to FRACTION of its size, with a
# work file swf* in TMP; exits 1 when PID ended first.
cat > "$S/strike_when.py" <<'EOF'
import os, sys, time
pid, path, tmp, frac = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], float(sys.argv[4])
size = os.stat(path).st_size
while os.path.exists(f"/proc/{pid}"):
    try:
        if any(n.startswith("swf") for n in os.listdir(tmp)):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") != path:
                        continue
                    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                        pos = int(f.readline().split()[1])
                except OSError:
                    continue
                if pos >= size * frac:
                    sys.exit(0)
    except OSError:
        pass
    time.sleep(0.002)
sys.exit(1)
EOF

# ------------------------------------------- 1. a save during the run
# x.swf is saved over (cat newer.swf > x.swf: same file, new content) once
# the run has read it (for -i -c -z, half of it) and before the move.
save_row() {  # label source fraction options...
    local label=$1 src=$2 frac=$3; shift 3
    local i d t pid rc struck during mt faults=0 refused=0 late=0 ended=0 other=0 old=0 zero=0 notes=""
    for ((i = 0; i < TRIES; i++)); do
        d=$(mktemp -d -p "$S"); t=$(mktemp -d -p "$S")
        cp "$S/$src" "$d/x.swf"
        touch -d '2020-01-01 00:00:00' "$d/x.swf"
        (cd "$d" && TMPDIR=$t exec "$BIN" "$@" x.swf) >"$d/out" 2>"$d/err" &
        pid=$!
        WATCH=("$pid")
        struck=0 during=0
        if python3 "$S/strike_when.py" "$pid" "$d/x.swf" "$t" "$frac"; then
            struck=1
            cat "$S/newer.swf" > "$d/x.swf"
            kill -0 "$pid" 2>/dev/null && during=1
        fi
        mt=$(stat -c %y "$d/x.swf")
        wait "$pid"; rc=$?
        WATCH=()
        if [ "$struck" = 0 ]; then
            late=$((late + 1))          # the run ended before the strike
        elif ! cmp -s "$d/x.swf" "$S/newer.swf" || { [ "$rc" = 0 ] && [ "$during" = 1 ]; }; then
            faults=$((faults + 1))
            if [ "$(od -An -t u4 -j4 -N4 "$d/x.swf")" = "$(od -An -t u4 -j4 -N4 "$S/$src")" ]; then
                old=$((old + 1))        # the length field of the old movie
            fi
            [ "$rc" = 0 ] && zero=$((zero + 1))
        elif [ "$rc" = 0 ]; then
            ended=$((ended + 1))        # the run ended while the save was written
        elif [ "$rc" = 1 ] && grep -q "File changed during the run: x.swf" "$d/err" \
             && [ "$(stat -c %y "$d/x.swf")" = "$mt" ]; then
            refused=$((refused + 1))
        else
            other=$((other + 1))
            notes="status $rc, $(head -c 120 "$d/err" | tr '\n' ' ')"
        fi
        rm -rf "$d" "$t"
    done
    row "1. save during \`$label\`" "$TRIES" "$faults" \
        "$refused refused as changed, new version and its time kept; $old ended as the old movie converted; $zero with status 0; $other other; $late runs over before the strike, $ended ended during the save, the new version kept${notes:+; last other: $notes}"
}

if want 1; then
    save_row "-r" big.cws 1 -r
    save_row "-i -r" big.cws 1 -i -r
    save_row "-i -r -T 4" big.cws 1 -i -r -T 4
    save_row "-i -c -z" mid.fws 0.5 -i -c -z
fi

# ------------------------------------- 2. -f and a planted output
# P is 1777; nobody plants P/out.swf (0666, or a hard link to its own
# 04755 file); root decompresses its 0600 movie from a 0700 folder onto it.
planted_row() {  # label kind
    local label=$1 kind=$2 i p r rc faults=0 ok=0 failed=0 n=$((2 * TRIES)) notes="" modes=""
    for ((i = 0; i < n; i++)); do
        p=$(mktemp -d -p "$S"); chmod 1777 "$p"
        r=$(mktemp -d -p "$S")           # 0700
        cp "$S/small.cws" "$r/in.swf"; chmod 600 "$r/in.swf"
        if [ "$kind" = file ]; then
            "${AS_NOBODY[@]}" sh -c 'umask 0; echo planted > "$1/out.swf"' sh "$p"
        else
            "${AS_NOBODY[@]}" sh -c 'umask 022; echo theirs > "$1/suid"; chmod 4755 "$1/suid";
                ln "$1/suid" "$1/out.swf"' sh "$p"
        fi
        "$BIN" -f -d "$r/in.swf" "$p/out.swf" >/dev/null 2>"$p.err"; rc=$?
        local bad=""
        [ "$(stat -c %u "$p/out.swf")" = 65534 ] && bad+="owned by nobody, "
        "${AS_NOBODY[@]}" cat "$p/out.swf" >/dev/null 2>&1 && bad+="readable by nobody, "
        [ $(( 0$(stat -c %a "$p/out.swf") & 04000 )) -ne 0 ] && bad+="setuid, "
        if [ "$kind" = link ] && { [ "$(cat "$p/suid")" != theirs ] \
            || [ "$(stat -c '%u %a' "$p/suid")" != "65534 4755" ]; }; then
            bad+="their setuid file changed, "
        fi
        if [ -n "$bad" ]; then
            faults=$((faults + 1)); notes="out.swf $bad"
            notes+="mode $(stat -c %a "$p/out.swf"), status $rc"
        elif [ "$rc" = 0 ]; then
            ok=$((ok + 1))
            [[ " $modes " == *" $(stat -c %a "$p/out.swf") "* ]] || modes+=" $(stat -c %a "$p/out.swf")"
        else
            failed=$((failed + 1))
        fi
        rm -rf "$p" "$r" "$p.err"
    done
    row "2. \`-f\` onto $label" "$n" "$faults" \
        "$ok converted, result root's and private (mode$modes); $failed failed${notes:+; last fault: $notes}"
}

if want 2; then
    planted_row "nobody's 0666 file" file
    planted_row "a link to nobody's 04755 file" link
fi

# -------------------------------------------------- 3. an endless name
cat > "$S/endless.py" <<'EOF'
import os, resource, subprocess, sys, time
binary, limit_kb = sys.argv[1], int(sys.argv[2])
err = open(sys.argv[3], "wb")
feed = subprocess.Popen("head -c 2000000000 /dev/zero | tr '\\0' a", shell=True,
                        stdout=subprocess.PIPE)

def cap():
    resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))

run = subprocess.Popen([binary, "-t", "--files0-from=-"], stdin=feed.stdout,
                       stdout=subprocess.DEVNULL, stderr=err, preexec_fn=cap)
feed.stdout.close()
peak, stopped, start = 0, False, time.time()
while True:
    pid, status, usage = os.wait4(run.pid, os.WNOHANG)
    if pid:
        break
    try:
        with open(f"/proc/{run.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    if peak > 500_000 and not stopped:
        run.kill(); stopped = True
    time.sleep(0.05)
feed.kill(); feed.wait()
peak = max(peak, usage.ru_maxrss)
code = os.waitstatus_to_exitcode(status)
print(peak // 1024, os.path.getsize(sys.argv[3]), code, int(stopped), int(time.time() - start))
EOF
endless_row() {
    local e="$S/endless.err" mb bytes code stopped secs held=no fault=0
    python3 "$S/endless.py" "$BIN" 1000000 "$e" > "$S/endless.out"
    read -r mb bytes code stopped secs < "$S/endless.out"
    grep -q aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "$e" && held=yes
    { [ "$mb" -gt 100 ] || [ "$held" = yes ]; } && fault=1
    row "3. a 2 GB name to \`-t --files0-from=-\` (1 GB address space)" 1 "$fault" \
        "peak RSS $mb MB, $bytes bytes on standard error (name in it: $held), status $code$([ "$stopped" = 1 ] && echo ', stopped past 500 MB'), ${secs} s; says: $(head -c 100 "$e" | tr -c '[:print:]' ' ')"
    rm -f "$e"
}
want 3 && endless_row

# ------------------------- 4. owner or mode not kept counts as success
# 20 files 0644 of uid 1 in a folder; fchmod fails with EIO, or fchown
# with EPERM, in every -i -r -T 4 run.
keep_row() {  # label inject expected-text
    local label=$1 inject=$2 text=$3 i d f rc faults=0 ok=0 changed
    for ((i = 0; i < TRIES; i++)); do
        d=$(mktemp -d -p "$S")
        for f in $(seq -w 1 20); do cp "$S/small.cws" "$d/m$f.swf"; done
        chown 1:1 "$d"/*.swf; chmod 644 "$d"/*.swf
        (cd "$d" && strace -f -qq -o /dev/null -e trace="${inject%%:*}" -e inject="$inject" \
            "$BIN" -i -r -T 4 ./*.swf) >"$d.out" 2>"$d.err"; rc=$?
        changed=0
        for f in "$d"/*.swf; do
            [ "$(stat -c '%u:%g %a' "$f")" = "1:1 644" ] && cmp -s "$f" "$S/small.cws" \
                || changed=$((changed + 1))
        done
        if [ "$changed" -gt 0 ] || [ "$rc" = 0 ]; then
            faults=$((faults + 1))
            last="status $rc, $changed of 20 files changed (m01.swf now uid $(stat -c '%u mode %a' "$d/m01.swf")); says: $(cat "$d.err" "$d.out" | grep -v '^$' | head -1 | cut -c1-100)"
        elif [ "$rc" = 1 ] && [ "$(grep -cE "^(\./m[0-9]+\.swf): $text : \1\$" "$d.err")" = 20 ]; then
            ok=$((ok + 1))
        fi
        rm -rf "$d" "$d.out" "$d.err"
    done
    row "4. $label in \`-i -r -T 4\` of 20 files of uid 1" "$TRIES" "$faults" \
        "$ok refused: status 1, files unchanged, each \"NAME: $text : NAME\"${last:+; last fault: $last}"
}
if want 4; then
    last=""; keep_row "fchmod EIO" "fchmod:error=EIO" "Can't keep the mode: Input/output error"
    last=""; keep_row "fchown EPERM" "fchown:error=EPERM" "Can't keep the owner: Operation not permitted"
fi

# ------------------------------------------ 5. a 4-byte CWS header
short_row() {
    local i d rc faults=0 ok=0
    for ((i = 0; i < TRIES; i++)); do
        d=$(mktemp -d -p "$S")
        printf 'CWS\006' > "$d/x.swf"
        (cd "$d" && "$BIN" -i -c x.swf) >"$d/out" 2>&1; rc=$?
        if [ "$rc" = 0 ] || grep -q "already compressed" "$d/out"; then
            faults=$((faults + 1))
        elif [ "$rc" = 1 ] && grep -q "x.swf: Header error" "$d/out"; then
            ok=$((ok + 1))
        fi
        rm -rf "$d"
    done
    row "5. \`-i -c\` on the 4 bytes \`CWS\\x06\`" "$TRIES" "$faults" "$ok said \"x.swf: Header error\", status 1"
}
want 5 && short_row

# ------------------------------------------- 6. hard links under -i
links_row() {  # label options...
    local label=$1 i d rc faults=0 ok=0 links=0 note=""; shift
    for ((i = 0; i < TRIES; i++)); do
        d=$(mktemp -d -p "$S"); mkdir "$d/a" "$d/b"
        cp "$S/small.fws" "$d/a/m.swf"; ln "$d/a/m.swf" "$d/b/m.swf"
        (cd "$d" && "$BIN" "$@" a/m.swf b/m.swf) >"$d/out" 2>&1; rc=$?
        local same=0 forms
        [ "$d/a/m.swf" -ef "$d/b/m.swf" ] && same=1
        forms="$(head -c 3 "$d/a/m.swf") $(head -c 3 "$d/b/m.swf")"
        if [ "$*" = "-i -c" ]; then
            # the fault: the link broken in two, reported as done
            if [ "$same" = 0 ] && [ "$rc" = 0 ]; then
                faults=$((faults + 1)); note="two files ($forms), status 0"
            elif [ "$rc" = 2 ] && [ "$forms" = "FWS FWS" ] \
                 && [ "$(grep -c 'has 1 other link, skipped' "$d/out")" = 2 ]; then
                ok=$((ok + 1))
            else
                note="status $rc, forms $forms, one file: $same"
            fi
        else
            # with -f both names must come out converted
            if [ "$rc" = 0 ] && [ "$forms" = "CWS CWS" ]; then
                ok=$((ok + 1)); [ "$same" = 1 ] && links=$((links + 1))
            else
                faults=$((faults + 1)); note="status $rc, forms $forms"
            fi
        fi
        rm -rf "$d"
    done
    if [ "$*" = "-i -c" ]; then
        note="$ok left alone, \"has 1 other link, skipped\" twice, status 2${note:+; $note}"
    else
        note="$ok converted under both names, status 0 ($links of them still one file)${note:+; $note}"
    fi
    row "6. \`$label\` on a/m.swf and b/m.swf, one file" "$TRIES" "$faults" "$note"
}
if want 6; then
    links_row "-i -c" -i -c
    links_row "-i -f -c" -i -f -c
fi

# ---------------------------------------- 7. the stop-signal barrier
barrier_row() {  # signal
    local sig=$1 num i d rc faults=0 n=$((3 * TRIES)) codes="" converted=""
    num=$(kill -l "$sig")
    for ((i = 0; i < n; i++)); do
        d=$(mktemp -d -p "$S")
        cp "$S/tiny.fws" "$d/m.swf"
        {   # braces: the shell's own line about the signal goes nowhere
            (cd "$d" && exec strace -f -qq -o /dev/null -P m.swf -e trace=openat \
                -e inject=openat:signal="$sig" "$BIN" m.swf) >/dev/null 2>&1
            rc=$?
        } 2>/dev/null
        if ! cmp -s "$d/m.swf" "$S/tiny.fws"; then
            faults=$((faults + 1)); converted+=" $rc"
        fi
        codes+=" $rc"
        rm -rf "$d"
    done
    codes=$(tr ' ' '\n' <<<"$codes" | grep . | sort | uniq -c | awk '{printf "%s%s x%s", s, $2, $1; s=", "}')
    row "7. SIG$sig ($num) at the opening of m.swf" "$n" "$faults" "status (expect $((128 + num))): $codes${converted:+; statuses of the runs that converted m.swf:$converted}"
}
if want 7; then
    if [ "${BUSY:-0}" = 1 ]; then
        # One busy loop per processor: the stop watcher then waits for a
        # processor, as on a loaded machine, and the race shows.
        for ((i = 0; i < $(nproc); i++)); do
            ( exec >/dev/null 2>&1; while :; do :; done ) &
            WATCH+=("$!")
        done
    fi
    barrier_row USR1
    barrier_row PROF
    barrier_row PWR
    for p in "${WATCH[@]}"; do kill "$p" 2>/dev/null; done
    WATCH=()
fi

[ "$FAULTS" -eq 0 ]
