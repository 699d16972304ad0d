#!/usr/bin/env bash
# Compares the requests two builds of tavrik make of camsim's cameras, request
# for request (scripts/trace-requests.py), and the lines they write: a start,
# stream and SIGTERM stop of the default camera, of a bulk camera and of a
# composite one, the error path of a commit the camera stalls, and --list
# (text and JSON, its standard output compared as well). Standard input is
# /dev/null, except in the runs of a viewer that never writes to it: an open
# pipe nobody writes to, and a closed descriptor. Prints the differences;
# exits 1 when there are any.
#
#   scripts/compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
after=${2:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
camsim=${3:-build/camsim/camsim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|camsim's arguments|tavrik's arguments|standard input (null, pipe, closed)
scenarios=(
    "stream-and-stop|--seconds 2||null"
    "stream-and-stop-silent-stdin|--seconds 2||pipe"
    "stream-and-stop-closed-stdin|--seconds 2||closed"
    "commit-stall|--set faults.commit=stall||null"
    "bulk-stream-and-stop|--set camera.kind=bulk --seconds 2||null"
    "composite-stream-and-stop|--set camera.kind=composite --seconds 2||null"
    "list|--seconds 2|--list|null"
    "list-json|--seconds 2|--list --json|null"
)
status=0
for entry in "${scenarios[@]}"; do
    name=${entry%%|*}
    rest=${entry#*|}
    read -r -a args <<<"${rest%%|*}"
    rest=${rest#*|}
    read -r -a tavrik_args <<<"${rest%%|*}"
    stdin=${rest#*|}
    for which in before after; do
        binary=$before
        [ "$which" = after ] && binary=$after
        # Records differ from run to run (the camera's clock is in them) and
        # are not kept; a listing does not, and is compared with the lines.
        out=/dev/null
        [ "${#tavrik_args[@]}" -gt 0 ] && out="$work/$name.$which.out"
        command=("$binary")
        # Closed for tavrik alone: camsim's own first descriptor must not
        # become tavrik's standard input.
        [ "$stdin" = closed ] && command=(sh -c 'exec "$0" "$@" 0<&-' "$binary")
        input=/dev/null
        holder=
        if [ "$stdin" = pipe ]; then
            # A writer that holds the pipe open and never writes.
            input="$work/$name.$which.fifo"
            mkfifo "$input"
            sleep 60 >"$input" &
            holder=$!
        fi
        "$camsim" --trace "$work/$name.$which.jsonl" "${args[@]}" -- "${command[@]}" "${tavrik_args[@]}" \
            <"$input" >"$out" 2>"$work/$name.$which.err" || true
        if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
        python3 scripts/trace-requests.py "$work/$name.$which.jsonl" >"$work/$name.$which.requests"
        # The zoom thread's lines come whenever its poll does.
        grep -v '^RAW ZOOM ' "$work/$name.$which.err" >"$work/$name.$which.lines" || true
        if [ "$out" != /dev/null ]; then cat "$out" >>"$work/$name.$which.lines"; fi
    done
    if diff -u "$work/$name.before.requests" "$work/$name.after.requests" &&
        diff -u "$work/$name.before.lines" "$work/$name.after.lines"; then
        echo "$name: same requests ($(wc -l <"$work/$name.after.requests")) and lines ($(wc -l <"$work/$name.after.lines"))"
    else
        status=1
    fi
done
exit $status
