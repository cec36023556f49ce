# shellcheck shell=sh
# What scripts/check-vm and scripts/check-vm-arm64 share; both source it (POSIX
# sh). A work folder that goes away on exit, with the guest's results and
# console kept in VM_KEEP when that names a folder; QEMU run under a time
# limit; and what the guest left, shown when a check fails.
# The script sets vm_logs before QEMU runs: one line per log in the guest's
# results, its file name and then the title to show it under. The work
# folder is $work, with the guest's results in $work/results and its console
# in $work/console.log; $qemu holds QEMU's process while it runs.

vm_name=${0##*/}
# shellcheck disable=SC2034  # the scripts pass it to QEMU
vm_share="security_model=none,multidevs=remap"

# Make the work folder $work (named after $1), removed on exit.
vm_make_work() {
    work=$(mktemp -d "/tmp/$1-XXXXXX")
    qemu=""
    trap vm_cleanup EXIT
    trap 'exit 130' INT TERM
}

# Pack $work/initrd, with the guest's init, into $work/initrd.cpio, and give
# the guest the cases, the box's cases and the build folder it runs them from
# ($1).
vm_pack_guest() {
    cp tests/vm/init "$work/initrd/init"
    (cd "$work/initrd" && find . | busybox cpio -o -H newc > "$work/initrd.cpio" 2> /dev/null)
    cp tests/vm/cases tests/vm/cases-box "$work/results/"
    echo "$1" > "$work/results/build_dir"
}

# Keep the results and console in VM_KEEP, end a QEMU still running, and
# remove the work folder.
vm_cleanup() {
    if [ -n "${VM_KEEP:-}" ]; then
        mkdir -p "$VM_KEEP"
        cp -r "$work/results/." "$work/console.log" "$VM_KEEP/" 2> /dev/null || true
    fi
    if [ -n "$qemu" ]; then
        kill "$qemu" 2> /dev/null || true
        wait "$qemu" 2> /dev/null || true
    fi
    rm -rf "$work"
}

# Print the end of the guest's console and the logs vm_logs names.
vm_show_guest() {
    echo "--- the guest's console (end)"
    tail -n 20 "$work/console.log" 2> /dev/null || true
    # shellcheck disable=SC2154  # the script sets vm_logs
    printf '%s\n' "$vm_logs" | while read -r file title; do
        echo "--- $title"
        cat "$work/results/$file" 2> /dev/null || true
    done
    echo "---"
}

# Run the QEMU command that follows the limit ($1, in seconds), killing it
# when it takes longer; say how long the guest ran, and fail, showing what it
# left, when QEMU did not end well.
vm_run_qemu() {
    vm_limit=$1
    shift
    vm_started=$(date +%s)
    timeout -k 5 "$vm_limit" "$@" &
    qemu=$!
    vm_status=0
    wait "$qemu" || vm_status=$?
    qemu=""
    echo "$vm_name: the guest ran for $(($(date +%s) - vm_started)) s"
    if [ "$vm_status" -ne 0 ]; then
        vm_show_guest
        [ "$vm_status" -eq 124 ] && echo "$vm_name: the guest did not finish within $vm_limit s; killed" >&2
        echo "$vm_name: QEMU ended with status $vm_status" >&2
        exit 1
    fi
}

# Fail the check, showing what the guest left.
vm_fail() {
    vm_show_guest
    echo "$vm_name: failed" >&2
    exit 1
}
