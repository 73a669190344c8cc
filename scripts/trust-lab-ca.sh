#!/usr/bin/env bash
# Makes a user's browsers trust the lab's CA, so that the service's pages open without a certificate warning:
# the user's NSS database (~/.pki/nssdb, read by chromium) and each firefox profile's. A service with a
# certificate from a public CA needs none of this. Needs root or the user. Usage: scripts/trust-lab-ca.sh USER CA_FILE
set -euo pipefail
source "$(dirname "$0")/as-user.sh"
user="$1"
ca="$2"
home="$(getent passwd "$user" | cut -d: -f6)"
nickname="Quillmere Lab CA"

# As the user, in a session of its own and with nothing of the caller's environment: certutil loads whatever
# modules the user's database lists.
in_database() { as_user "$user" env -i PATH=/usr/bin:/bin HOME="$home" "$@"; }

trust_in() {
    local database="$1"
    if [[ ! -e "$database/cert9.db" ]]; then
        in_database mkdir -p "$database"
        in_database chmod 700 "$database"
        in_database certutil -N -d "sql:$database" --empty-password
    fi
    # Replaced, so that a CA made again is the one trusted.
    in_database certutil -D -d "sql:$database" -n "$nickname" 2>/dev/null || true
    in_database certutil -A -d "sql:$database" -n "$nickname" -t "C,," -i "$ca"
}

trust_in "$home/.pki/nssdb"
for profile in "$home"/.mozilla/firefox/*/; do
    [[ -e "$profile/cert9.db" ]] && trust_in "${profile%/}"
done
echo "run: $user's browsers trust the lab CA $ca."
