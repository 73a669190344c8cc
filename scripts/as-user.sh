# Sourced by the scripts that act for a user. as_user USER COMMAND [ARGUMENT...] runs COMMAND as USER in a
# session of its own, without root's terminal: with the terminal as its own, anything it runs (the user's own
# programs, a library the user named) could type into root's shell (TIOCSTI) or read what root types. Its standard
# input is /dev/null, its output and errors reach root's through pipes that root reads and passes on as printable
# text only (no escape sequence reaches root's terminal), and it inherits no other descriptor. Exits with
# COMMAND's status. Run by the user themselves, it drops nothing.
# When COMMAND ends, what is left of its session is killed and its pipes are read no longer: nothing it started
# keeps root's script waiting. Ctrl-C ends the step and the script. With as_user_pid_file set, the caller ends the
# step itself (it runs in the background, where Ctrl-C does not reach it): COMMAND's process id is written there,
# and its output is passed on until its pipes close.
as_user() {
    local user="$1"
    shift
    local drop=()
    if [[ $(id -u) -eq 0 ]]; then
        drop=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups --)
    fi
    # The pipes' names live only until both ends are open: nothing is left behind, however the script ends.
    local pipes output errors
    pipes="$(mktemp -d)"
    mkfifo -m 0600 "$pipes/output" "$pipes/errors"
    printable <"$pipes/output" &
    local output_reader=$!
    printable <"$pipes/errors" >&2 &
    local errors_reader=$!
    exec {output}>"$pipes/output" {errors}>"$pipes/errors"
    rm -rf "$pipes"
    (
        # Not a process group leader (no job control in a script), setsid makes the session in place: this
        # process becomes COMMAND's, and its id the session's.
        [[ -z "${as_user_pid_file:-}" ]] || echo "$BASHPID" >"$as_user_pid_file"
        for descriptor in /proc/self/fd/*; do
            descriptor="${descriptor##*/}"
            if ((descriptor > 2)); then eval "exec $descriptor>&-"; fi
        done
        exec setsid --wait "${drop[@]}" "$@"
    ) </dev/null >&"$output" 2>&"$errors" &
    local step=$!
    exec {output}>&- {errors}>&-
    local status=0
    if [[ -n "${as_user_pid_file:-}" ]]; then
        # The caller's Ctrl-C is its own to act on: this shell stays to hand on the step's output until it ends.
        trap '' INT
        # A step a signal ended is the caller's to report: bash's own note would print this function's source.
        wait "$step" 2>/dev/null || status=$?
        wait "$output_reader" "$errors_reader" || true
        return "$status"
    fi
    local interrupted="" previous
    previous="$(trap -p INT)"
    trap 'interrupted=yes' INT
    # wait returns early when Ctrl-C is taken.
    while [[ -z "$interrupted" ]] && kill -0 "$step" 2>/dev/null; do wait "$step" 2>/dev/null && status=0 || status=$?; done
    pkill -KILL -s "$step" 2>/dev/null || true
    [[ -z "$interrupted" ]] || wait "$step" 2>/dev/null || true
    # What is still in the pipes comes out at once; a process that left the session and keeps them is not waited on.
    sleep 1 &
    local limit=$! ended="" readers=2
    while ((readers > 0)) && wait -n -p ended "$output_reader" "$errors_reader" "$limit" 2>/dev/null; do
        [[ "$ended" != "$limit" ]] || break
        readers=$((readers - 1))
    done
    kill -KILL "$output_reader" "$errors_reader" "$limit" 2>/dev/null || true
    wait "$output_reader" "$errors_reader" "$limit" 2>/dev/null || true
    eval "${previous:-trap - INT}"
    if [[ -n "$interrupted" ]]; then
        echo "as-user: interrupted; the step run as $user is ended." >&2
        kill -INT "$BASHPID"
    fi
    return "$status"
}

# Copies its input to its output as it comes, without control characters but tab and newline: no escape sequence
# (a window title, a query the terminal would answer into root's input) reaches root's terminal. Ctrl-C does not end
# it: what the step still writes is passed on until the step ends or as_user stops reading.
printable() {
    LC_ALL=C exec perl -e '
        $SIG{INT} = "IGNORE";
        $| = 1;
        my $carry = "";
        while (sysread(STDIN, my $chunk, 65536)) {
            $chunk = $carry . $chunk;
            # A C1 control written as UTF-8 may be split between two reads.
            $carry = $chunk =~ s/\xc2\z// ? "\xc2" : "";
            $chunk =~ s/[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]//g;
            print $chunk;
        }
        print $carry;'
}
