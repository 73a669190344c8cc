#!/usr/bin/env bash
# Runs a program as a user in that user's session as a sign-in gives it: the runtime folder, the session bus
# (one is started for the program's run when none is there, and ends with it), the desktop's variables when there is
# a desktop, and a PATH with the system tools. Ends the program when ended itself; exits with the program's status.
# Each runs as the user in a session of its own, without this terminal (scripts/as-user.sh); their output reaches
# it through this script. Needs root. Usage: scripts/run-in-session.sh USER DISPLAY PROGRAM [ARGUMENT...]
set -euo pipefail
source "$(dirname "$0")/as-user.sh"
user="$1"
display="$2"
shift 2
home="$(getent passwd "$user" | cut -d: -f6)"
uid="$(id -u "$user")"
group="$(id -g "$user")"

# What a sign-in makes (pam_systemd) when the user has no session yet.
runtime="/run/user/$uid"
made_runtime=""
if [[ ! -d "$runtime" ]]; then
    install -d -m 0700 -o "$uid" -g "$group" "$runtime"
    made_runtime=yes
fi

session=(PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME="$home" USER="$user" LOGNAME="$user"
    SHELL="$(getent passwd "$user" | cut -d: -f7)" XDG_RUNTIME_DIR="$runtime"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" DISPLAY="$display")
# The desktop's variables: the caller's where it passed them on, else the user's service manager's (a desktop
# session imports them there).
desktop_names=(WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP XDG_SESSION_TYPE DESKTOP_SESSION)
manager_environment=""
if [[ -S "$runtime/systemd/private" ]] && command -v systemctl >/dev/null; then
    manager_environment="$(as_user "$user" env -i XDG_RUNTIME_DIR="$runtime" systemctl --user show-environment \
        2>/dev/null || true)"
fi
for name in "${desktop_names[@]}"; do
    value="${!name:-}"
    [[ -n "$value" ]] || value="$(sed -n "s/^$name=\([^\$'\"]*\)\$/\1/p" <<<"$manager_environment" | tail -n 1)"
    [[ -n "$value" ]] && session+=("$name=$value")
done
# The caller's language and temporary folder, and this program's own settings (deployment file, helper socket,
# debug log).
while IFS='=' read -r name _; do
    [[ "$name" =~ ^(LANG|LC_[A-Z]+|TMPDIR|QUILLMERE_[A-Z_]+|QT_LINUX_ACCESSIBILITY_ALWAYS_ON)$ ]] && session+=("$name=${!name}")
done < <(env)

# The process ids of what runs as the user, written as each starts.
started="$(mktemp -d)"
bus_settings=""
# A bus started for the run has the session's environment, so that what it starts for the program (a notification
# daemon, the accessibility bus) finds the display; it ends with the run, however the run ends. Its notes
# (each service it activates) go to the system log; what those services write is theirs, not the program's, and
# goes nowhere.
end_run() {
    local bus="" bus_start=""
    [[ -s "$started/bus" ]] && read -r bus bus_start <"$started/bus"
    if users_process "$bus" "$bus_start" "$uid"; then
        kill "$bus" 2>/dev/null || true
        while users_process "$bus" "$bus_start" "$uid"; do sleep 0.1; done
    fi
    rm -rf "$started" ${bus_settings:+"$bus_settings"}
    # And the runtime folder made for the run, as a sign-out does; its content is the user's to remove.
    if [[ -n "$made_runtime" ]]; then
        as_user "$user" find "$runtime" -mindepth 1 -delete 2>/dev/null || true
        rmdir "$runtime" 2>/dev/null || true
    fi
}
trap end_run EXIT
if [[ ! -S "$runtime/bus" ]]; then
    # No sign-in unlocked a keyring for a bus made here, so it offers none: the keyring's service would start on
    # the first ask and open a dialog for a new keyring's password before the browser shows. Its name starts a
    # program that fails at once; the program keeps the session in its own file, the browser its passwords in its
    # profile. The bus reads these settings as the user; they go with the run.
    bus_settings="$(mktemp -d)"
    mkdir "$bus_settings/services"
    printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n' \
        >"$bus_settings/services/org.freedesktop.secrets.service"
    printf '<busconfig>\n  <servicedir>%s</servicedir>\n  <include>/usr/share/dbus-1/session.conf</include>\n</busconfig>\n' \
        "$bus_settings/services" >"$bus_settings/session.conf"
    chmod -R a+rX "$bus_settings"
    as_user_pid_file="$started/bus" as_user "$user" env -i "${session[@]}" \
        dbus-daemon --config-file="$bus_settings/session.conf" --syslog-only --nofork --nopidfile \
        --address="unix:path=$runtime/bus" >/dev/null 2>&1 &
    for _ in $(seq 100); do [[ -S "$runtime/bus" && -s "$started/bus" ]] && break; sleep 0.1; done
fi

# An installed program ends for an update: its updater (ROOT/Update beside ROOT/current/) swaps the install and
# starts the next version, or the previous one again, each in a session of its own. Each hands on the output it was
# given, which this run reads: the run's versions are the user's processes that write into what this run's own
# processes read, never found by a path or name that another run of the same install shares.
as_user_pid_file="$started/program" as_user "$user" env -i "${session[@]}" "$@" &
run_job=$!
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        echo "$child"
        descendants "$child"
    done
}
# The pipe (or named pipe) a descriptor is, as device and inode: the same whatever name it had.
pipe_of() {
    stat -L -c '%F %d:%i' "$1" 2>/dev/null | sed -n 's/^fifo //p'
}
# The newest version of this run.
running_version() {
    local pid pipe read_here=" " versions=()
    for pid in $(descendants "$run_job"); do
        pipe="$(pipe_of "/proc/$pid/fd/0")" && [[ -n "$pipe" ]] && read_here+="$pipe "
    done
    for pid in $(pgrep -u "$uid"); do
        for pipe in "$(pipe_of "/proc/$pid/fd/1")" "$(pipe_of "/proc/$pid/fd/2")"; do
            if [[ -n "$pipe" && "$read_here" == *" $pipe "* ]]; then
                versions+=("$pid")
                break
            fi
        done
    done
    ((${#versions[@]} > 0)) || return 1
    ps -o pid= --sort=-start_time -p "$(
        IFS=,
        echo "${versions[*]}"
    )" | head -n 1 | tr -d ' '
}
# The program started here while it is still that process and the user's, else the version its updater started
# since: never a process that took the id of one that ended.
end_program() {
    local pid="" start=""
    [[ -s "$started/program" ]] && read -r pid start <"$started/program"
    if ! users_process "$pid" "$start" "$uid"; then
        pid="$(running_version)" || return 0
        start="$(process_start "$pid")"
        users_process "$pid" "$start" "$uid" || return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
}
trap end_program TERM INT HUP
status=0
# wait returns early when a signal is taken. The run ends with the last of its versions: its output ends with them.
while kill -0 "$run_job" 2>/dev/null; do wait "$run_job" && status=0 || status=$?; done
# A crash ends the run with one line; the program's log has the backtrace.
if ((status > 128)); then
    case "$(kill -l "$status")" in
        SEGV | ABRT | BUS | FPE | ILL | TRAP | SYS)
            echo "run: the program crashed (SIG$(kill -l "$status")); its log, with the backtrace, is in" \
                "$home/.local/share/Ombrel/Quillmere/logs." >&2
            ;;
    esac
fi
exit "$status"
