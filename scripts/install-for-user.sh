#!/usr/bin/env bash
# Installs this build's program for a user in their data folder, the per-user install the program updates itself
# in: the build's files in current/, the updater beside it and a packages folder for downloads, all the user's
# own. current/ is replaced whole, never file by file, and only when a program in it or the updater differs from
# the build's. Prints the installed program's path.
# Root writes nothing through a path in the user's home, which the user can change at any moment (a folder made
# a link to a root-only one): the files are gathered and signed in a folder only root can change, and every step
# in the home runs as the user, with the user's rights alone, in a session of its own (scripts/as-user.sh).
# Needs root. Usage: scripts/install-for-user.sh USER BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/as-user.sh"
source "$(dirname "$0")/lab-sign.sh"
user="$1"
build_dir="$2"
home="$(getent passwd "$user" | cut -d: -f6)"

install_root="$home/.local/share/Ombrel/Quillmere"
staged="$(mktemp -d /tmp/quillmere-install-XXXXXX)"
trap 'rm -rf "$staged"' EXIT
programs=(Quillmere QuillmereHelper quillmere-wireguard-go quillmere-helper-installer)
for name in "${programs[@]}" Update; do install -m 0755 "$build_dir/bin/$name" "$staged/"; done
# The installed program installs and repairs its helper only from files the maker signed.
if ! lab_sign "$build_dir" "$staged" "${programs[@]}"; then
    echo "run: $build_dir has no signing lab (a build pinned to another root); the installed program cannot repair its helper." >&2
fi
# Readable by the user, changeable by root alone.
chmod 0755 "$staged"
steps="$(
    cat <<'AS_USER'
install_root="$1"
staged="$2"
user="$3"
mkdir -p "$install_root/packages"
# The signatures differ at every signing; the signed programs and the updater are what a run changes.
same=true
for file in "$staged"/*; do
    case "$file" in
    *.p7s) [[ -s "$install_root/current/${file##*/}" ]] || same=false ;;
    */Update) cmp -s "$file" "$install_root/Update" || same=false ;;
    *) cmp -s "$file" "$install_root/current/${file##*/}" || same=false ;;
    esac
done
if $same; then
    echo "run: Quillmere for $user in $install_root/current is this build's; nothing to install." >&2
    exit 0
fi
echo "run: installing Quillmere for $user into $install_root/current." >&2
rm -rf "$install_root/current.new" "$install_root/current.old"
mkdir "$install_root/current.new"
for file in "$staged"/*; do
    [[ "$file" == */Update ]] || cp "$file" "$install_root/current.new/"
done
cp "$staged/Update" "$install_root/Update.new"
mv -T "$install_root/Update.new" "$install_root/Update"
[[ -d "$install_root/current" ]] && mv -T "$install_root/current" "$install_root/current.old"
mv -T "$install_root/current.new" "$install_root/current"
rm -rf "$install_root/current.old"
AS_USER
)"
as_user "$user" env -i PATH=/usr/bin:/bin bash -euo pipefail -c "$steps" bash "$install_root" "$staged" "$user"
echo "$install_root/current/Quillmere"
