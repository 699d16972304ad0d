#!/usr/bin/env bash
# Compares the requests two builds of tavrik make of camsim's default camera,
# request for request (scripts/trace-requests.py), for a start, stream and
# SIGTERM stop, and for the error path of a commit the camera stalls. Prints
# the differences; exits 1 when there are any.
#
#   scripts/compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
after=${2:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
camsim=${3:-build/camsim/camsim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scenarios=(
    "stream-and-stop|--seconds 2"
    "commit-stall|--set faults.commit=stall"
)
status=0
for entry in "${scenarios[@]}"; do
    name=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    for which in before after; do
        binary=$before
        [ "$which" = after ] && binary=$after
        "$camsim" --trace "$work/$name.$which.jsonl" "${args[@]}" -- "$binary" >/dev/null 2>"$work/$name.$which.err" || true
        python3 scripts/trace-requests.py "$work/$name.$which.jsonl" >"$work/$name.$which.requests"
        # The zoom thread's lines come whenever its poll does.
        grep -v '^RAW ZOOM ' "$work/$name.$which.err" >"$work/$name.$which.lines" || true
    done
    if diff -u "$work/$name.before.requests" "$work/$name.after.requests" &&
        diff -u "$work/$name.before.lines" "$work/$name.after.lines"; then
        echo "$name: same requests ($(wc -l <"$work/$name.after.requests")) and lines ($(wc -l <"$work/$name.after.lines"))"
    else
        status=1
    fi
done
exit $status
