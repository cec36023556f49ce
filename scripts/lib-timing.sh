# Sourced by the test scripts: timed LABEL COMMAND... runs COMMAND, prints how
# long it took, and adds a line to $VELVET_TIMES when that names a file, for
# scripts/test's summary. COMMAND's status is returned.
timed() {
    timed_label="$1"
    shift
    timed_start=$(date +%s)
    timed_status=0
    "$@" || timed_status=$?
    timed_took=$(($(date +%s) - timed_start))
    echo "time: $timed_label: $timed_took s"
    if [ -n "${VELVET_TIMES:-}" ]; then
        printf '%-28s %5d s\n' "$timed_label" "$timed_took" >>"$VELVET_TIMES"
    fi
    return "$timed_status"
}
