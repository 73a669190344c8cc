#!/usr/bin/env bash
# Makes a user's browsers trust the lab's CA, so that the service's pages open without a certificate warning:
# the user's NSS database (~/.pki/nssdb, read by chromium) and each firefox profile's. A service with a
# certificate from a public CA needs none of this. Needs root or the user. Usage: scripts/trust-lab-ca.sh USER CA_FILE
set -euo pipefail
user="$1"
ca="$2"
home="$(getent passwd "$user" | cut -d: -f6)"
as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups --)
[[ $(id -u) -eq 0 ]] || as_user=()
nickname="Quillmere Lab CA"

trust_in() {
    local database="$1"
    if [[ ! -e "$database/cert9.db" ]]; then
        "${as_user[@]}" mkdir -p "$database"
        "${as_user[@]}" chmod 700 "$database"
        "${as_user[@]}" certutil -N -d "sql:$database" --empty-password
    fi
    # Replaced, so that a CA made again is the one trusted.
    "${as_user[@]}" certutil -D -d "sql:$database" -n "$nickname" 2>/dev/null || true
    "${as_user[@]}" certutil -A -d "sql:$database" -n "$nickname" -t "C,," -i "$ca"
}

trust_in "$home/.pki/nssdb"
for profile in "$home"/.mozilla/firefox/*/; do
    [[ -e "$profile/cert9.db" ]] && trust_in "${profile%/}"
done
echo "run: $user's browsers trust the lab CA $ca."
