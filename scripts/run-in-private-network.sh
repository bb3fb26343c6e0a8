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
if [ "${VORN_TEST_PRIVATE_NETWORK:-1}" != 0 ] && unshare --net true 2>/dev/null; then
    unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
    "$@"
fi
status=$?
rm -rf "$locks"
exit $status
