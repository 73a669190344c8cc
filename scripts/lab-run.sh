# Sourced by scripts/run.sh. One run at a time on a machine: the web service's port, the helper service and the
# desktop user's install are the machine's, and a second run would replace them under the first. A run writes a
# record (its process and when it started, the user and the display it runs Quillmere for) and removes it at its end;
# a run that finds the record of one still running says so and goes no further. A record whose process has ended
# (a run that was killed) is taken over.
lab_run_record="${QUILLMERE_RUN_RECORD:-/run/quillmere-lab-run}"
# process_start
source "$(dirname "${BASH_SOURCE[0]}")/as-user.sh"

# The desktop user who called the script (sudo's or pkexec's caller), else root.
desktop_user() {
    local user="${SUDO_USER:-}"
    if [[ -z "$user" && -n "${PKEXEC_UID:-}" ]]; then user="$(id -nu "$PKEXEC_UID")"; fi
    echo "${user:-root}"
}

# claim_lab_run USER DISPLAY KIND: records this run (the script's process) for USER on DISPLAY, KIND "desktop" or
# "virtual". Fails, saying for whom the other run is, while another run's record names a live process.
claim_lab_run() {
    local user="$1" display="$2" kind="$3" record_fd
    mkdir -p "$(dirname "$lab_run_record")"
    # The record's own lock: two runs started at once do not both find it free.
    exec {record_fd}>>"$lab_run_record.lock"
    flock "$record_fd"
    local pid="" started="" other_user="" other_display="" other_kind=""
    [[ -s "$lab_run_record" ]] && read -r pid started other_user other_display other_kind <"$lab_run_record"
    if [[ -n "$pid" && "$(process_start "$pid")" == "$started" ]]; then
        exec {record_fd}>&-
        local where="display $other_display"
        [[ "$other_kind" == virtual ]] && where="the virtual display $other_display"
        echo "run: scripts/run.sh runs already, for $other_user on $where (process $pid); nothing was changed." \
            "Quit that Quillmere first (its window, or Ctrl-C in its terminal)." >&2
        return 1
    fi
    echo "$$ $(process_start $$) $user $display $kind" >"$lab_run_record"
    exec {record_fd}>&-
}

# Removes the record when it is still this run's.
release_lab_run() {
    local pid=""
    [[ -s "$lab_run_record" ]] && read -r pid _ <"$lab_run_record"
    [[ "$pid" == "$$" ]] && rm -f "$lab_run_record" "$lab_run_record.lock"
    return 0
}
