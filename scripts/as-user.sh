# Sourced by the scripts that act for a user. as_user USER COMMAND [ARGUMENT...] runs COMMAND as USER in a
# session of its own, without root's terminal: with the terminal as its own, anything it runs (the user's own
# programs, a library the user named) could type into root's shell (TIOCSTI) or read what root types. Its standard
# input is /dev/null, its output and errors reach root's through pipes that root reads and passes on as printable
# text only (no escape sequence reaches root's terminal), and it inherits no other descriptor. Exits with
# COMMAND's status. Run by the user themselves, it drops nothing.
# When COMMAND ends, what is left of its session is killed and its pipes are read no longer: nothing it started
# keeps root's script waiting. Ctrl-C ends the step and the script. With as_user_pid_file set, the caller ends the
# step itself (it runs in the background, where Ctrl-C does not reach it): COMMAND's process id and start time are
# written there (for users_process), and its output is passed on until its pipes close.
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
    # Ctrl-C is taken from before the step starts: one that came between its start and the trap ended the script
    # at once and left the step running.
    local interrupted="" previous
    previous="$(trap -p INT)"
    [[ -n "${as_user_pid_file:-}" ]] || trap 'interrupted=yes' INT
    (
        # Not a process group leader (no job control in a script), setsid makes the session in place: this
        # process becomes COMMAND's, and its id the session's.
        # Taken here: inside the command substitution $BASHPID would be the substitution's own process.
        local self="$BASHPID"
        [[ -z "${as_user_pid_file:-}" ]] || echo "$self $(process_start "$self")" >"$as_user_pid_file"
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

# When a process started (clock ticks after boot): with its id, it names one process for good. Empty when gone.
process_start() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    # The fields after the name, which may hold blanks and parentheses; the start time is the 22nd field.
    stat="${stat##*) }"
    cut -d' ' -f20 <<<"$stat"
}

# users_process PID START UID: PID is still the process that started at START (not another that took its id since)
# and still the user's, by every one of its user ids (not root's through a set-user-ID program it ran).
users_process() {
    [[ -n "$1" && -n "$2" && "$(process_start "$1")" == "$2" ]] &&
        awk -v uid="$3" '/^Uid:/ { mine = $2 == uid && $3 == uid && $4 == uid && $5 == uid } END { exit !mine }' \
            "/proc/$1/status" 2>/dev/null
}

# Copies its input to its output as it comes, as UTF-8 without control characters but tab and newline: no escape
# sequence (a window title, a query the terminal would answer into root's input) reaches root's terminal. The input is
# cut into whole characters first and only those that are valid UTF-8 and no control are kept, so that nothing
# dropped joins what is left into a control (C2 01 9B), and neither raw 8-bit controls nor overlong forms pass; nor do
# format characters (U+202E and the other bidirectional overrides reorder how root's line shows), line and paragraph
# separators, characters meant to show nothing (the Hangul fillers, U+2800) that make a line look blank or other
# than it is, and characters perl's Unicode tables do not know: a later version's format character (U+13439 came
# with Unicode 15) is among them, as are noncharacters. A character split between two reads waits for its end. Ctrl-C
# does not end it: what the step still writes is passed on until the step ends or as_user stops reading.
printable() {
    LC_ALL=C exec perl -e '
        $SIG{INT} = "IGNORE";
        $| = 1;
        my $kept = qr/[\x09\x0a\x20-\x7e]|\xc2[\xa0-\xbf]|[\xc3-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]
            |[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}
            |[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2}/x;
        my $unfinished = qr/(?:[\xc2-\xdf]|\xe0[\xa0-\xbf]?|[\xe1-\xec\xee\xef][\x80-\xbf]?|\xed[\x80-\x9f]?
            |\xf0(?:[\x90-\xbf][\x80-\xbf]?)?|[\xf1-\xf3][\x80-\xbf]{0,2}|\xf4(?:[\x80-\x8f][\x80-\xbf]?)?)\z/x;
        my $carry = "";
        while (sysread(STDIN, my $chunk, 65536)) {
            $chunk = $carry . $chunk;
            $carry = $chunk =~ s/($unfinished)// ? $1 : "";
            my $text = join("", $chunk =~ /$kept/g);
            # Whole valid characters only: it always decodes.
            utf8::decode($text) or next;
            $text =~ s/[\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\x{2800}\p{Unassigned}]//g;
            utf8::encode($text);
            print $text;
        }'
}
