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
# Signed with the build's signing lab, as the package tool signs a release: the installed program installs and
# repairs its helper only from files the maker signed.
lab="$build_dir/update-signing-lab"
if [[ -f "$lab/maker.key" ]]; then
    for name in Quillmere QuillmereHelper quillmere-wireguard-go; do
        openssl cms -sign -binary -md sha256 -in "$install_root/current.new/$name" -signer "$lab/maker.pem" \
            -inkey "$lab/maker.key" -certfile "$lab/root.pem" -outform DER -out "$install_root/current.new/$name.p7s"
    done
    chown "$uid:$group" "$install_root/current.new/"*.p7s
else
    echo "run: $build_dir has no signing lab (a build pinned to another root); the installed program cannot repair its helper." >&2
fi
mv "$install_root/Update.new" "$install_root/Update"
[[ -d "$install_root/current" ]] && mv "$install_root/current" "$install_root/current.old"
mv "$install_root/current.new" "$install_root/current"
rm -rf "$install_root/current.old"
echo "$install_root/current/Quillmere"
