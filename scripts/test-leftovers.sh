#!/usr/bin/env bash
# Lists what the test suite may leave on the machine, one thing a line: Quillmere's processes, the processes,
# users and groups of the suite's throw-away users, its network namespaces and their folders in /etc/netns, its
# temporary folders, the program's folders in the caller's home and the helper's system folders, its browser
# policies and runtime-folder links, the members of the machine's group "quillmere", and the machine's resolver
# file (/etc/resolv.conf: link, mode and content), which a lab helper's tunnel DNS must never reach.
#   scripts/test-leftovers.sh > before; bash .ci/run; scripts/test-leftovers.sh --against before
# With --against, prints only what was not there before and fails when anything is new.
set -euo pipefail

# The names the suite gives its users, groups and namespaces: qmlab<pid>u<n>, qmtest<pid>, qmtestu<pid>,
# qm<pid>n<n>.
test_names='^(qmlab|qmtest)[0-9]|^qm[0-9]+n[0-9]+$'

list() {
    # A user that no longer exists shows as a number.
    ps -eo pid=,user:32=,comm=,args= | awk -v names="$test_names" '
        $3 ~ /^[Qq]uillmere/ || $2 ~ names || $2 ~ /^[0-9]+$/ { $1 = $1; print "process " $0 }'
    ip netns list 2>/dev/null | awk '{ print $1 }' | grep -E "$test_names" | sed 's/^/network namespace /' || true
    find /etc/netns -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | grep -E "$test_names" |
        sed 's|^|folder /etc/netns/|' || true
    # Temporary folders of the tests, of the service's tests and of Qt's QTemporaryDir, which names its folders
    # after the program (a test program's, or Quillmere once a test names it so): NAME-XXXXXX.
    find /tmp -maxdepth 1 -regextype posix-extended \( -name 'quillmere-*' -o -name 'Quillmere*' \
        -o -name 'devservice-test-*' -o -regex '/tmp/[A-Za-z_]+-[A-Za-z0-9]{6}' \) -printf 'temporary %p\n' 2>/dev/null || true
    # What a program run outside a test's private home would write in the home of the user running the suite,
    # and the system folders of an installed helper.
    find "$HOME/.config" "$HOME/.local/share" "$HOME/.cache" -maxdepth 1 \( -name 'Ombrel' -o -name 'Quillmere*' \) \
        -printf 'home %p\n' 2>/dev/null || true
    find /opt/quillmere /var/lib/quillmere /var/log/quillmere /run/quillmere -maxdepth 0 -printf 'folder %p\n' \
        2>/dev/null || true
    find /etc/chromium/policies/managed -maxdepth 1 -name 'quillmere-lab-*' -printf 'file %p\n' 2>/dev/null || true
    find /run/user -maxdepth 1 -type l -printf 'link %p -> %l\n' 2>/dev/null || true
    getent passwd | cut -d: -f1 | grep -E "$test_names" | sed 's/^/user /' || true
    getent group | cut -d: -f1 | grep -E "$test_names" | sed 's/^/group /' || true
    if members="$(getent group quillmere)"; then echo "group quillmere: members ${members##*:}"; fi
    resolver_file
}

# A changed file shows as a new line: its mode, the name servers it names and a digest of all of it.
resolver_file() {
    local path=/etc/resolv.conf
    if [[ -L "$path" ]]; then echo "resolver file $path: a link to $(readlink "$path")"; fi
    if [[ ! -e "$path" ]]; then
        echo "resolver file $path: missing"
        return
    fi
    local servers
    servers="$(awk '$1 == "nameserver" { printf "%s%s", sep, $2; sep = "," }' "$path" 2>/dev/null || true)"
    echo "resolver file $path: mode $(stat -L -c %a "$path"), name servers ${servers:-none}," \
        "sha256 $(sha256sum <"$path" | cut -d' ' -f1)"
}

if [ "${1:-}" = "--against" ]; then
    before="${2:?usage: $0 [--against FILE]}"
    new="$(list | sort | comm -13 <(sort "$before") -)"
    [ -z "$new" ] && exit 0
    printf '%s\n' "$new"
    exit 1
fi
list | sort
