#!/usr/bin/env bash
# Installs what is missing, builds, and starts what the system has so far: the web service with a
# lab CA, the deployment file the program and the helper read, the helper service and Quillmere.
# Needs root (the helper changes the machine's network for its tunnels).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $(id -u) -ne 0 ]]; then
    echo "run: needs root (it installs packages and the helper service, which changes the machine's network);" \
        "run it as root, e.g. sudo scripts/run.sh." >&2
    exit 1
fi
# One run at a time: a second one says for whom the first runs and changes nothing.
source "$top/scripts/lab-run.sh"
user="$(desktop_user)"
if [[ -n "${DISPLAY:-}" ]]; then
    display="$DISPLAY" display_kind=desktop
else
    display=":$((90 + $$ % 400))" display_kind=virtual
fi
claim_lab_run "$user" "$display" "$display_kind" || exit 1
trap release_lab_run EXIT

"$top/scripts/install-deps.sh"
# Only what it runs and installs; scripts/test.sh builds the rest.
"$top/scripts/build.sh" Quillmere QuillmereHelper QuillmereHelperInstaller quillmere-wireguard-go QuillmereUpdater \
    quillmere-service
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"

# Members of this group may send the helper commands; root always may.
groupadd -f "${QUILLMERE_HELPER_GROUP:-quillmere}"

# The web service: its address is what devices reach (QUILLMERE_SERVICE_HOST, an IPv4 address or a
# name), its certificate comes from a lab CA made here once.
service_dir="${QUILLMERE_SERVICE_DIR:-/var/lib/quillmere-service}"
service_host="${QUILLMERE_SERVICE_HOST:-127.0.0.1}"
service_port="${QUILLMERE_SERVICE_PORT:-8443}"
deployment="${QUILLMERE_DEPLOYMENT_FILE:-/etc/quillmere/deployment.ini}"
# A device of a service on another machine: QUILLMERE_SERVICE_CA names that service's lab CA (its machine's
# /var/lib/quillmere-service/tls/ca.pem, copied here); this run starts no service then, and sends no analytics
# (their project token is that machine's).
service_ca="$service_dir/tls/ca.pem"
analytics_token=""
if [[ -n "${QUILLMERE_SERVICE_CA:-}" ]]; then
    service_ca="$service_dir/tls/service-ca.pem"
    install -D -m 0644 "$QUILLMERE_SERVICE_CA" "$service_ca"
else
    mkdir -p "$service_dir/tls"  # the CA certificate must stay readable for the program; keys are 0600
    name="DNS:$service_host" check=-checkhost
    [[ "$service_host" =~ ^[0-9.]+$ ]] && name="IP:$service_host" check=-checkip
    if [[ ! -s "$service_dir/tls/ca.key" ]]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
            -keyout "$service_dir/tls/ca.key" -out "$service_dir/tls/ca.pem" -subj "/CN=Quillmere Lab CA" 2>/dev/null
        rm -f "$service_dir/tls/service.pem"
    fi
    # A certificate for the address devices reach: made again, by the same CA, when a run names another one.
    if [[ ! -s "$service_dir/tls/service.pem" ]] ||
        ! openssl x509 -in "$service_dir/tls/service.pem" -noout "$check" "$service_host" | grep -q " does match "; then
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$service_dir/tls/service.key" -out "$service_dir/tls/service.csr" -subj "/CN=$service_host" 2>/dev/null
        printf 'subjectAltName=%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' "$name" > "$service_dir/tls/service.ext"
        openssl x509 -req -days 825 -in "$service_dir/tls/service.csr" -CA "$service_dir/tls/ca.pem" \
            -CAkey "$service_dir/tls/ca.key" -CAcreateserial -extfile "$service_dir/tls/service.ext" \
            -out "$service_dir/tls/service.pem" 2>/dev/null
        chmod 600 "$service_dir/tls/"*.key
    fi

    # The lab's update folder: the service serves it as /updates/, and scripts/make-update-package.sh --publish puts
    # a newer build's package and the channel's feed there.
    update_folder="$service_dir/state/updates"
    mkdir -p "$update_folder"
    # Nothing published yet is an empty feed, not a missing one: the program's checks find no update, not an error.
    feed="$update_folder/releases.linux-release.json"
    [[ -s "$feed" ]] || { echo '{"Assets": []}' > "$feed"; chmod 0644 "$feed"; }

    # The lab's analytics project: one token made on first run, known to the service and the program.
    analytics_token_file="$service_dir/analytics-token"
    [[ -s "$analytics_token_file" ]] || od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$analytics_token_file"
    analytics_token="$(cat "$analytics_token_file")"
fi

# Only the keys that have a value: the program keeps its defaults for the others.
mkdir -p "$(dirname "$deployment")"
{
    echo "[Service]"
    echo "Production=https://$service_host:$service_port"
    echo "Development=http://127.0.0.1:8080"
    echo "[Tls]"
    echo "ExtraCaCertificates=$service_ca"
    echo "[Relay]"
    echo "Host=${QUILLMERE_RELAY_HOST:-$service_host}"
    if [[ -n "${QUILLMERE_STUN_SERVERS:-}" ]]; then echo "[Stun]"; echo "Servers=$QUILLMERE_STUN_SERVERS"; fi
    if [[ -n "${QUILLMERE_NAT_KEEPALIVE_TARGET:-}" ]]; then
        echo "[NatTraversal]"
        echo "KeepAliveTarget=$QUILLMERE_NAT_KEEPALIVE_TARGET"
    fi
    # The service's own echo path unless another echo service is named.
    echo "[PublicIp]"
    echo "EchoUrl=${QUILLMERE_ECHO_URL:-https://$service_host:$service_port/echo}"
    if [[ -n "$analytics_token" ]]; then
        echo "[Analytics]"
        echo "Endpoint=https://$service_host:$service_port"
        echo "ProjectToken=$analytics_token"
    fi
    echo "[Updates]"
    echo "FeedUrl=https://$service_host:$service_port/updates"
    # The program's terms, privacy and downloads links: the service's own pages.
    echo "[Help]"
    echo "Site=https://$service_host:$service_port/help"
} > "$deployment"

echo
if [[ -n "${QUILLMERE_SERVICE_CA:-}" ]]; then
    echo "run: using the web service on https://$service_host:$service_port (its lab CA, copied to $service_ca)."
else
    # Devices get the relay as an IPv4 literal. Devices on a lab or home network reach the service from
    # private addresses, so the relay learns its sides from those too; a service on a public host leaves
    # --relay-private-sources out.
    relay_host="${QUILLMERE_RELAY_HOST:-$service_host}"
    if [[ ! "$relay_host" =~ ^[0-9.]+$ ]]; then
        relay_host="$(getent ahostsv4 "$relay_host" | awk 'NR == 1 { print $1 }')"
        relay_host="${relay_host:-127.0.0.1}"
    fi
    "$build_dir/bin/quillmere-service" --state-dir "$service_dir/state" \
        --tls-cert "$service_dir/tls/service.pem" --tls-key "$service_dir/tls/service.key" \
        --https-port "$service_port" --public-url "https://$service_host:$service_port" --http-port 8080 \
        --relay-host "$relay_host" --relay-private-sources --analytics-tokens "$analytics_token" \
        --update-folder "$update_folder" ${QUILLMERE_SERVICE_CONTROL_PORT:+--control-port "$QUILLMERE_SERVICE_CONTROL_PORT"} \
        >> "$service_dir/service.log" 2>&1 &
    service_pid=$!
    trap 'kill "$service_pid" 2>/dev/null || true; release_lab_run' EXIT

    echo "run: web service on https://$service_host:$service_port (lab CA $service_dir/tls/ca.pem, log $service_dir/service.log)."
    echo "run: update feed https://$service_host:$service_port/updates from $update_folder (scripts/make-update-package.sh --publish)."
    if [[ -n "${QUILLMERE_SERVICE_CONTROL_PORT:-}" ]]; then
        echo "run: test-control API on 127.0.0.1:$QUILLMERE_SERVICE_CONTROL_PORT; send \"Authorization: Bearer\" with the token in $service_dir/state/control-token."
    fi
    echo "run: the web service runs until Quillmere ends."
fi
echo "run: deployment file $deployment (QUILLMERE_DEPLOYMENT_FILE), read by the program and the helper."
# The helper takes its STUN servers from the deployment file (QUILLMERE_STUN_SERVERS above), else its
# built-in public list; docs/nat-lab.md shows a lab with coturn to point it at.
# The desktop user's browsers trust the lab CA (start-desktop.sh), so the sign-in form opens without a warning.
QUILLMERE_LAB_CA="$service_ca" "$top/scripts/start-desktop.sh" "$build_dir" "$user" "$display"
