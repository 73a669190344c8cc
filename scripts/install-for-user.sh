#!/usr/bin/env bash
# Installs this build's program for a user in their data folder, the per-user install the program updates itself
# in: the build's files in current/, the updater beside it and a packages folder for downloads, all the user's
# own. current/ is replaced whole, never file by file. Prints the installed program's path.
# Needs root. Usage: scripts/install-for-user.sh USER BUILD_DIR
set -euo pipefail
user="$1"
build_dir="$2"
home="$(getent passwd "$user" | cut -d: -f6)"
uid="$(id -u "$user")"
group="$(id -g "$user")"

install_root="$home/.local/share/Ombrel/Quillmere"
echo "run: installing Quillmere for $user into $install_root/current." >&2
# Made by the user, so that no folder on the way belongs to root.
setpriv --reuid="$uid" --regid="$group" --init-groups -- mkdir -p "$install_root/packages"
rm -rf "$install_root/current.new" "$install_root/current.old"
install -d -o "$uid" -g "$group" "$install_root/current.new"
install -o "$uid" -g "$group" "$build_dir/bin/Quillmere" "$build_dir/bin/QuillmereHelper" \
    "$build_dir/bin/quillmere-wireguard-go" "$install_root/current.new/"
install -o "$uid" -g "$group" "$build_dir/bin/Update" "$install_root/Update.new"
mv "$install_root/Update.new" "$install_root/Update"
[[ -d "$install_root/current" ]] && mv "$install_root/current" "$install_root/current.old"
mv "$install_root/current.new" "$install_root/current"
rm -rf "$install_root/current.old"
echo "$install_root/current/Quillmere"
