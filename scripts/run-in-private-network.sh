#!/bin/sh
# Runs a test program in a private network namespace that holds only the loopback interface, so
# that nothing a test does can reach beyond this machine (no resolver, no other host). Tests talk
# to 127.0.0.0/8 and ::1 only, which the namespace keeps.
# Where a network namespace cannot be made (no root, a container that forbids it) the program runs
# as it is; VORN_TEST_PRIVATE_NETWORK=0 asks for that too.
# The program also gets a private lock folder (VORN_LOCK_DIR), removed after it: single-instance
# lock files of test runs stay out of the machine's lock folder.
locks=$(mktemp -d "${TMPDIR:-/tmp}/vorn-test-locks-XXXXXX") || exit 1
export VORN_LOCK_DIR="$locks"
if [ "${VORN_TEST_PRIVATE_NETWORK:-1}" != 0 ]; then
    # No separate probe (a namespace costs the kernel more than the test's start): the inner shell
    # leaves a mark once it runs inside the namespace, so a failed unshare is told from a failed test.
    # unshare's own complaint is dropped; the program's standard error is the caller's (descriptor 3).
    unshare --net -- sh -c 'exec 2>&3 3>&-; : > "$VORN_LOCK_DIR/.in-namespace" && ip link set lo up && exec "$@"' \
        sh "$@" 3>&2 2>/dev/null
    status=$?
    if [ ! -e "$locks/.in-namespace" ]; then
        "$@"
        status=$?
    fi
else
    "$@"
    status=$?
fi
rm -rf "$locks"
exit $status
