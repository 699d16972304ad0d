#!/usr/bin/env bash
# Compares the requests two builds of tavrik make of camsim's cameras, request
# for request (scripts/trace-requests.py), and the lines they write: a start,
# stream and SIGTERM stop of the default camera, of a bulk camera and of a
# composite one, the error path of a commit the camera stalls, and --list
# (text and JSON, its standard output compared as well). Prints the
# differences; exits 1 when there are any.
#
#   scripts/compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
after=${2:?usage: compare-requests.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
camsim=${3:-build/camsim/camsim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|camsim's arguments|tavrik's arguments
scenarios=(
    "stream-and-stop|--seconds 2|"
    "commit-stall|--set faults.commit=stall|"
    "bulk-stream-and-stop|--set camera.kind=bulk --seconds 2|"
    "composite-stream-and-stop|--set camera.kind=composite --seconds 2|"
    "list|--seconds 2|--list"
    "list-json|--seconds 2|--list --json"
)
status=0
for entry in "${scenarios[@]}"; do
    name=${entry%%|*}
    rest=${entry#*|}
    read -r -a args <<<"${rest%%|*}"
    read -r -a tavrik_args <<<"${rest#*|}"
    for which in before after; do
        binary=$before
        [ "$which" = after ] && binary=$after
        # Records differ from run to run (the camera's clock is in them) and
        # are not kept; a listing does not, and is compared with the lines.
        out=/dev/null
        [ "${#tavrik_args[@]}" -gt 0 ] && out="$work/$name.$which.out"
        "$camsim" --trace "$work/$name.$which.jsonl" "${args[@]}" -- "$binary" "${tavrik_args[@]}" \
            >"$out" 2>"$work/$name.$which.err" || true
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
