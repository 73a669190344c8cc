# Sourced by the scripts that act for a user. as_user USER COMMAND [ARGUMENT...] runs COMMAND as USER in a
# session of its own, without root's terminal: with the terminal as its own, anything it runs (the user's own
# programs, a library the user named) could type into root's shell (TIOCSTI) or read what root types. Its standard
# input is /dev/null, its output and errors reach root's through pipes that root reads and passes on, and it
# inherits no other descriptor. Exits with COMMAND's status. Run by the user themselves, it drops nothing.
# Ctrl-C does not reach COMMAND, and the pipes' readers keep passing on its output until it ends, so that the
# caller can end it the way it should end: with as_user_pid_file set, COMMAND's process id is written there.
as_user() {
    local user="$1"
    shift
    local -
    set -o pipefail
    local drop=()
    if [[ $(id -u) -eq 0 ]]; then
        drop=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups --)
    fi
    { (
        # Not a process group leader (no job control in a script), setsid makes the session in place: this
        # process becomes COMMAND's.
        [[ -z "${as_user_pid_file:-}" ]] || echo "$BASHPID" >"$as_user_pid_file"
        for descriptor in /proc/self/fd/*; do
            descriptor="${descriptor##*/}"
            if ((descriptor > 2)); then eval "exec $descriptor>&-"; fi
        done
        exec setsid --wait "${drop[@]}" "$@"
    ) </dev/null 2>&1 >&3 | pass_on >&2; } 3>&1 | pass_on
}

# Copies its input to its output, Ctrl-C or not.
pass_on() {
    trap '' INT
    cat
}
